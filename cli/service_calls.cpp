/*
 * Builds the profile service so that it notifies the main application of each change, and reports
 * an outcome: its lines go to the given stream, its warnings to standard error, and any failure is
 * thrown last.
 */
#include "cli/service_calls.h"

#include "app/agent_client.h"
#include "cli/cli_error.h"

namespace moletrail::cli {

ProfileService profileService() {
    return ProfileService(app::tellAgent);
}

void report(const ProfileOutcome& outcome, std::ostream& said) {
    for (const auto& line : outcome.said) said << line << '\n';
    said.flush();
    for (const auto& warning : outcome.warnings) std::cerr << "moletrail: " << warning << '\n';
    if (outcome.failure) throw CliError(*outcome.failure);
}

}  // namespace moletrail::cli
