// The main application's status as people read it (`moletrail status` and
// its --watch, and the main application's log); the JSON form stays the
// control protocol's.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/supervisor.h"

namespace moletrail::app {

// A time of the control protocol (ISO 8601 UTC) in the local time zone (TZ
// is honoured), to the second, with the zone's abbreviation:
// "2026-12-11 11:41:37 CET". Other text comes back as it is.
std::string localTimeText(const std::string& isoUtc);

// The status answer's lines. `nameOf` gives the name of a profile id, or
// "" for an unnamed one.
std::string statusText(const nlohmann::json& status,
                       const std::function<std::string(const std::string&)>& nameOf);

// A whole answer ({"status": ..., "tunnels": [...]}): the tunnel of the
// profile in use, then each other tunnel that is not stopped, a blank line
// between them.
std::string answerText(const nlohmann::json& answer,
                       const std::function<std::string(const std::string&)>& nameOf);

// The line the main application logs when a tunnel's state changed
// ("State: waiting (timed-out): ...; next attempt in 4 s"); `now` counts
// the wait for the next attempt.
std::string stateLogLine(const TunnelStatus& status, WallClock::time_point now);

}  // namespace moletrail::app
