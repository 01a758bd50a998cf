// The agent's rules for its several tunnels: which start would take a local
// port another tunnel has, which tunnels give way to the profile in use,
// what becomes of the old tunnel when another profile is put in use, which
// tunnels end because their profile was removed, and the name of each
// tunnel's ssh log. Pure: the agent says what it knows of each tunnel and
// does what the rules answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/supervisor.h"

namespace moletrail::app {

struct TunnelEntry {
    std::string id;  // "" for the tunnel that says no profile is in use
    TunnelState state = TunnelState::kStopped;
    int port = 0;          // its SOCKS port as stored now; 0 without SOCKS (or stored profile)
    bool stored = false;   // its profile is still stored
    bool removed = false;  // its end for a removed profile was already begun
};

// Why the `starting` profiles cannot all be up with the tunnels that are
// (not stopped: a failed one keeps its port for a start of its own): one
// that is not stored, or two on one local port; none when they can.
// `label` names a profile for a person.
std::optional<std::string> startProblem(
    const std::vector<TunnelEntry>& tunnels, const std::vector<TunnelEntry>& starting,
    const std::function<std::string(const std::string&)>& label);

// The failed tunnels on the port of the profile in use: the profile the
// person chose comes first, and they are stopped for it.
std::vector<std::string> givingWayTo(const std::vector<TunnelEntry>& tunnels,
                                     const TunnelEntry& inUse);

// What becomes of the tunnel of the profile that was in use when `now` is
// put in use: left alone (the same profile, or one stopped), kept up beside
// the new one (its profile stored and its port another), or ended first,
// the new one starting once its ssh let go of the port.
enum class OldTunnel { kLeft, kKeptBeside, kEndedFirst };
OldTunnel whenInUseChanges(const TunnelEntry& was, const TunnelEntry& now);

// The tunnels whose profile was removed and whose end is not begun yet; the
// profile in use (whose tunnel tells why it is missing) is not among them.
std::vector<std::string> endedForRemoval(const std::vector<TunnelEntry>& tunnels,
                                         const std::string& inUseId);

// The name of the ssh log of the tunnel of profile `id`, under the state
// directory. Ids are generated; one edited by hand is hashed, so it names no
// other path.
std::string sshLogName(const std::string& id);

}  // namespace moletrail::app
