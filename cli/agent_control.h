// Requests to the running main application.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/problem.h"

namespace moletrail::cli {

// Sends {"command": COMMAND} (with "profiles", the ids, when any are given)
// and gives the answer ({"ok": true, ...}); none, with the reason in
// `problem`, when it fails (`absent` when no main application runs).
std::optional<nlohmann::json> requestAgent(const std::string& command, Problem& problem,
                                           const std::vector<std::string>& profiles = {});

// Tells a running main application of a change made (COMMAND: use,
// settings, secret). The change is done either way: not reaching it is
// said on standard error, not failed; no main application is nothing to
// tell.
void tellAgent(const std::string& command);

// Starts the main application beside this program, detached, and waits
// until it answers. It brings up the `profiles` (ids) as it starts, or
// without any those of its setting for the start. Throws when it does not
// answer.
void startAgent(const std::vector<std::string>& profiles = {});

}  // namespace moletrail::cli
