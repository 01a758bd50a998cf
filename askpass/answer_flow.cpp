#include "askpass/answer_flow.h"

#include <filesystem>
#include <memory>

#include "credentials/qm_ssh_auth_helper.h"
#include "handover/text_encodings.h"
#include "platform/system/log.h"
#include "platform/system/marker_file.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

constexpr std::int64_t kKeyAuthentication = 1;

std::optional<std::string> textField(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    return valueText(*value);
}

AskpassAnswer answered(std::string_view secret) {
    return AskpassAnswer{SecureString(secret), 0};
}

}  // namespace

AskpassAnswer answerPrompt(const AskpassContext& context) {
    if (context.prompt && isYesNoPrompt(*context.prompt)) return answered(kYesAnswer);
    if (!context.profile) return AskpassAnswer{std::nullopt, 1};
    const QMProxy& profile = *context.profile;

    std::error_code error;
    const bool lockExisted =
        std::filesystem::exists(std::filesystem::symlink_status(context.lockPath, error));

    Keychain& keychain = context.keychain();
    const bool keyProfile = integerValue(profile.auth_method()) == kKeyAuthentication;
    std::unique_ptr<QMSSHAuthHelper> credential;
    // Every copy of a secret on this path is wiped when it is done with.
    std::string stored;
    const WipeOnExit wipeStored(stored);
    if (keyProfile) {
        stored = PasswordHelper::passphraseForServer(&profile, keychain).value_or("");
    } else {
        // No askpass path: the entry's access list is left alone.
        credential = QMSSHAuthHelper::initWithServer(
            textField(profile.ssh_host()), integerValue(profile.ssh_port()),
            textField(profile.ssh_user()), std::nullopt, keychain);
        if (credential) stored = credential->password().value_or("");
    }

    if (lockExisted || stored.empty()) {
        PromptResult result = context.prompter(profile);
        const WipeOnExit wipeTyped(result.text);
        if (result.outcome == 1) return AskpassAnswer{std::nullopt, 1};
        if (result.outcome == 0) {
            if (result.rememberInverted == 0) {
                if (isFileFallback(keychain)) logLine(fileFallbackWarning(keychain));
                if (keyProfile) {
                    PasswordHelper::setPassphrase(result.text, &profile, keychain);
                } else if (credential) {
                    credential->setPassword(result.text);
                }
            }
            return answered(result.text);
        }
        // The dialog failed. An empty answer with status 0 would report a
        // failure as success and cost the user one of ssh's tries; the stored
        // secret, once handed out in this attempt (the lock file exists), was
        // refused, and handing it out again would only add failed logins on
        // the server, enough for automatic bans.
        if (stored.empty() || lockExisted) return AskpassAnswer{std::nullopt, 1};
    }

    if (!lockExisted) rewriteMarkerFile(context.lockPath);
    return answered(stored);
}

}  // namespace moletrail
