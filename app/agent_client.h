// Requests to the running main application over its control socket, as the
// front end and the profile window make them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/problem.h"

namespace moletrail::app {

// Sends {"command": COMMAND} (with "profiles", the ids, when any are given)
// and gives the answer ({"ok": true, ...}); none, with the reason in
// `problem`, when it fails (`absent` when no main application runs).
std::optional<nlohmann::json> requestAgent(const std::string& command, Problem& problem,
                                           const std::vector<std::string>& profiles = {});

// The same, but a main application that does not run is started first,
// beside this program, detached; it brings up the `profiles` as it starts
// (or, without any, those of its setting for the start), and is then asked
// again, so its answer says why one it could not bring up stays down.
std::optional<nlohmann::json> requestStartingAgent(const std::string& command, Problem& problem,
                                                   const std::vector<std::string>& profiles = {});

// Tells a running main application of a change made (COMMAND: use,
// settings, secret). Gives why it could not be told; none when it was, or
// when no main application runs (there is nothing to tell).
std::optional<std::string> tellAgent(const std::string& command);

}  // namespace moletrail::app
