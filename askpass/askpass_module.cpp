// The body of askpass-helper, loaded by its entry (main.cpp) for every
// question that needs a secret.
#include <cstdlib>
#include <exception>

#include "askpass/answer_flow.h"
#include "platform/system/fd_io.h"
#include "platform/system/home.h"
#include "platform/system/log.h"
#include "profiles/qm_proxy.h"

namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int moletrail_askpass_main(int argc,
                                                                             char** argv) {
    using namespace moletrail;
    // ssh reads any failure as "no answer"; nothing may end this program
    // another way (an uncaught exception would abort it, and could dump).
    try {
        const auto home = environment("MOLETRAIL_USER_HOME");
        const auto profile = QMProxy::decryptServerInfo(environment("MOLETRAIL_SERVER_INFO"), home);
        AskpassContext context;
        if (argc > 1) context.prompt = argv[1];
        context.profile = profile.get();
        context.lockPath = home ? joinPath(std::string(*home), kAskpassLockName) : std::string();
        context.keychain = []() -> Keychain& { return defaultKeychain(); };
        context.prompter = [](const QMProxy& server) {
            return PasswordHelper::promptPasswordForServer(server);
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
