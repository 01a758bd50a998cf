// Starting ssh as a profile's SOCKS tunnel (ssh -N -D), the one way the
// front end's connect and the main application both do it, and what a
// finished run leaves to read: its log and the server's host key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/process.h"
#include "profiles/profile_fields.h"
#include "profiles/qm_proxy.h"
#include "profiles/tunnel_options.h"

namespace moletrail {

struct TunnelSettings {
    int port = 0;        // the local SOCKS port
    bool share = false;  // listen on every interface, not only 127.0.0.1
    // ssh's debug log (-E), replaced by each start; empty: ssh writes it
    // to its standard error
    std::string logPath;
    // The attempt's private directory: the hand-over is sealed there and
    // askpass-helper finds it there (MOLETRAIL_USER_HOME).
    std::string loginDirectory;
    // How often ssh may ask for a password: as often as the answers can
    // come from somewhere (the stored secret, a dialog).
    int passwordPrompts = 3;
    // What the tunnel carries besides SOCKS, and whether it offers SOCKS.
    TunnelOptions options;
};

// The local port, sharing and tunnel options the stored settings and the
// profile ask for: the profile's own local port over the global one.
TunnelSettings storedTunnelSettings(const QMProxy& profile);

// Why `options` cannot be the profile's tunnel options with the stored
// settings, or none (see tunnelOptionsProblem); a jump host that is the
// server itself, with the same user, is refused too: askpass-helper could
// not tell their questions apart.
std::optional<FieldProblem> storedTunnelProblem(const QMProxy& profile,
                                                const TunnelOptions& options);

// "user@host:port" of the profile's server, for people.
std::string tunnelDestination(const QMProxy& profile);

// A log file (ssh's debug log, the main application's) under
// $XDG_STATE_HOME/moletrail/ (created private).
std::string logFilePath(std::string_view fileName);

// Why the SOCKS port cannot be bound, in a person's words; none when it can.
std::optional<std::string> portProblem(int port, bool share);

// Why one of the tunnel's local ports (the SOCKS port, each local
// forward's) cannot be bound; none when all can.
std::optional<std::string> portsProblem(const TunnelSettings& settings);

// askpass-helper, shipped beside the running program; MOLETRAIL_ASKPASS
// names another.
std::string askpassProgram();

// The profile's ssh options: the password or public-key list, then the
// ProxyCommand when it uses a relay. None, with the reason in `problem`,
// when a name is not valid or the key copy is missing.
std::optional<std::vector<std::string>> profileSshOptions(const QMProxy& profile,
                                                          std::string& problem);

struct TunnelCommand {
    std::optional<ChildOptions> child;  // ssh, set to end with its parent
    std::string problem;                // why there is none, when there is none
    bool profileFault = true;           // the problem is the profile's, not the machine's
};
// The ssh run for the profile: its options, the forwarding, the sealed
// profile for askpass-helper in the environment. Each call is a new attempt
// in a new login directory; the old log is removed.
TunnelCommand tunnelCommand(const QMProxy& profile, const TunnelSettings& settings);

// The end of ssh's log (its last 64 KiB: an attempt's login and its last
// words); empty when there is none. The log of a long connection grows with
// each forwarded connection, and only its end tells why it ended.
std::string readSshLog(const std::string& logPath);
// Whether a line of ssh's log records where a connection through the tunnel
// went or came from (a forwarded connection's host and port): such lines
// are not kept, so the log holds no history of the user's destinations.
bool recordsDestination(std::string_view line);
// Whether ssh's log says it logged in to the server and the server took
// `remoteForwards` remote forwards: with the local forwards' ports held by
// ssh, what shows a tunnel without SOCKS is up (ssh ends when a forward
// fails, ExitOnForwardFailure).
bool forwardsEstablished(std::string_view log, std::size_t remoteForwards);
// A log past this size is emptied while ssh runs (it appends, and goes on).
inline constexpr std::size_t kSshLogLimit = 1u << 20;

// Keeps the fingerprint of the server's host key, read from ssh's log, in
// the stored profile `proxyId` for the user to compare (the known-hosts file
// is what ssh checks). False when the store could not be written; true when
// there was nothing to record or the record is in place.
bool recordHostKeyFingerprint(const std::string& proxyId, std::string_view log);

}  // namespace moletrail
