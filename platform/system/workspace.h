// The workspace: the running applications of the current user, and starting
// an application. Part of the workspace and bundle layer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace moletrail {

struct RunningApplication {
    pid_t pid = 0;
    std::string executablePath;
    // The CFBundleIdentifier of the bundle whose main executable
    // (CFBundleExecutable) this is; none for any other program, in a bundle
    // or not.
    std::optional<std::string> bundleIdentifier;
};

// Every process of the current user whose executable can be read, from /proc.
std::vector<RunningApplication> runningApplications();

// Starts the executable as a detached process in a session of its own, with
// standard input and output on the null device, so that it outlives the
// caller. True when the program was started.
bool launchApplication(const std::string& executablePath,
                       const std::vector<std::string>& arguments = {});

}  // namespace moletrail
