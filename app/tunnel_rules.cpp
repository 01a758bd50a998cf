/*
 * Each rule reads only the entries it is given and returns a message or a list of ids; none keeps
 * or changes state, so the agent can call them in any order and act on the answers itself.
 */
#include "app/tunnel_rules.h"

#include <map>

#include "handover/text_encodings.h"

namespace moletrail::app {

std::optional<std::string> startProblem(
    const std::vector<TunnelEntry>& tunnels, const std::vector<TunnelEntry>& starting,
    const std::function<std::string(const std::string&)>& label) {
    std::map<int, std::string> taken;  // port: the profile whose tunnel has it
    for (const TunnelEntry& tunnel : tunnels) {
        if (tunnel.id.empty() || tunnel.state == TunnelState::kStopped || !tunnel.port) continue;
        taken[tunnel.port] = tunnel.id;
    }
    for (const TunnelEntry& profile : starting) {
        // The first starting profile that is not stored ends the check, before its port is
        // compared.
        if (!profile.stored) return "no stored profile has the id " + profile.id;
        if (!profile.port) continue;
        const auto other = taken.find(profile.port);
        // A port taken under the same id is no clash, so a failed tunnel restarting its own
        // profile passes.
        if (other != taken.end() && other->second != profile.id) {
            return "'" + label(profile.id) + "' would listen on local port " +
                   std::to_string(profile.port) + ", which the tunnel of '" + label(other->second) +
                   "' has; give one of them a port of its own with 'moletrail profile edit "
                   "PROFILE --local-port N'";
        }
        // Recording each starting profile also catches two starts on one port: with A and B both
        // on 1080, B finds A and gets the message.
        taken[profile.port] = profile.id;
    }
    return std::nullopt;
}

std::vector<std::string> givingWayTo(const std::vector<TunnelEntry>& tunnels,
                                     const TunnelEntry& inUse) {
    std::vector<std::string> ids;
    if (inUse.id.empty() || !inUse.port) return ids;
    for (const TunnelEntry& tunnel : tunnels) {
        if (tunnel.id != inUse.id && tunnel.port == inUse.port &&
            tunnel.state == TunnelState::kFailed) {
            ids.push_back(tunnel.id);
        }
    }
    return ids;
}

OldTunnel whenInUseChanges(const TunnelEntry& was, const TunnelEntry& now) {
    if (now.id == was.id || was.state == TunnelState::kStopped) return OldTunnel::kLeft;
    // A tunnel without SOCKS (port 0) counts as on another port, so it can stay up beside the new
    // one.
    const bool otherPort = was.port == 0 || was.port != now.port;
    return was.stored && !now.id.empty() && otherPort ? OldTunnel::kKeptBeside
                                                      : OldTunnel::kEndedFirst;
}

std::vector<std::string> endedForRemoval(const std::vector<TunnelEntry>& tunnels,
                                         const std::string& inUseId) {
    std::vector<std::string> ids;
    for (const TunnelEntry& tunnel : tunnels) {
        if (!tunnel.id.empty() && tunnel.id != inUseId && !tunnel.removed && !tunnel.stored) {
            ids.push_back(tunnel.id);
        }
    }
    return ids;
}

std::string sshLogName(const std::string& id) {
    // An id of at most 64 hex digits and hyphens names its log as it is; one with any other
    // character, such as "my profile", is hashed.
    const bool plain = !id.empty() && id.size() <= 64 &&
                       id.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
    return "agent-ssh-" + (plain ? id : *md5Text(id)) + ".log";
}

}  // namespace moletrail::app
