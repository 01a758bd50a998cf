/*
 * Builds the option list that 'profile add' and 'profile edit' share, and turns the parsed
 * arguments into the changes they ask for. profileOptions declares each option with a check on its
 * value, so a malformed host, port, forward, jump host or local port is refused while the
 * arguments are read. profileChanges collects the profile's fields. changesTunnel and
 * tunnelChanges handle the tunnel options on their own: they apply them to a TunnelOptions that
 * add starts empty and that edit takes from the stored profile. With edit set, the defaults are
 * dropped and the options that undo a setting are added.
 */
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
std::optional<std::string> forwardProblem(const std::string& value) {
    std::string problem;
    // The parser's own message becomes the check's problem.
    if (parseForward(value, true, problem)) return std::nullopt;
    return problem;
}

Check jumpCheck(bool edit) {
    return [edit](const std::string& value) -> std::optional<std::string> {
        std::string problem;
        // In edit, an empty value is accepted without parsing; tunnelChanges stores it, and the
        // help says this removes the jump host.
        if ((edit && value.empty()) || parseJump(value, problem)) return std::nullopt;
        return problem;
    };
}

Check localPortCheck(bool edit) {
    return [edit](const std::string& value) -> std::optional<std::string> {
        // "default" is accepted only in edit, where tunnelChanges turns it into no port of the
        // profile's own.
        if (edit && value == "default") return std::nullopt;
        // numberIn's check gives a problem or nothing; nothing means the value is in 1-65535.
        if (!numberIn(1, 65535)(value)) return std::nullopt;
        // For example, "0" gives "the local port is 1-65535" in add, and in edit " or 'default'"
        // is appended.
        return std::string("the local port is 1-65535") + (edit ? " or 'default'" : "");
    };
}

// "user@host" and "host:port" are how ssh's destination is written; here
// they are a usage error that names the options to use.
Check hostCheck(const char* userOption, const char* portOption) {
    // The option names are captured by value; they point at string literals, so they outlive the
    // check.
    return
        [=](const std::string& value) { return hostOptionProblem(value, userOption, portOption); };
}

}  // namespace

std::vector<Option> profileOptions(bool edit) {
    // In edit, the help adds that a given list replaces the profile's list.
    const auto forwardHelp = [edit](const char* what) {
        return std::string(what) + ", [BIND:]PORT:HOST:HOSTPORT (repeat it" +
               (edit ? "; replaces the profile's)" : ")");
    };
    // The add branch below addresses options[0], [1] and [3] by position (--host, --port and
    // --auth), so inserting an option before --auth would change what it sets.
    std::vector<Option> options{
        option("--host", "SSH server").checked(hostCheck("--user", "--port"), "HOST"),
        option("--port", "SSH port").checked(numberIn(1, 65535), "PORT"),
        option("--user", edit ? "SSH user" : "SSH user (default: $USER)"),
        option("--auth", "Authentication", "password|key"),
        option("--key",
               "Private key: a key file, or an imported key's name or digest (implies --auth "
               "key)",
               "<file>"),
        option("--proxy",
               "Proxy in front of the server" + std::string(edit ? " (none: no proxy)" : ""),
               edit ? "socks5|socks4|http|socks|none" : "socks5|socks4|http|socks"),
        option("--proxy-host", "Proxy host")
            .checked(hostCheck("--proxy-user", "--proxy-port"), "HOST"),
        option("--proxy-port", "Proxy port").checked(numberIn(1, 65535), "PORT"),
        option("--proxy-user",
               edit ? "Proxy user name (\"\": none, nor a password)" : "Proxy user name"),
        flag("--proxy-password-stdin", "Read the proxy password from standard input"),
        flag("--share", "Share the SOCKS proxy with the local network"),
        repeatable("--local-forward",
                   forwardHelp("Forward a local port to HOST:HOSTPORT from the server"))
            .checked(forwardProblem, "FORWARD"),
        repeatable("--remote-forward",
                   forwardHelp("Forward a port of the server to HOST:HOSTPORT from here"))
            .checked(forwardProblem, "FORWARD"),
        option("--jump", edit ? "Reach the server through this ssh server, [USER@]HOST[:PORT] "
                                "(\"\": none)"
                              : "Reach the server through this ssh server, [USER@]HOST[:PORT]")
            .checked(jumpCheck(edit), "JUMP"),
        flag("--no-socks", "Offer no SOCKS proxy: the tunnel carries its forwards only"),
        option("--local-port",
               edit ? "The profile's own SOCKS port (default: the global setting again)"
                    : "The profile's own SOCKS port (default: the global setting)")
            .checked(localPortCheck(edit), edit ? "PORT|default" : "PORT"),
    };
    if (edit) {
        // With forwards given, only those are kept: the profile window saves
        // its lists so.
        options.push_back(flag("--no-forwards",
                               "Remove the profile's forwards (with --local-forward or "
                               "--remote-forward: keep only those given)"));
        options.push_back(flag("--socks", "Offer the SOCKS proxy again").excluding("--no-socks"));
        options.push_back(flag("--no-share", "Stop sharing the SOCKS proxy").excluding("--share"));
        options.push_back(option("--name", "A name for the profile (\"\": no name)"));
    } else {
        // add requires --host and gives the port and authentication fallbacks; edit leaves them
        // unset, so an option that is absent changes nothing.
        options[0].required();
        options[1].fallback("22");
        options[3].fallback("password");
        options.push_back(
            option("--name", "A name for the profile, to use in place of its id or index"));
        // Standard input holds one secret: the proxy's or this one.
        options.push_back(flag("--server-password-stdin",
                               "Read the server's password from standard input and store it, for "
                               "a key profile whose server asks for a password after the key")
                              .excluding("--proxy-password-stdin"));
    }
    return options;
}

