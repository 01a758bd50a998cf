/*
 * Parses and checks the text forms of a profile's port forwards and jump host, and the tunnel
 * options as a whole. parseForward first checks the allowed characters, then splits the text at
 * colons that are outside brackets, then checks the ports, the host and the bind address against
 * the profile's sharing. parseJump splits a jump host into user, host and port, and jumpText
 * writes one back. tunnelOptionsProblem runs these parsers over every forward and the jump host,
 * adds the rules that span fields, and returns the first problem it finds along with that
 * problem's field name.
 */
#include "profiles/tunnel_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "profiles/ssh_names.h"

namespace moletrail {

namespace {

// The characters a forward may hold: those of host names, addresses, ports,
// brackets and '*'. What ssh's option parser or a shell would read (spaces,
// quotes, '%', '$', control characters) cannot pass.
bool onlyForwardCharacters(std::string_view text) {
    // "8080:db:5432" passes; "8080 :db:5432" fails on its space.
    return text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
               "0123456789.-_:[]*") == std::string_view::npos;
}

// The parts between ':' outside brackets; none when a bracket is not closed
// where a part ends.
std::optional<std::vector<std::string_view>> forwardParts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool inBrackets = false;
    // The loop runs one step past the end, so the last part is closed the same way as the others.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ':' && !inBrackets)) {
            // "[::1]:8080:db:5432" gives "[::1]", "8080", "db" and "5432"; a trailing ':' gives an
            // empty last part.
            if (inBrackets) return std::nullopt;
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        } else if (text[i] == '[') {
            // A '[' may only open a part, and only once.
            if (inBrackets || i != start) return std::nullopt;
            inBrackets = true;
        } else if (text[i] == ']') {
            // A ']' must end its part, so "[::1]x:80" is refused.
            if (!inBrackets || (i + 1 != text.size() && text[i + 1] != ':')) return std::nullopt;
            inBrackets = false;
        }
    }
    return parts;
}

