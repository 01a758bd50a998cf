#include "askpass/answer_flow.h"

#include "credentials/profile_secret.h"
#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "platform/system/log.h"
#include "profiles/jump_host.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

AskpassAnswer answered(std::string_view secret) {
    return AskpassAnswer{SecureString(secret), 0};
}

// No answer: the attempt ends before ssh sends an empty one.
AskpassAnswer noAnswer(const AskpassContext& context, std::optional<LoginReport> report) {
    if (report && context.report) context.report(*report);
    if (context.endAttempt) context.endAttempt();
    return AskpassAnswer{std::nullopt, 1};
}

LoginReport reportOf(LoginReport::Event event, SecretKind secret = SecretKind::kPassword,
                     std::string digest = "") {
    LoginReport report;
    report.event = event;
    report.secret = secret;
    report.digest = std::move(digest);
    return report;
}

// Whether `question` asks what the stored secret answered before. ssh words
// a password question differently for each method (keyboard-interactive
// passes the server's "Password: ", the password method asks "user@host's
// password: "), so any two password questions count as the same; another
// question (a second factor's code) does not.
bool sameQuestion(std::string_view answered, std::string_view question) {
    const auto asksPassword = [](std::string_view text) {
        return text.find("password") != std::string_view::npos ||
               text.find("Password") != std::string_view::npos;
    };
    return answered == question || (asksPassword(answered) && asksPassword(question));
}

constexpr const char* kRefusedNote[] = {
    "The stored password was refused by the server.",
    "The stored passphrase does not open the key.",
};

}  // namespace

AskpassAnswer answerPrompt(const AskpassContext& given) {
    AskpassContext context = given;
    if (given.jump && given.report) {
        context.report = [&given](const LoginReport& report) {
            LoginReport marked = report;
            marked.jump = true;
            given.report(marked);
        };
    }
    if (context.prompt && isYesNoPrompt(*context.prompt)) return answered(kYesAnswer);
    if (!context.profile) return noAnswer(context, reportOf(LoginReport::Event::kUnreadable));
    const QMProxy& profile = *context.profile;
    const std::string question = context.prompt.value_or("");

    // The lock file's content is the question the stored secret answered.
    const auto lock = readWholeFile(context.lockPath, 64 * 1024);
    const bool lockExisted = lock.has_value();
    const bool askedAgain =
        lock && lock->status == ReadStatus::kRead && sameQuestion(textOf(lock->bytes), question);

    Keychain& keychain = context.keychain();
    const SecretKind kind = secretKindOf(profile);
    // Every copy of a secret on this path is wiped when it is done with.
    // The jump host's secret goes to the jump host only.
    std::string stored = context.jump && questionNamesOtherServer(question, profile)
                             ? std::string()
                             : storedSecretOf(profile, keychain);
    const WipeOnExit wipeStored(stored);
    bool refused = !stored.empty() && isRefusedSecret(context.refused, stored);
    if (!stored.empty() && askedAgain && !refused) {
        if (context.report) {
            context.report(reportOf(LoginReport::Event::kRefused, kind, secretDigest(stored)));
        }
        refused = true;
    }

    if (!stored.empty() && !refused && !lockExisted) {
        if (!replaceFileAtomically(context.lockPath, question, 0600)) {
            logWarning("The askpass lock file " + context.lockPath + " cannot be written");
        }
        if (context.report) {
            context.report(reportOf(LoginReport::Event::kStored, kind, secretDigest(stored)));
        }
        return answered(stored);
    }

    const std::string note = refused ? kRefusedNote[kind == SecretKind::kPassphrase] : "";
    PromptResult result = context.prompter(profile, note, [&context, kind] {
        if (context.report) context.report(reportOf(LoginReport::Event::kAsking, kind));
    });
    const WipeOnExit wipeTyped(result.text);
    if (result.outcome == 1) return noAnswer(context, reportOf(LoginReport::Event::kCancelled));
    if (result.outcome == kDialogAborted) return noAnswer(context, std::nullopt);
    if (result.outcome != 0) {
        return noAnswer(context, reportOf(LoginReport::Event::kUnanswerable, kind));
    }

    const bool remember = result.rememberInverted == 0;
    if (context.starterListens) {
        LoginReport report = reportOf(LoginReport::Event::kAnswered, kind);
        report.keep = remember            ? LoginReport::Keep::kYes
                      : result.onTerminal ? LoginReport::Keep::kAsk
                                          : LoginReport::Keep::kNo;
        if (report.keep != LoginReport::Keep::kNo) report.typed = SecureString(result.text);
        if (context.report) context.report(report);
    } else if (remember) {
        if (isFileFallback(keychain)) logLine(fileFallbackWarning(keychain));
        storeSecretOf(profile, result.text, "", keychain);
    }
    return answered(result.text);
}

}  // namespace moletrail
