// The decision what askpass-helper answers to one question of ssh.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "askpass/yes_no.h"
#include "credentials/login_report.h"
#include "credentials/password_helper.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/keychain/keychain.h"

namespace moletrail {

class QMProxy;

// Marks that a stored secret was handed out once in this connection attempt;
// while it exists, every request for a secret goes to the dialog. It holds
// the question the stored secret answered: the same question again means
// the server refused it. The party that starts ssh gives each attempt a
// directory of its own, so a new attempt starts without it.
inline constexpr const char* kAskpassLockName = ".moletrail_askpass_lock";
inline constexpr const char* kJumpLockSuffix = ".jump";
// Of the server's password that a key profile's server asks after the key.
inline constexpr const char* kServerPasswordLockSuffix = ".password";

struct AskpassAnswer {
    std::optional<SecureString> output;  // written as is: UTF-8, no line end
    int exitStatus = 1;
};

struct AskpassContext {
    std::optional<std::string> prompt;  // the first argument
    const QMProxy* profile = nullptr;   // the unsealed profile, or null
    // MOLETRAIL_USER_HOME/.moletrail_askpass_lock (for the jump host's ssh,
    // kJumpLockSuffix appended: each ssh asks its own questions).
    std::string lockPath;
    // The question comes from the ssh that logs in to the profile's jump
    // host, and `profile` is the jump profile (profiles/jump_host): its
    // reports say so, and its stored password answers only a question that
    // names the jump host.
    bool jump = false;
    // Digests of stored secrets the server refused (lines of secretDigest).
    std::string refused;
    // Whether the program that started ssh takes reports: it then stores a
    // typed answer once the server accepted it, and asks about remembering
    // itself after a terminal prompt. Otherwise a ticked box stores at once.
    bool starterListens = false;
    std::function<void(const LoginReport&)> report;  // may be empty
    // Ends the attempt before ssh can send an empty answer; may be empty.
    std::function<void()> endAttempt;
    // Reached only when a secret is needed, so that a yes/no question opens
    // no keychain.
    std::function<Keychain&()> keychain;
    // Shows the dialog; the text says why it asks (may be empty), and
    // `shown` is called when the question reaches the person.
    std::function<PromptResult(const QMProxy&, const std::string& note,
                               const std::function<void()>& shown)>
        prompter;
    // Asks the server's own question (a one-time code), shown as the server
    // worded it, with nothing to remember; may be empty (nothing can ask).
    std::function<PromptResult(const QMProxy&, const std::string& question,
                               const std::function<void()>& shown)>
        codePrompter;
};

// Whether `question` is the server's own, which no stored secret answers:
// a one-time password, a token's or a verification code, asked through
// keyboard-interactive. ssh's questions for a password or a key's
// passphrase, and a login's "Password: ", are not.
bool isServerCodeQuestion(std::string_view question);

// "(yes/no)" in the prompt: "YES". A server's code question: the dialog,
// never a stored secret. Otherwise the stored secret the first time
// (creating the lock file), the dialog when the lock file exists or nothing
// usable is stored. Every way that ends without an answer (no
// profile, "Cancel", no dialog) ends the attempt first: ssh would send the
// empty answer to the server as a login.
AskpassAnswer answerPrompt(const AskpassContext& context);

}  // namespace moletrail