std::optional<int> portNumber(std::string_view text) {
    // At most five digits keeps stoi within int, and accepting digits only refuses signs; leading
    // zeros pass, so "0080" reads as 80.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const int port = std::stoi(std::string(text));
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

std::string_view withoutBrackets(std::string_view host) {
    // Requiring a size above 2 leaves "[]" unchanged.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

bool isLoopback(std::string_view bind) {
    std::string host(withoutBrackets(bind));
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::optional<Forward> parseForward(std::string_view text, bool shared, std::string& problem) {
    const std::string quoted = "'" + std::string(text) + "'";
    if (text.starts_with('-')) {
        problem = "the forward " + quoted + " starts with '-'";
        return std::nullopt;
    }
    if (!onlyForwardCharacters(text)) {
        problem = "the forward " + quoted +
                  " holds a character no forward has (letters, digits, '.', '-', '_', ':', "
                  "brackets and '*' only)";
        return std::nullopt;
    }
    const auto parts = forwardParts(text);
    if (!parts || parts->size() < 3 || parts->size() > 4) {
        problem = "the forward " + quoted +
                  " is not [BIND:]PORT:HOST:HOSTPORT (an IPv6 address goes in brackets)";
        return std::nullopt;
    }
    const bool hasBind = parts->size() == 4;
    const std::size_t first = hasBind ? 1 : 0;
    Forward forward;
    const auto port = portNumber((*parts)[first]);
    const auto hostPort = portNumber((*parts)[first + 2]);
    if (!port || !hostPort) {
        problem = "the forward " + quoted + " has a port outside 1-65535";
        return std::nullopt;
    }
    forward.port = *port;
    forward.hostPort = *hostPort;
    const std::string_view host = (*parts)[first + 1];
    if (!isValidHostName(host)) {
        problem =
            "the forward " + quoted + ": '" + std::string(host) + "' is not a host name or address";
        return std::nullopt;
    }
    forward.host = std::string(host);
    if (hasBind) {
        const std::string_view bind = parts->front();
        // '*' is accepted only as a bind address, never as the host.
        if (bind != "*" && !isValidHostName(bind)) {
            problem = "the forward " + quoted + ": the bind address '" + std::string(bind) +
                      "' is not a host name or address";
            return std::nullopt;
        }
        // An unshared profile refuses '*' and any non-loopback bind; a shared profile accepts any
        // valid bind address.
        if (!shared && (bind == "*" || !isLoopback(bind))) {
            problem = "the forward " + quoted +
                      " binds an address other machines reach; only a shared profile "
                      "(--share) may (127.0.0.1, ::1 and localhost are for this one)";
            return std::nullopt;
        }
        forward.bind = std::string(bind);
    }
    return forward;
}

std::vector<int> localForwardPorts(const TunnelOptions& options) {
    std::vector<int> ports;
    std::string problem;
    for (const auto& text : options.localForwards) {
        // The bind address is checked with the whole; only the port counts.
        if (const auto forward = parseForward(text, true, problem)) ports.push_back(forward->port);
    }
    return ports;
}

std::optional<JumpHost> parseJump(std::string_view text, std::string& problem) {
    JumpHost jump;
    const std::string quoted = "'" + std::string(text) + "'";
    std::string_view where = text;
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        jump.user = std::string(text.substr(0, at));
        where = text.substr(at + 1);
        if (jump.user.empty() || !isValidUserName(jump.user)) {
            problem = "the jump host " + quoted + ": the user name '" + jump.user +
                      "' is not valid (" + kUserNameRule + ")";
            return std::nullopt;
        }
    }
    std::string_view host = where;
    std::string_view port;
    // "[::1]:2200" gives host "[::1]" and port "2200"; a missing ']' keeps the whole text as the
    // host.
    if (where.starts_with('[')) {
        const auto close = where.find(']');
        host = where.substr(0, close == std::string_view::npos ? where.size() : close + 1);
        const std::string_view rest = where.substr(host.size());
        if (!rest.empty()) {
            // Text after ']' that does not start with ':' turns the whole text back into the host,
            // which leaves the verdict to isValidHostName.
            if (!rest.starts_with(':')) host = where;
            port = rest.substr(1);
        }
    } else if (const auto colon = where.find(':');
               colon != std::string_view::npos &&
               where.find(':', colon + 1) == std::string_view::npos) {
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    if (!isValidHostName(host)) {
        problem = "the jump host " + quoted + ": '" + std::string(host) +
                  "' is not a host name or address ([USER@]HOST[:PORT])";
        return std::nullopt;
    }
    jump.host = std::string(withoutBrackets(host));
    // The size test catches a ':' with nothing after it: "jump:" gives host "jump" and an empty
    // port, which portNumber refuses.
    if (!port.empty() || host.size() != where.size()) {
        const auto number = portNumber(port);
        if (!number) {
            problem = "the jump host " + quoted + " has a port outside 1-65535";
            return std::nullopt;
        }
        jump.port = *number;
    }
    return jump;
}

std::string jumpText(const JumpHost& jump) {
    // The host has lost its brackets, so any ':' marks it as IPv6: {"", "::1", 2200} gives
    // "[::1]:2200", and port 22 is left out.
    const bool ipv6 = jump.host.find(':') != std::string::npos;
    return (jump.user.empty() ? "" : jump.user + "@") + (ipv6 ? "[" + jump.host + "]" : jump.host) +
           (jump.port == 22 ? "" : ":" + std::to_string(jump.port));
}

std::optional<FieldProblem> tunnelOptionsProblem(const TunnelOptions& options,
                                                 const TunnelContext& context) {
    std::string problem;
    // The set catches two local forwards on one port; the loop stops at the first problem of any
    // kind.
    std::set<int> localPorts;
    for (const auto& text : options.localForwards) {
        const auto forward = parseForward(text, context.shared, problem);
        if (!forward) return FieldProblem{"local-forwards", problem};
        // A local forward clashes with the SOCKS port only when the profile offers SOCKS.
        if (options.socks && forward->port == context.socksPort) {
            return FieldProblem{"local-forwards",
                                "the local forward '" + text + "' listens on port " +
                                    std::to_string(forward->port) + ", the profile's SOCKS port"};
        }
        if (!localPorts.insert(forward->port).second) {
            return FieldProblem{"local-forwards", "two local forwards listen on port " +
                                                      std::to_string(forward->port)};
        }
    }
    for (const auto& text : options.remoteForwards) {
        // Remote forwards get the same parse and sharing rule, but no port clash check.
        if (!parseForward(text, context.shared, problem)) {
            return FieldProblem{"remote-forwards", problem};
        }
    }
    if (!options.jump.empty()) {
        if (!parseJump(options.jump, problem)) return FieldProblem{"jump", problem};
        if (context.relay) {
            return FieldProblem{"jump",
                                "a jump host and a relay proxy cannot both lead to the server; "
                                "remove one (--jump '' or --proxy none)"};
        }
    }
    // With SOCKS off and no forwards, the tunnel would carry nothing.
    if (!options.socks && options.localForwards.empty() && options.remoteForwards.empty()) {
        return FieldProblem{"socks",
                            "a profile without SOCKS (--no-socks) needs a forward "
                            "(--local-forward or --remote-forward): its tunnel would carry "
                            "nothing"};
    }
    return std::nullopt;
}

}  // namespace moletrail
