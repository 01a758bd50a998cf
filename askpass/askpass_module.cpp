// The body of askpass-helper, loaded by its entry (main.cpp) for every
// question that needs a secret.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "askpass/answer_flow.h"
#include "platform/system/fd_io.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/local_socket.h"
#include "platform/system/log.h"
#include "platform/system/process.h"
#include "profiles/jump_host.h"
#include "profiles/qm_proxy.h"

namespace {

using namespace moletrail;

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

// The program that started ssh takes reports only from its own ssh's
// helpers, and sends one byte once it has looked at this one; none in a few
// seconds, or a close, and it hears nothing from this process.
Descriptor acceptedStarter(Descriptor starter) {
    constexpr int kWaitMs = 5000;
    pollfd ready{starter.get(), POLLIN, 0};
    char accepted = 0;
    int polled;
    while ((polled = ::poll(&ready, 1, kWaitMs)) < 0 && errno == EINTR) {
    }
    if (polled == 1 && ::read(starter.get(), &accepted, 1) == 1 && accepted == kLoginAccepted) {
        return starter;
    }
    logWarning("The program that started ssh did not take this program's reports");
    return Descriptor();
}

std::string fileText(const std::string& path) {
    const auto content = readWholeFile(path, 1u << 20);
    if (!content || content->status != ReadStatus::kRead) return "";
    return std::string(textOf(content->bytes));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int moletrail_askpass_main(int argc,
                                                                             char** argv) {
    // ssh reads any failure as "no answer"; nothing may end this program
    // another way (an uncaught exception would abort it, and could dump).
    try {
        const auto home = environment("MOLETRAIL_USER_HOME");
        const std::string directory = home ? std::string(*home) : std::string();
        auto profile = QMProxy::decryptServerInfo(environment("MOLETRAIL_SERVER_INFO"), home);
        // The ssh that logs in to the jump host is named so by its
        // ProxyCommand, and asks about the jump host.
        const auto jump = environment(kJumpHostVariable);
        if (profile && jump) {
            TunnelOptions options;
            options.jump = std::string(*jump);
            profile = jumpProfileOf(*profile, options);
        }
        // The program that started ssh listens in the attempt's directory;
        // its socket closes when the attempt ends, and so does a dialog.
        Problem problem;
        Descriptor starter =
            home ? connectLocal(joinPath(directory, kLoginSocketName), problem) : Descriptor();
        if (starter) starter = acceptedStarter(std::move(starter));
        // ssh, which sends an empty answer as a login when this program gives
        // none, is ended first. It is looked for only on the ways that need
        // it (no answer, a dialog that closes when ssh ends), never before a
        // stored secret is answered.
        std::optional<std::optional<ParentProcess>> parent;
        const auto ssh = [&parent]() -> const std::optional<ParentProcess>& {
            if (!parent) parent = parentProcessNamed("ssh");
            return *parent;
        };

        AskpassContext context;
        if (argc > 1) context.prompt = argv[1];
        context.profile = profile.get();
        context.lockPath =
            home ? joinPath(directory, kAskpassLockName) + (jump ? kJumpLockSuffix : "")
                 : std::string();
        context.jump = jump.has_value();
        context.keychain = []() -> Keychain& { return defaultKeychain(); };
        context.starterListens = static_cast<bool>(starter);
        if (starter) {
            context.refused = fileText(joinPath(directory, kRefusedSecretsName));
            context.report = [&starter](const LoginReport& report) {
                std::string line = formatLoginReport(report) + "\n";
                const WipeOnExit wipeLine(line);
                if (!writeAll(starter.get(), line)) {
                    logWarning("The program that started ssh no longer listens");
                }
            };
        }
        context.endAttempt = [&ssh] {
            if (ssh()) endParent(*ssh());
        };
        // What ends a dialog unanswered: the attempt's end, or ssh's.
        const auto abortFds = [&starter, &ssh] {
            std::vector<int> fds;
            if (starter) fds.push_back(starter.get());
            if (ssh()) fds.push_back(ssh()->ended.get());
            return fds;
        };
        const bool askRememberHere = !starter;
        context.prompter = [&](const QMProxy& server, const std::string& note,
                               const std::function<void()>& shown) {
            return PasswordHelper::promptPasswordForServer(server, showPasswordDialog, note,
                                                           abortFds(), askRememberHere, shown);
        };
        context.codePrompter = [&](const QMProxy& server, const std::string& question,
                                   const std::function<void()>& shown) {
            return PasswordHelper::promptCodeForServer(server, question, showPasswordDialog,
                                                       abortFds(), shown);
        };
        AskpassAnswer answer = answerPrompt(context);
        if (answer.output && !writeToStandardOutput(answer.output->view())) return 1;
        return answer.exitStatus;
    } catch (const std::exception& error) {
        logLine(std::string("No answer: ") + error.what());
    } catch (...) {
        logLine("No answer: an unexpected failure");
    }
    return 1;
}
