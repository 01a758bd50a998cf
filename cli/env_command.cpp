// moletrail env: the shell lines that point programs reading the
// environment (curl, git, pip ...) at the tunnel, or take them away.
//   eval "$(moletrail env)"      eval "$(moletrail env --unset)"
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/desktop/desktop_proxy.h"
#include "profiles/qm_proxy.h"

namespace moletrail::cli {

namespace {

// Text in single quotes for a POSIX shell: nothing in it is expanded; a
// quote in it ends the quoting, is escaped, and starts it again.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// NO_PROXY in the form programs read: "*.example" of the desktop's list is
// ".example" there. Entries holding anything but the characters of host
// names, addresses and networks are left out.
std::string noProxyList(const std::vector<std::string>& hosts) {
    std::string list;
    for (std::string host : hosts) {
        if (host.starts_with("*.")) host.erase(0, 1);
        const bool plain = !host.empty() &&
                           host.find_first_not_of(
                               "abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:/[]") == std::string::npos;
        if (!plain) continue;
        if (!list.empty()) list += ',';
        list += host;
    }
    return list;
}

std::vector<std::string> ignoredHosts() {
    std::string problem;
    if (const auto desktop = DesktopProxy::open(problem)) {
        auto hosts = desktop->ignoredHosts();
        if (!hosts.empty()) return hosts;
    }
    return {"localhost", "127.0.0.0/8", "::1"};
}

void printEnvironment(const Arguments& given) {
    const char* const names[][2] = {{"ALL_PROXY", "all_proxy"}, {"NO_PROXY", "no_proxy"}};
    if (given.given("--unset")) {
        std::cout << "unset " << names[0][0] << ' ' << names[0][1] << ' ' << names[1][0] << ' '
                  << names[1][1] << '\n';
        return;
    }
    // socks5h: the proxy's end resolves the names, so they are looked
    // up through the tunnel.
    const std::string url = "socks5h://127.0.0.1:" + std::to_string(QMProxy::getLocalPort());
    const std::string direct = noProxyList(ignoredHosts());
    for (const char* name : names[0]) {
        std::cout << "export " << name << '=' << shellQuoted(url) << '\n';
    }
    for (const char* name : names[1]) {
        std::cout << "export " << name << '=' << shellQuoted(direct) << '\n';
    }
}

}  // namespace

Command envCommand() {
    return command("env",
                   "Print the shell lines that send programs reading ALL_PROXY through the tunnel "
                   "(eval \"$(moletrail env)\")",
                   {flag("--unset", "Print the lines that take them away again")},
                   printEnvironment);
}

}  // namespace moletrail::cli
