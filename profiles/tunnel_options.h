// What a profile's tunnel carries besides its SOCKS proxy: its own local
// port, port forwards, a jump host, and whether it offers SOCKS at all. They
// are kept by proxy_id in a dictionary of their own beside the profile list
// ("profile_tunnels"), so the profile records and the sealed hand-over keep
// their fields and files written before still read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/value.h"

namespace moletrail {

struct TunnelOptions {
    // The SOCKS port of this profile's tunnel; none: the global setting.
    std::optional<int> localPort;
    // ssh's -L and -R forwards, [BIND:]PORT:HOST:HOSTPORT as given.
    std::vector<std::string> localForwards;
    std::vector<std::string> remoteForwards;
    // ssh's -J destination, [USER@]HOST[:PORT]; empty: none.
    std::string jump;
    bool socks = true;

    bool operator==(const TunnelOptions&) const = default;
    bool empty() const { return *this == TunnelOptions{}; }
};

inline constexpr const char* kTunnelOptionsKey = "profile_tunnels";

// The options in one profile's stored entry; what is missing or of another
// kind reads as the default.
TunnelOptions tunnelOptionsFrom(const Value& entry);
// The stored entry for the options.
Value tunnelOptionsValue(const TunnelOptions& options);

// All profiles' options from the stored dictionary (by proxy_id).
std::map<std::string, TunnelOptions> tunnelOptionsByProfile(const Value* stored);
// The dictionary to store; profiles with default options are left out.
Value tunnelOptionsDictionary(const std::map<std::string, TunnelOptions>& options);

// The profile's options as the standard preference store holds them now.
TunnelOptions storedTunnelOptions(const std::string& proxyId);

}  // namespace moletrail
