// The decision what askpass-helper answers to one question of ssh.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "askpass/yes_no.h"
#include "credentials/password_helper.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/keychain/keychain.h"

namespace moletrail {

class QMProxy;

// Marks that a stored secret was handed out once in this connection attempt;
// while it exists, every request for a secret goes to the dialog. The party
// that starts ssh removes it before a new attempt.
inline constexpr const char* kAskpassLockName = ".moletrail_askpass_lock";

struct AskpassAnswer {
    std::optional<SecureString> output;  // written as is: UTF-8, no line end
    int exitStatus = 1;
};

struct AskpassContext {
    std::optional<std::string> prompt;  // the first argument
    const QMProxy* profile = nullptr;   // the unsealed profile, or null
    std::string lockPath;               // MOLETRAIL_USER_HOME/.moletrail_askpass_lock
    // Reached only when a secret is needed, so that a yes/no question opens
    // no keychain.
    std::function<Keychain&()> keychain;
    std::function<PromptResult(const QMProxy&)> prompter;
};

// "(yes/no)" in the prompt: "YES". No profile: no answer. Otherwise the
// stored secret the first time (creating the lock file), the dialog when the
// lock file exists or nothing is stored; "Cancel" gives no answer, and a
// failed dialog hands out the stored secret when the lock file did not exist
// yet, and otherwise gives no answer.
AskpassAnswer answerPrompt(const AskpassContext& context);

}  // namespace moletrail
