#include "profiles/ssh_outcome.h"

#include <array>

namespace moletrail {

namespace {

struct Pattern {
    std::string_view text;  // found anywhere in a line
    SshOutcome outcome;
    std::string_view reason;  // empty: ssh's own line is the reason
};

// In order of precedence: the first pattern found anywhere in the log wins.
constexpr std::array<Pattern, 22> kPatterns{{
    {"REMOTE HOST IDENTIFICATION HAS CHANGED", SshOutcome::kHostKeyChanged,
     "the server's host key has changed since the first connection, so no secret was sent; if "
     "the change is expected, run 'moletrail profile forget-host-key'"},
    {"Host key verification failed", SshOutcome::kHostKeyChanged,
     "the server's host key could not be verified, so no secret was sent; if the server's key "
     "changed on purpose, run 'moletrail profile forget-host-key'"},
    {"Too many authentication failures", SshOutcome::kAuthenticationRefused,
     "the server refused the login: too many authentication failures"},
    {"Permission denied", SshOutcome::kAuthenticationRefused,
     "the server refused the password or key; store the right one with 'moletrail password set'"},
    {"Could not resolve hostname", SshOutcome::kNameNotResolved, ""},
    {"Name or service not known", SshOutcome::kNameNotResolved, ""},
    {"Temporary failure in name resolution", SshOutcome::kNameNotResolved, ""},
    {"Network is unreachable", SshOutcome::kNetworkUnreachable, ""},
    {"No route to host", SshOutcome::kNetworkUnreachable, ""},
    {"Connection refused", SshOutcome::kConnectionRefused, ""},
    {"Connection timed out", SshOutcome::kTimedOut, ""},
    {"Operation timed out", SshOutcome::kTimedOut, ""},
    {"not responding", SshOutcome::kTimedOut,
     "the server stopped answering (its keep-alive checks went unanswered)"},
    {"Proxy Authentication Required", SshOutcome::kProxyFailed,
     "the proxy wants a user name and password; give them with 'moletrail profile add "
     "--proxy-user' and '--proxy-password-stdin'"},
    {"failed to begin relaying via", SshOutcome::kProxyFailed,
     "the proxy refused to connect to the server"},
    {"failed to connect to proxy", SshOutcome::kProxyFailed, "the proxy cannot be reached"},
    {"Could not request local forwarding", SshOutcome::kForwardingRefused,
     "the local SOCKS port could not be set up"},
    {"cannot listen to port", SshOutcome::kForwardingRefused,
     "the local SOCKS port could not be set up"},
    {"Killed by signal", SshOutcome::kKilled, "ssh was stopped"},
    {"closed by remote host", SshOutcome::kClosedByServer, "the server closed the connection"},
    {"Connection reset by peer", SshOutcome::kClosedByServer, "the server reset the connection"},
    {"Connection closed by", SshOutcome::kClosedByServer, "the server closed the connection"},
}};

bool isNoise(std::string_view line) {
    for (const std::string_view start :
         {"Warning:", "Authenticated", "Transferred", "Bytes per second", "Connection to",
          "Killed by signal", "Disconnected from"}) {
        if (line.starts_with(start)) return true;
    }
    return line.empty();
}

std::string withoutPrefix(std::string_view line) {
    if (line.starts_with("ssh: ")) line.remove_prefix(5);
    return std::string(line);
}

// The log without its debug lines and the reports about single forwarded
// connections ("channel 3: open failed: ..."), which say why a site a
// browser asked for could not be reached, not why ssh ended: the messages
// about ssh's own connection.
std::string messagesOf(std::string_view log) {
    std::string messages;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        if (!line.starts_with("debug") && !line.starts_with("channel ")) {
            messages.append(line);
            messages += '\n';
        }
        if (end == std::string_view::npos) break;
        log.remove_prefix(end + 1);
    }
    return messages;
}

}  // namespace

SshFailure classifySshLog(std::string_view fullLog) {
    const std::string messages = messagesOf(fullLog);
    std::string_view log = messages;
    for (const Pattern& pattern : kPatterns) {
        const std::size_t at = log.find(pattern.text);
        if (at == std::string_view::npos) continue;
        if (!pattern.reason.empty()) return {pattern.outcome, std::string(pattern.reason)};
        const std::size_t start = log.rfind('\n', at);
        std::string_view line = log.substr(start == std::string_view::npos ? 0 : start + 1);
        line = line.substr(0, line.find_first_of("\r\n"));
        return {pattern.outcome, withoutPrefix(line)};
    }
    // Otherwise ssh's last line that is neither debug output nor a summary.
    std::string_view last;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        std::string_view line = log.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!isNoise(line)) last = line;
        if (end == std::string_view::npos) break;
        log.remove_prefix(end + 1);
    }
    return {SshOutcome::kOther,
            last.empty() ? "ssh ended without saying why" : withoutPrefix(last)};
}

}  // namespace moletrail
