/*
 * Builds the profile's ssh argument list, throwing the reason profileSshOptions gives when it
 * cannot.
 */
#include "cli/ssh_invocation.h"

#include "cli/cli_error.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::cli {

std::vector<std::string> sshArguments(const QMProxy& profile) {
    std::string problem;
    auto args = profileSshOptions(profile, problem);
    if (!args) throw CliError(problem);
    return std::move(*args);
}

}  // namespace moletrail::cli
