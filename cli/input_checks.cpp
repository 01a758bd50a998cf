/*
 * Checks typed values where they enter. Every check first makes sure the value is valid UTF-8, so
 * bad bytes get that message before the host or user rule. hostOptionProblem does not refuse
 * anything. It only explains a host value that holds an ssh-style user or port, and it returns
 * nothing when no split gives a valid host.
 */
#include "cli/input_checks.h"

#include "cli/cli_error.h"
#include "platform/model/utf8.h"
#include "profiles/ssh_names.h"

namespace moletrail::cli {

void requireText(const std::string& value, const std::string& what) {
    if (!isValidUtf8(value)) throw CliError(what + " is not valid UTF-8 text; nothing was changed");
}

void requireHostName(const std::string& value, const std::string& what) {
    requireText(value, what);
    if (!isValidHostName(value)) {
        throw CliError(what + " '" + visibleText(value) +
                       "' is not a host name or an IPv4 or IPv6 address");
    }
}

void requireUserName(const std::string& value, const std::string& what) {
    requireText(value, what);
    if (!isValidUserName(value)) {
        throw CliError(what + " '" + visibleText(value) + "' is not valid (" + kUserNameRule + ")");
    }
}

std::optional<std::string> hostOptionProblem(const std::string& value,
                                             const std::string& userOption,
                                             const std::string& portOption) {
    if (isValidHostName(value)) return std::nullopt;
    // The last '@' splits user from host, so a user containing '@' stays whole.
    const std::size_t at = value.rfind('@');
    const std::string user = at == std::string::npos ? "" : value.substr(0, at);
    std::string host = at == std::string::npos ? value : value.substr(at + 1);
    std::string port;
    const std::size_t colon = host.rfind(':');
    // A port is only an all-digit tail after the last colon.
    if (colon != std::string::npos && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        std::string bare = host.substr(0, colon);
        // An IPv6 address takes a port only in brackets.
        if (bare.find(':') == std::string::npos || (bare.starts_with('[') && bare.ends_with(']'))) {
            port = host.substr(colon + 1);
            host = std::move(bare);
        }
    }
    // With neither a user nor a port found, or a remaining host that is still invalid, the plain
    // host check reports the value instead.
    if ((user.empty() && port.empty()) || !isValidHostName(host)) return std::nullopt;
    std::string hint = "'" + visibleText(value) + "' is more than a host: give";
    if (!user.empty()) {
        // A user with spaces is quoted in the hint, so the suggested option can be typed into a
        // shell as written.
        const bool spaced = user.find(' ') != std::string::npos;
        hint += " the user with " + userOption + " " + (spaced ? "'" : "") + visibleText(user) +
                (spaced ? "'" : "");
    }
    if (!user.empty() && !port.empty()) hint += " and";
    if (!port.empty()) hint += " the port with " + portOption + " " + port;
    // "alice@host:2222" gives the user with userOption alice and the port with portOption 2222,
    // and host alone.
    return hint + ", and " + host + " alone";
}

}  // namespace moletrail::cli
