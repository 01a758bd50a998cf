// Where the main application's instance lock and control socket are, for
// it and for the front ends that talk to it.
#pragma once

#include <optional>
#include <string>

namespace moletrail::app {

struct ControlPaths {
    std::string lock;    // RUNTIME/moletrail/agent.lock
    std::string socket;  // RUNTIME/moletrail/control.sock
};

// In the private runtime directory (created when missing); none, with the
// reason in `problem`, when it cannot be used.
std::optional<ControlPaths> controlPaths(std::string& problem);

}  // namespace moletrail::app
