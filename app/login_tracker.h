// What the login of a tunnel's attempt told, from askpass-helper's reports
// (credentials/login_report.h): whether a dialog asks the person, which
// typed answers to keep once the server accepted them, which stored secret
// the server refused, and the login's own reason when it ends the attempt (a
// cancelled dialog, a secret nobody can give). Across attempts it keeps
// which profiles' servers ask for more than the stored secret (a one-time
// code, the account's password after the key): their next attempts need a
// way to ask for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/reason.h"
#include "credentials/login_report.h"
#include "platform/crypto/secure_buffer.h"

namespace moletrail::app {

// Why a login ends the attempt, in the words of a status.
struct LoginVerdict {
    Reason reason = Reason::kNone;
    std::string message;
};

// The sentence for a secret that is needed, that is not stored (or was
// refused) and that no dialog can ask for. `option`: the option of
// 'password set' that stores it ("--jump", "--server"), if any.
std::string secretNeededMessage(SecretKind kind, bool refused, const std::string& destination,
                                const std::string& option = "");
// The sentence for a one-time code that no dialog can ask for.
std::string codeNeededMessage(const std::string& destination);

class LoginTracker {
  public:
    // An answer typed in this attempt, to keep once the server accepted it:
    // the jump host's or the server's, a password or a passphrase.
    struct Typed {
        SecureString text;
        LoginReport::Keep keep = LoginReport::Keep::kNo;
        SecretKind kind = SecretKind::kPassword;
        bool jump = false;
    };
    // Who the attempt logs in to.
    struct Attempt {
        std::string profileId;
        std::string destination;                     // the server's, for people
        std::optional<std::string> jumpDestination;  // the jump host's, when there is one
        bool keyProfile = false;                     // the profile logs in with a key
    };
    struct Hooks {
        // The digest of a stored secret the server refused, to keep for the
        // attempt's profile.
        std::function<void(const std::string& digest)> refused;
        // A dialog asks the person (a secretKindName), or was answered ("").
        std::function<void(const std::string& what)> asking;
        // The end of ssh's log, with all that ssh wrote until now.
        std::function<std::string()> sshLog;
    };

    explicit LoginTracker(Hooks hooks) : hooks_(std::move(hooks)) {}

    // A new attempt's login: what the last one's told is forgotten.
    void begin(Attempt attempt);
    void reported(const LoginReport& report);
    // ssh ended: the login's own reason for the end, when it has one (what a
    // report decided, or a dialog that still waited); ssh's log decides
    // otherwise.
    std::optional<LoginVerdict> ended();
    // ssh's log says the server refused the login: a stored secret handed
    // out in this attempt was what it refused.
    void loginRefused();
    // The attempt connected: the login is over, and what was typed in it is
    // handed over to be kept.
    std::vector<Typed> connected();
    // The attempt was stopped: nothing typed in it is kept.
    void stopped() { typed_.clear(); }

    // Whether the server of the profile `id` asked for a one-time code, or
    // for the account's password after the key, in an earlier attempt.
    bool codeAskedBy(const std::string& id) const { return codeAskedBy_ == id; }
    bool passwordAfterKeyBy(const std::string& id) const { return passwordAfterKeyBy_ == id; }

  private:
    std::optional<LoginVerdict> unanswerable(const LoginReport& report);

    Hooks hooks_;
    Attempt attempt_;
    std::optional<LoginVerdict> verdict_;
    std::optional<SecretKind> asking_;
    std::string storedDigest_;  // the stored secret handed out in this attempt
    // The kind of the stored secret handed out, and whether the server
    // refused one in this attempt.
    SecretKind storedKind_ = SecretKind::kPassword;
    bool storedRefused_ = false;
    bool answerSent_ = false;  // the person answered a dialog in this attempt
    std::vector<Typed> typed_;
    std::string codeAskedBy_;
    std::string passwordAfterKeyBy_;
};

}  // namespace moletrail::app
