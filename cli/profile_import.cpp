// moletrail profile import-ssh-config: profiles from the Host entries of
// the user's ssh client configuration.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <set>

#include "cli/cli_error.h"
#include "cli/profile_import.h"
#include "cli/profile_making.h"
#include "cli/service_calls.h"
#include "platform/model/utf8.h"
#include "platform/system/home.h"
#include "platform/system/regular_file.h"
#include "profiles/service/key_choice.h"
#include "profiles/service/stored_lists.h"
#include "profiles/ssh_config_file.h"
#include "profiles/tunnel_checks.h"

namespace moletrail::cli {

namespace {

// 1u << 20 bytes is 1 MiB, the limit that readConfig's error message names.
constexpr std::size_t kMaxConfigSize = 1u << 20;

SshConfigFile readConfig(const std::string& path) {
    // A null result means there is no file at path; any status other than kRead is reported as
    // unreadable within the limit.
    const auto content = readWholeFile(path, kMaxConfigSize);
    if (!content) throw CliError("there is no ssh client configuration at " + path);
    if (content->status != ReadStatus::kRead) {
        throw CliError("cannot read " + path + " (not a regular file of at most 1 MiB)");
    }
    const std::string text(content->bytes.begin(), content->bytes.end());
    // Checked before parsing, so SshConfigFile::parse only sees UTF-8 text.
    if (!isValidUtf8(text)) throw CliError(path + " is not UTF-8 text");
    return SshConfigFile::parse(text, homeDirectory());
}

// The imported key of the file, importing it when it is not yet.
ProfileKey importedKey(const std::string& path) {
    // Keeps the import's error message, which is used only if no key turns out to be imported.
    std::string refused;
    try {
        importKeyFile(path);
    } catch (const std::runtime_error& error) {
        refused = error.what();  // imported already, or no key: keyNamed tells
    }
    // keyNamed settles the outcome. If the key was imported now or earlier, keyId is set and any
    // error is ignored; an empty keyId makes the saved error the reason for the refusal.
    ProfileKey key = keyNamed(path);
    if (key.keyId.empty()) throw CliError(refused);
    return key;
}

// Parses the whole string as a decimal port: "2222" gives 2222, while "22x", "", "0" and "70000"
// give nullopt.
std::optional<int> portNumber(const std::string& text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// The jump host as ssh would reach it for the name in ProxyJump: a name
// that the configuration gives a HostName, Port or User stands for those
// (the profile's jump host is reached with them given, not looked up).
JumpHost sshOwnJump(JumpHost jump, const std::string& written, const SshConfigFile& config) {
    // Looks up the configuration's own Host entry for the jump host's name.
    const SshConfigHost own = config.hostFor(jump.host);
    // Without an '@', find returns npos, and npos + 1 wraps to 0, so place is the whole text;
    // "u@j:2200" gives "j:2200".
    const std::string place = written.substr(written.find('@') + 1);
    // A bracketed address has a port only after "]:"; for example, "[::1]" contains colons but no
    // port.
    const bool portGiven = place.starts_with('[') ? place.find("]:") != std::string::npos
                                                  : place.find(':') != std::string::npos;
    if (own.hostName) jump.host = *own.hostName;
    // A port or user written in ProxyJump wins over the configuration's, while a HostName always
    // replaces the name.
    if (!portGiven && own.port) jump.port = *own.port;
    if (jump.user.empty() && own.user) jump.user = *own.user;
    return jump;
}

// Imports one host; false, with the reason said, when it was not imported.
bool importHost(const SshConfigHost& host, const std::set<std::string>& names,
                const SshConfigFile& config) {
    // Every refusal is printed to standard error and returns false, so importSshConfig goes on
    // with the next host.
    const std::string& alias = host.alias;
    if (names.contains(alias)) {
        std::cerr << alias << ": not imported: a profile of that name exists\n";
        return false;
    }
    // A profile without its way to the server would try the inner server
    // straight, and fail: better none than one that cannot work.
    if (host.proxyCommand) {
        std::cerr << visibleText(alias) << ": not imported: it is reached through ProxyCommand "
                  << visibleText(*host.proxyCommand) << ", which a profile cannot hold\n";
        return false;
    }
    std::vector<std::string> notCarried = host.notCarried;
    TunnelOptions tunnel;
    if (host.proxyJump) {
        std::string problem;
        // A comma makes ProxyJump a chain, which is not parsed; problem then stays empty and the
        // message says a profile has one jump host.
        const auto jump = host.proxyJump->find(',') == std::string::npos
                              ? parseJump(*host.proxyJump, problem)
                              : std::nullopt;
        if (!jump) {
            std::cerr << visibleText(alias) << ": not imported: its ProxyJump "
                      << visibleText(*host.proxyJump) << " cannot be a profile's jump host ("
                      << (problem.empty() ? "a profile has one jump host" : problem) << ")\n";
            return false;
        }
        tunnel.jump = jumpText(sshOwnJump(*jump, *host.proxyJump, config));
    }
    // A forward that parseForward refuses does not stop the import: it goes to notCarried together
    // with the parser's problem.
    const auto carryForward = [&](const char* option, const std::string& forward,
                                  std::vector<std::string>& into) {
        std::string problem;
        if (parseForward(forward, false, problem)) {
            into.push_back(forward);
        } else {
            notCarried.push_back(std::string(option) + " " + forward + " (" + problem + ")");
        }
    };
    for (const auto& forward : host.localForwards) {
        carryForward("LocalForward", forward, tunnel.localForwards);
    }
    for (const auto& forward : host.remoteForwards) {
        carryForward("RemoteForward", forward, tunnel.remoteForwards);
    }
    // DynamicForward is the SOCKS proxy: its port is the profile's own.
    if (host.dynamicForward) {
        const std::string& dynamic = *host.dynamicForward;
        const auto colon = dynamic.rfind(':');
        const std::string bind = colon == std::string::npos ? "" : dynamic.substr(0, colon);
        const auto port =
            portNumber(colon == std::string::npos ? dynamic : dynamic.substr(colon + 1));
        // Only a missing or loopback bind with a valid port becomes the profile's SOCKS port;
        // anything else is listed as not carried.
        if (port && (bind.empty() || bind == "localhost" || bind == "127.0.0.1")) {
            tunnel.localPort = *port;
        } else {
            notCarried.push_back("DynamicForward " + dynamic +
                                 " (a profile's SOCKS port listens on 127.0.0.1)");
        }
    }

    ProfileChanges changes;
    // Without a HostName, the alias is used as the host, and the port defaults to 22.
    changes.host = host.hostName.value_or(alias);
    changes.port = host.port.value_or(22);
    if (host.user) changes.user = *host.user;
    // A runtime_error from the name check, the key import or the add refuses this host only.
    try {
        // The name first: a host refused for it leaves no imported key.
        requireProfileName(alias, loadProfiles(), loadProfileNames());
        if (host.identityFile) {
            // A null read means there is no file there; the profile is then added without a key
            // and the file is listed as not carried.
            if (readWholeFile(*host.identityFile, kMaxKeyFileSize)) {
                changes.key = importedKey(*host.identityFile);
            } else {
                notCarried.push_back("IdentityFile " + *host.identityFile + " (no such file)");
            }
        }
        // The alias becomes the new profile's name.
        const std::string id = profileService().add(changes, alias, tunnel).id;
        std::cout << "imported " << visibleText(alias) << " as " << id << '\n';
    } catch (const std::runtime_error& error) {
        std::cerr << visibleText(alias) << ": not imported: " << error.what() << '\n';
        return false;
    }
    // Printed only after the profile was added.
    for (const auto& what : notCarried) {
        std::cout << "  not carried over: " << visibleText(what) << '\n';
    }
    return true;
}

void importSshConfig(const std::string& path, const std::vector<std::string>& asked) {
    // Problems in the configuration are printed as warnings, and the import goes on.
    const SshConfigFile config = readConfig(path);
    for (const auto& problem : config.problems()) {
        std::cerr << path << ": " << visibleText(problem) << '\n';
    }
    const auto& aliases = config.aliases();
    // With no hosts asked for, every alias that the configuration lists is imported.
    const std::vector<std::string>& hosts = asked.empty() ? aliases : asked;
    if (hosts.empty()) throw CliError(path + " has no Host entry for a single host");
    std::set<std::string> names;
    // Names of the existing profiles, extended with each imported alias, so that an alias asked
    // for twice is imported only once.
    for (const auto& [id, name] : loadProfileNames()) names.insert(name);
    bool all = true;
    for (const auto& alias : hosts) {
        if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) {
            std::cerr << visibleText(alias) << ": not imported: no Host entry names it in " << path
                      << '\n';
            all = false;
            continue;
        }
        if (importHost(config.hostFor(alias), names, config)) {
            names.insert(alias);
        } else {
            all = false;
        }
    }
    // Every host has been tried by now; the throw only makes the command fail when any host was
    // refused.
    if (!all) throw CliError("not every host was imported");
}

}  // namespace

Command profileImportCommand() {
    return command(
        "profile import-ssh-config", "Make profiles of the Host entries of ~/.ssh/config",
        {arguments("host", "Host names to import (default: every single-host entry)"),
         option("--file", "The ssh client configuration (default: ~/.ssh/config)", "<file>")},
        [](const Arguments& given) {
            // An empty --file falls back to .ssh/config under homeDirectory().
            const std::string file = given.text("--file");
            importSshConfig(file.empty() ? homeDirectory() + "/.ssh/config" : file,
                            given.texts("host"));
        });
}

}  // namespace moletrail::cli