ProfileChanges profileChanges(const Arguments& given) {
    ProfileChanges changes;
    if (given.given("--host")) changes.host = given.text("--host");
    if (given.given("--port")) changes.port = given.number("--port");
    if (given.given("--user")) changes.user = given.text("--user");
    if (given.given("--auth")) changes.auth = given.text("--auth");
    // keyNamed runs as soon as --key is given, so an unknown key fails before the proxy password
    // below is read.
    if (given.given("--key")) changes.key = keyNamed(given.text("--key"));
    if (given.given("--proxy")) changes.proxy = given.text("--proxy");
    if (given.given("--proxy-host")) changes.proxyHost = given.text("--proxy-host");
    if (given.given("--proxy-port")) changes.proxyPort = given.number("--proxy-port");
    if (given.given("--proxy-user")) changes.proxyUser = given.text("--proxy-user");
    // The proxy password is read from standard input while the options are collected, before the
    // command passes anything to the service.
    if (given.given("--proxy-password-stdin")) {
        changes.proxyPassword = readSecret("Proxy password: ");
    }
    if (given.given("--share")) changes.share = true;
    // --no-share excludes --share, so at most one of them sets the field; with neither, share
    // stays unset.
    if (given.given("--no-share")) changes.share = false;
    return changes;
}

// editProfile calls this to decide whether to change the tunnel at all; --no-forwards is in the
// list, although only edit declares it.
bool changesTunnel(const Arguments& given) {
    for (const char* option : {"--local-forward", "--remote-forward", "--no-forwards", "--jump",
                               "--no-socks", "--socks", "--local-port"}) {
        if (given.given(option)) return true;
    }
    return false;
}

TunnelOptions tunnelChanges(const Arguments& given, TunnelOptions current) {
    // The lists are cleared first, so a list given after them replaces the emptied one and only
    // the given forwards are kept.
    if (given.given("--no-forwards")) {
        current.localForwards.clear();
        current.remoteForwards.clear();
    }
    // A given list replaces the current one rather than adding to it.
    if (given.given("--local-forward")) current.localForwards = given.texts("--local-forward");
    if (given.given("--remote-forward")) current.remoteForwards = given.texts("--remote-forward");
    if (given.given("--jump")) current.jump = given.text("--jump");
    if (given.given("--no-socks")) current.socks = false;
    if (given.given("--socks")) current.socks = true;
    if (given.given("--local-port")) {
        const std::string port = given.text("--local-port");
        // The value has passed localPortCheck, so it is either "default" or a number in 1-65535
        // that stoi reads.
        current.localPort = port == "default" ? std::nullopt : std::optional<int>(std::stoi(port));
    }
    return current;
}

}  // namespace moletrail::cli
