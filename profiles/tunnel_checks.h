// Checks of a profile's tunnel options (profiles/tunnel_options): the port
// forwards and the jump host reach ssh's command line, and the jump host a
// shell through the ProxyCommand, so they are checked where they enter and
// again where the command line is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/profile_fields.h"
#include "profiles/tunnel_options.h"

namespace moletrail {

// A forward in ssh's own syntax, [BIND:]PORT:HOST:HOSTPORT, an IPv6 address
// in brackets. `bind` is empty when none is given.
struct Forward {
    std::string bind;
    int port = 0;
    std::string host;
    int hostPort = 0;
};

// The forward `text` names; none, with the reason in `problem`, when it is
// not one: a port outside 1-65535, a host that is no host name or address,
// or a bind address other than a loopback one (127.0.0.0/8, ::1,
// localhost) unless the profile is `shared` ('*' then binds every one).
std::optional<Forward> parseForward(std::string_view text, bool shared, std::string& problem);

// The local ports of the valid local forwards, in order.
std::vector<int> localForwardPorts(const TunnelOptions& options);

// A jump host, [USER@]HOST[:PORT]; `user` empty when none is given.
struct JumpHost {
    std::string user;
    std::string host;  // an IPv6 address without its brackets
    int port = 22;
};

// The jump host `text` names, with the user and host rules of the profile's
// own server (profiles/ssh_names); none, with the reason, otherwise.
std::optional<JumpHost> parseJump(std::string_view text, std::string& problem);
// [USER@]HOST[:PORT] again, with brackets around an IPv6 address.
std::string jumpText(const JumpHost& jump);

// What a profile's tunnel needs of its options as a whole, besides each
// field: something to carry (SOCKS or a forward), no forward on the SOCKS
// port, and no jump host together with a relay proxy (both would be the way
// to the server). `socksPort` is the port the tunnel's SOCKS listener uses.
// A problem names its field: "local-forwards", "remote-forwards", "jump" or
// "socks" (the options as a whole).
struct TunnelContext {
    bool shared = false;
    bool relay = false;
    int socksPort = 0;
};
std::optional<FieldProblem> tunnelOptionsProblem(const TunnelOptions& options,
                                                 const TunnelContext& context);

}  // namespace moletrail
