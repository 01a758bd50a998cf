#include "cli/ssh_invocation.h"

#include <cstdlib>

#include "cli/cli_error.h"
#include "platform/system/module_path.h"

namespace moletrail::cli {

std::vector<std::string> sshArguments(const QMProxy& profile) {
    if (const auto problem = profile.nameProblem()) throw CliError(*problem);
    std::vector<std::string> args;
    if (integerValue(profile.auth_method()) == 1) {
        auto keyArgs = profile.getPublicKeyMethodConnectArgs();
        if (!keyArgs) {
            throw CliError("the key copy " + profile.importedPrivateKeyPath() +
                           " is missing; add the profile again with --key");
        }
        args = std::move(*keyArgs);
    } else {
        args = profile.getPasswordMethodConnectArgs();
    }
    if (auto proxy = profile.getProxyCommandStr()) args.push_back(*proxy);
    return args;
}

std::string askpassProgram() {
    if (const char* program = std::getenv("MOLETRAIL_ASKPASS"); program && *program) return program;
    return executableDirectory() + "/askpass-helper";
}

}  // namespace moletrail::cli
