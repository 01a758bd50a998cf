// What askpass-helper tells the program that started its ssh about one
// login, and the record of stored secrets the server refused.
//
// The program that starts ssh makes a private directory for each login
// attempt and names it in MOLETRAIL_USER_HOME. Besides the hand-over's lock
// files it holds a socket on which that program listens; askpass-helper
// connects and writes one line per event. The program closes the socket when
// the attempt ends, which is how a dialog learns that its ssh is gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/secure_buffer.h"

namespace moletrail {

inline constexpr const char* kLoginSocketName = "askpass.sock";
// The byte the program sends on a connection it took as its own ssh's
// askpass-helper's; it closes any other at once. askpass-helper waits for it
// before it reports, while its parent chain still shows where it runs.
inline constexpr char kLoginAccepted = '+';
// The digests of refused stored secrets, copied into the directory for
// askpass-helper to read.
inline constexpr const char* kRefusedSecretsName = "refused";

// What a question asks for: the server's password, the key's passphrase,
// or a code of the server's own (a one-time password, a token's code)
// asked after them, which is never stored.
enum class SecretKind { kPassword, kPassphrase, kCode };
// "password", "passphrase", "one-time code"
const char* secretKindName(SecretKind kind);

struct LoginReport {
    enum class Event {
        kStored,        // the stored secret was handed out (`digest` is its digest)
        kRefused,       // ssh asked again for the stored secret: the server refused it
        kAsking,        // a dialog asks the person for `secret`
        kAnswered,      // the person answered; `typed` kept when `keep` says so
        kCancelled,     // the person cancelled: the attempt ends
        kUnanswerable,  // `secret` is needed and cannot be asked for: the attempt ends
        kUnreadable,    // the hand-over could not be opened: the attempt ends
    };
    // What becomes of a typed answer once the server accepted it.
    enum class Keep { kNo, kYes, kAsk };

    Event event = Event::kAnswered;
    SecretKind secret = SecretKind::kPassword;
    std::string digest;
    Keep keep = Keep::kNo;
    SecureString typed;
    // The question came from the ssh that logs in to the profile's jump
    // host: a typed answer is the jump host's secret.
    bool jump = false;
};

// One line, without its line end: "jump " first for the jump host's. A typed
// secret travels hex-encoded.
std::string formatLoginReport(const LoginReport& report);
// None for a line that is not a report.
std::optional<LoginReport> parseLoginReport(std::string_view line);

// A digest of `secret` with a fresh random salt ("SALT DIGEST", hex): what is
// kept of a refused secret instead of the secret.
std::string secretDigest(std::string_view secret);
// Whether one of the lines of `refused` is a digest of `secret`.
bool isRefusedSecret(std::string_view refused, std::string_view secret);

}  // namespace moletrail
