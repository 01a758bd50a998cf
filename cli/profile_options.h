// The options that set a profile's fields, shared by 'profile add' and
// 'profile edit': both take the same words and make the same changes, which
// the library checks (profiles/profile_fields).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "profiles/profile_fields.h"
#include "profiles/tunnel_options.h"

namespace moletrail::cli {

struct ProfileOptions {
    std::string host;
    int port = 22;
    std::string user;
    std::string auth = "password";
    std::string key;
    std::string proxy;
    std::string proxyHost;
    int proxyPort = 0;
    std::string proxyUser;
    bool proxyPasswordStdin = false;
    bool serverPasswordStdin = false;  // add only: a key profile's server password
    bool share = false;
    bool noShare = false;  // edit only
    std::string name;
    // What the tunnel carries (profiles/tunnel_options). In edit, a
    // --local-forward or --remote-forward replaces that list, --no-forwards
    // empties both, --jump '' removes the jump host, --socks brings SOCKS
    // back and --local-port default returns to the global port.
    std::vector<std::string> localForwards;
    std::vector<std::string> remoteForwards;
    bool noForwards = false;  // edit only
    std::string jump;
    bool noSocks = false;
    bool socks = false;  // edit only
    std::string localPort;

    // Adds the options to `command`; `edit` adds the ways back ('--proxy
    // none', '--no-share', an empty '--proxy-user' or '--name') and no
    // defaults.
    void addTo(CLI::App& command, bool edit);
    bool given(const char* option) const;
    // What the given options change; reads the proxy password when asked
    // and finds the key. Throws with a clear message when the key names
    // nothing.
    ProfileChanges changes() const;
    // Whether an option of the tunnel was given, and what they make of
    // `current`.
    bool changesTunnel() const;
    TunnelOptions tunnelChanges(TunnelOptions current) const;

  private:
    CLI::App* command_ = nullptr;
};

}  // namespace moletrail::cli
