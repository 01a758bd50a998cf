#include "askpass/answer_flow.h"

#include "credentials/profile_secret.h"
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
constexpr const char* kAgainAfterCodeNote =
    "The server asks again: the password or the one-time code was not accepted.";

// The lock file's content once a code was asked after the stored secret:
// no question of ssh is empty.
constexpr std::string_view kCodeAsked = "";

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The server's code question: asked in the dialog as the server worded it,
// never answered from the keychain, never kept, never a sign that the stored
// secret was refused.
AskpassAnswer answerCode(const AskpassContext& context, const QMProxy& profile,
                         const std::string& question) {
    // A password question after this one means the server did not accept
    // the round, whose fault may be the code's: the lock file says so.
    const auto lock = readWholeFile(context.lockPath, 64 * 1024);
    if (lock && !writePrivateFile(context.lockPath, kCodeAsked)) {
        logWarning("The askpass lock file " + context.lockPath + " cannot be written");
    }
    if (!context.codePrompter) {
        return noAnswer(context, reportOf(LoginReport::Event::kUnanswerable, SecretKind::kCode));
    }
    PromptResult result = context.codePrompter(profile, question, [&context] {
        if (context.report)
            context.report(reportOf(LoginReport::Event::kAsking, SecretKind::kCode));
    });
    const WipeOnExit wipeTyped(result.text);
    if (result.outcome == 1) return noAnswer(context, reportOf(LoginReport::Event::kCancelled));
    if (result.outcome == kDialogAborted) return noAnswer(context, std::nullopt);
    if (result.outcome != 0) {
        return noAnswer(context, reportOf(LoginReport::Event::kUnanswerable, SecretKind::kCode));
    }
    if (context.report) {
        context.report(reportOf(LoginReport::Event::kAnswered, SecretKind::kCode));
    }
    return answered(result.text);
}

}  // namespace

bool isServerCodeQuestion(std::string_view question) {
    // ssh's own password question names the account, which may hold any
    // word; its keyboard-interactive questions start with "(USER@HOST) ".
    if (question.ends_with("'s password: ")) return false;
    if (question.starts_with("(")) {
        const std::size_t close = question.find(") ");
        if (close != std::string_view::npos) question.remove_prefix(close + 2);
    }
    const std::string lower = lowerCase(question);
    if (lower.find("passphrase") != std::string::npos) return false;
    for (const std::string_view word : {"one-time", "one time", "otp", "oath", "token", "code",
                                        "verification", "two-factor", "second factor"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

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
    const std::string question = context.prompt.value_or("");
    if (isServerCodeQuestion(question)) return answerCode(context, *context.profile, question);
    // A server that accepted the key may want the account's password as
    // well: that question takes the server's password, as for a password
    // profile, never the key's passphrase.
    std::unique_ptr<QMProxy> serverPassword;
    if (secretKindOf(*context.profile) == SecretKind::kPassphrase &&
        lowerCase(question).find("passphrase") == std::string::npos) {
        serverPassword = serverPasswordProfileOf(*context.profile);
        if (!serverPassword) {
            return noAnswer(context, reportOf(LoginReport::Event::kUnreadable));
        }
    }
    const QMProxy& profile = serverPassword ? *serverPassword : *context.profile;
    // Each stored secret is handed out once an attempt: the key's passphrase
    // and the server's password each have a lock file.
    const std::string lockPath =
        serverPassword ? context.lockPath + kServerPasswordLockSuffix : context.lockPath;

    // The lock file's content is the question the stored secret answered.
    const auto lock = readWholeFile(lockPath, 64 * 1024);
    const bool lockExisted = lock.has_value();
    const bool lockRead = lock && lock->status == ReadStatus::kRead;
    const bool askedAgain = lockRead && sameQuestion(textOf(lock->bytes), question);
    const bool againAfterCode = lockRead && textOf(lock->bytes) == kCodeAsked;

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
        if (!writePrivateFile(lockPath, question)) {
            logWarning("The askpass lock file " + lockPath + " cannot be written");
        }
        if (context.report) {
            context.report(reportOf(LoginReport::Event::kStored, kind, secretDigest(stored)));
        }
        return answered(stored);
    }

    const std::string note = refused          ? kRefusedNote[kind == SecretKind::kPassphrase]
                             : againAfterCode ? kAgainAfterCodeNote
                                              : "";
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
