// The control socket's protocol: one JSON object per line each way. A
// request {"command": NAME} (up, down and reconnect may name profiles:
// "profiles": [proxy_id, ...]) gets {"ok": true, "status": {...},
// "tunnels": [{...}, ...]} or {"ok": false, "error": TEXT}; "status" is the
// tunnel of the profile in use, "tunnels" every tunnel the application
// keeps. docs/control-socket.md describes it for other front ends.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/supervisor.h"

namespace moletrail::app {

// What the commands act on.
class ControlTarget {
  public:
    virtual ~ControlTarget() = default;
    // The tunnel of the profile in use, and every tunnel (that one too).
    virtual const TunnelStatus& status() const = 0;
    virtual std::vector<TunnelStatus> tunnels() const = 0;
    // The profiles' tunnels by proxy_id; none named: up and reconnect act
    // on the profile in use, down on every tunnel. A refusal is the reason
    // for the client (none when done); nothing is done then.
    virtual std::optional<std::string> up(const std::vector<std::string>& profiles) = 0;
    virtual std::optional<std::string> down(const std::vector<std::string>& profiles) = 0;
    virtual std::optional<std::string> reconnect(const std::vector<std::string>& profiles) = 0;
    virtual void quit() = 0;
    virtual void useActivatedProfile() = 0;  // the stored choice changed
    virtual void wake() = 0;                 // as after a network change or a resume
    virtual void settingsChanged() = 0;      // the stored settings changed
    virtual void secretChanged() = 0;        // a profile's secret was stored
};

// The status object: state, reason, message, profile, socks, share, since,
// attempts, next_retry, pid.
nlohmann::ordered_json statusJson(const TunnelStatus& status, pid_t pid);

// The answer line that refuses a request, saying why.
std::string refusal(const std::string& error);

// Carries out one request line and gives the answer line. A "watch"
// request is answered like "status" and sets `subscribe`: the client wants
// statusLine() after each change from then on.
std::string answerRequest(const std::string& line, ControlTarget& target, pid_t pid,
                          bool* subscribe = nullptr);

// The line a watching client gets at each change, the same as the answer
// to "status".
std::string statusLine(const ControlTarget& target, pid_t pid);

// ISO 8601 in UTC, to the millisecond: "2026-12-11T10:41:37.250Z".
std::string isoTime(WallClock::time_point time);

}  // namespace moletrail::app
