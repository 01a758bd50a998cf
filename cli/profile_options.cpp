#include "cli/profile_options.h"

#include "cli/input_checks.h"
#include "cli/secret_input.h"
#include "profiles/service/key_choice.h"
#include "profiles/tunnel_checks.h"

namespace moletrail::cli {

namespace {

// Each forward and the jump host are checked as they are given; whether a
// bind address may reach other machines depends on the profile, and is
// checked with the whole (storedTunnelProblem).
CLI::Validator forwardCheck() {
    return CLI::Validator(
        [](std::string& value) {
            std::string problem;
            return parseForward(value, true, problem) ? std::string() : problem;
        },
        "[BIND:]PORT:HOST:HOSTPORT");
}

CLI::Validator jumpCheck(bool edit) {
    return CLI::Validator(
        [edit](std::string& value) {
            std::string problem;
            if (edit && value.empty()) return std::string();
            return parseJump(value, problem) ? std::string() : problem;
        },
        "[USER@]HOST[:PORT]");
}

CLI::Validator localPortCheck(bool edit) {
    return CLI::Validator(
        [edit](std::string& value) {
            if (edit && value == "default") return std::string();
            const bool digits = !value.empty() && value.size() <= 5 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoi(value) >= 1 && std::stoi(value) <= 65535) {
                return std::string();
            }
            return std::string("the local port is 1-65535") + (edit ? " or 'default'" : "");
        },
        edit ? "PORT|default" : "PORT");
}

}  // namespace

void ProfileOptions::addTo(CLI::App& command, bool edit) {
    command_ = &command;
    // "user@host" and "host:port" are how ssh's destination is written;
    // here they are a usage error that names the options to use.
    const auto hostCheck = [](const char* userOption, const char* portOption) {
        return CLI::Validator(
            [=](std::string& value) { return hostOptionProblem(value, userOption, portOption); },
            "");
    };
    auto* hostOption =
        command.add_option("--host", host, "SSH server")->check(hostCheck("--user", "--port"));
    auto* portOption = command.add_option("--port", port, "SSH port")->check(CLI::Range(1, 65535));
    command.add_option("--user", user, edit ? "SSH user" : "SSH user (default: $USER)");
    auto* authOption = command.add_option("--auth", auth, "Authentication")
                           ->check(CLI::IsMember({"password", "key"}));
    command.add_option(
        "--key", key,
        "Private key: a key file, or an imported key's name or digest (implies --auth key)");
    command
        .add_option("--proxy", proxy,
                    "Proxy in front of the server" + std::string(edit ? " (none: no proxy)" : ""))
        ->check(edit ? CLI::IsMember({"socks5", "socks4", "http", "socks", "none"})
                     : CLI::IsMember({"socks5", "socks4", "http", "socks"}));
    command.add_option("--proxy-host", proxyHost, "Proxy host")
        ->check(hostCheck("--proxy-user", "--proxy-port"));
    command.add_option("--proxy-port", proxyPort, "Proxy port")->check(CLI::Range(1, 65535));
    command.add_option("--proxy-user", proxyUser,
                       edit ? "Proxy user name (\"\": none, nor a password)" : "Proxy user name");
    auto* proxyPasswordOption = command.add_flag("--proxy-password-stdin", proxyPasswordStdin,
                                                 "Read the proxy password from standard input");
    auto* shareOption =
        command.add_flag("--share", share, "Share the SOCKS proxy with the local network");
    command
        .add_option("--local-forward", localForwards,
                    edit ? "Forward a local port to HOST:HOSTPORT from the server, "
                           "[BIND:]PORT:HOST:HOSTPORT (repeat it; replaces the profile's)"
                         : "Forward a local port to HOST:HOSTPORT from the server, "
                           "[BIND:]PORT:HOST:HOSTPORT (repeat it)")
        ->check(forwardCheck())
        ->expected(1)
        ->take_all();
    command
        .add_option("--remote-forward", remoteForwards,
                    edit ? "Forward a port of the server to HOST:HOSTPORT from here, "
                           "[BIND:]PORT:HOST:HOSTPORT (repeat it; replaces the profile's)"
                         : "Forward a port of the server to HOST:HOSTPORT from here, "
                           "[BIND:]PORT:HOST:HOSTPORT (repeat it)")
        ->check(forwardCheck())
        ->expected(1)
        ->take_all();
    command
        .add_option("--jump", jump,
                    edit ? "Reach the server through this ssh server, [USER@]HOST[:PORT] (\"\": "
                           "none)"
                         : "Reach the server through this ssh server, [USER@]HOST[:PORT]")
        ->check(jumpCheck(edit));
    auto* noSocksOption = command.add_flag(
        "--no-socks", noSocks, "Offer no SOCKS proxy: the tunnel carries its forwards only");
    command
        .add_option("--local-port", localPort,
                    edit ? "The profile's own SOCKS port (default: the global setting again)"
                         : "The profile's own SOCKS port (default: the global setting)")
        ->check(localPortCheck(edit));
    if (edit) {
        // With forwards given, only those are kept: the profile window
        // saves its lists so.
        command.add_flag("--no-forwards", noForwards,
                         "Remove the profile's forwards (with --local-forward or "
                         "--remote-forward: keep only those given)");
        command.add_flag("--socks", socks, "Offer the SOCKS proxy again")->excludes(noSocksOption);
        command.add_flag("--no-share", noShare, "Stop sharing the SOCKS proxy")
            ->excludes(shareOption);
        command.add_option("--name", name, "A name for the profile (\"\": no name)");
    } else {
        hostOption->required();
        portOption->capture_default_str();
        authOption->capture_default_str();
        command.add_option("--name", name,
                           "A name for the profile, to use in place of its id or index");
        // Standard input holds one secret: the proxy's or this one.
        command
            .add_flag("--server-password-stdin", serverPasswordStdin,
                      "Read the server's password from standard input and store it, for a key "
                      "profile whose server asks for a password after the key")
            ->excludes(proxyPasswordOption);
    }
}

