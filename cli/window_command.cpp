// moletrail profiles: opens the profile window beside this program.
#include "app/agent_client.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "platform/prompt/display_probe.h"
#include "platform/system/module_path.h"
#include "platform/system/workspace.h"

namespace moletrail::cli {

namespace {

void openWindow(const Arguments& given) {
    // The window starts on its own and this command returns; a display that
    // does not answer is said here, where someone reads it.
    std::string display;
    if (probeDisplay(kDisplayAnswerBound, display) != DisplayProbe::kAnswers) {
        throw CliError("no display answers" + (display.empty() ? "" : " at " + display) +
                       "; the profile window needs one (the profile commands work without)");
    }
    const std::string window = executableDirectory() + "/moletrail-profiles";
    if (!launchApplication(window)) throw CliError("cannot start " + window);
    Problem problem;
    if (given.given("--start-agent") && !app::requestStartingAgent("status", problem)) {
        throw CliError(problem.detail);
    }
}

}  // namespace

Command windowCommand() {
    return command(
        "profiles", "Open the profile window",
        {flag("--start-agent", "Also start the main application when it is not running")},
        openWindow);
}

}  // namespace moletrail::cli
