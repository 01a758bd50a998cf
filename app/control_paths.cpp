/*
 * Builds the lock and socket paths in the runtime directory, passing on its failure reason
 * unchanged.
 */
#include "app/control_paths.h"

#include "platform/system/runtime_directory.h"

namespace moletrail::app {

std::optional<ControlPaths> controlPaths(std::string& problem) {
    const auto directory = runtimeDirectory(problem);
    if (!directory) return std::nullopt;
    return ControlPaths{*directory + "/agent.lock", *directory + "/control.sock"};
}

}  // namespace moletrail::app