bool ProfileOptions::given(const char* option) const {
    return command_->count(option) > 0;
}

ProfileChanges ProfileOptions::changes() const {
    ProfileChanges changes;
    if (given("--host")) changes.host = host;
    if (given("--port")) changes.port = port;
    if (given("--user")) changes.user = user;
    if (given("--auth")) changes.auth = auth;
    if (given("--key")) changes.key = keyNamed(key);
    if (given("--proxy")) changes.proxy = proxy;
    if (given("--proxy-host")) changes.proxyHost = proxyHost;
    if (given("--proxy-port")) changes.proxyPort = proxyPort;
    if (given("--proxy-user")) changes.proxyUser = proxyUser;
    if (proxyPasswordStdin) changes.proxyPassword = readSecret("Proxy password: ");
    if (share) changes.share = true;
    if (noShare) changes.share = false;
    return changes;
}

bool ProfileOptions::changesTunnel() const {
    return given("--local-forward") || given("--remote-forward") || noForwards || given("--jump") ||
           noSocks || socks || given("--local-port");
}

TunnelOptions ProfileOptions::tunnelChanges(TunnelOptions current) const {
    if (noForwards) {
        current.localForwards.clear();
        current.remoteForwards.clear();
    }
    if (given("--local-forward")) current.localForwards = localForwards;
    if (given("--remote-forward")) current.remoteForwards = remoteForwards;
    if (given("--jump")) current.jump = jump;
    if (noSocks) current.socks = false;
    if (socks) current.socks = true;
    if (given("--local-port")) {
        current.localPort =
            localPort == "default" ? std::nullopt : std::optional<int>(std::stoi(localPort));
    }
    return current;
}

}  // namespace moletrail::cli
