// moletrail settings: the stored settings that are not part of a profile
// (the local SOCKS port, sharing it, desktop notifications, the system
// proxy), shown or set.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include "app/agent_client.h"
#include "app/system_proxy_keeper.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "handover/text_encodings.h"
#include "platform/model/preference_store.h"
#include "platform/model/utf8.h"
#include "profiles/qm_proxy.h"
#include "profiles/service/stored_lists.h"
#include "profiles/ssh_tunnel.h"
#include "profiles/tunnel_checks.h"

namespace moletrail::cli {

namespace {

// Only the exact word "on" is true; every other word, "off" included, gives false.
bool onOff(const std::string& word) {
    return word == "on";
}

// "a.example,b.example": each a domain name, kept in lower case and once.
std::vector<std::string> domainList(const std::string& text) {
    std::vector<std::string> domains;
    std::size_t start = 0;
    // An empty text gives no domains, which is how "" clears the list. Otherwise each comma ends a
    // piece, and the last piece runs to the end. Example: "A.example,b.example,a.example" (29
    // bytes) gives pieces at 0-8, 10-18 and 20-28, and the list a.example, b.example, with the
    // repeat dropped.
    while (start <= text.size() && !text.empty()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string domain = text.substr(start, comma - start);
        for (char& c : domain) {
            // Only ASCII letters are lowered; every other byte is kept as it is.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
            domains.push_back(std::move(domain));
        }
        start = comma + 1;
    }
    return domains;
}

// Used as the --pac-domains check in settingsCommand: the first piece that app::isPacDomain
// refuses is named, shown through visibleText; nullopt accepts the text.
std::optional<std::string> domainListProblem(const std::string& text) {
    for (const auto& domain : domainList(text)) {
        if (!app::isPacDomain(domain)) {
            return "'" + visibleText(domain) +
                   "' is not a domain name (letters, digits, '-' and dots)";
        }
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    // Joined with commas and no spaces, the same form --pac-domains takes, so the list shown can
    // be given back unchanged.
    for (const auto& word : words) text += (text.empty() ? "" : ",") + word;
    return text;
}

// With no main application to do it, the settings an earlier one left set
// are put back here.
void restoreLeftProxySettings() {
    // With no journal there is nothing to put back, so the desktop is not opened at all.
    if (!app::systemProxyJournalExists()) return;
    std::string problem;
    auto desktop = DesktopProxy::open(problem);
    if (!desktop) throw CliError("the desktop's proxy settings cannot be put back: " + problem);
    std::optional<std::string> failure;
    bool done = false;
    // The callback only records the outcome. finish is then given up to 5 s, and if the callback
    // has not run by then, the restore counts as not done.
    app::restoreSystemProxy(*desktop, [&](std::optional<std::string> why) {
        failure = why;
        done = true;
    });
    desktop->finish(std::chrono::seconds(5));
    if (!done) {
        throw CliError(
            "the desktop's proxy settings were not put back within 5 s; the main application "
            "puts them back when it next starts");
    }
    if (failure) throw CliError("the desktop's proxy settings cannot be put back: " + *failure);
    std::cerr << "moletrail: the desktop's proxy settings are back as they were\n";
}

// The profiles named for the start, as ids; the word in-use alone: the
// default. Throws when a word names no profile.
void storeAtLogin(const std::vector<std::string>& words) {
    // The single word in-use removes the key, which atLoginText shows as in-use. When in-use is
    // mixed with other words, it is looked up as a profile like any of them.
    if (words.size() == 1 && words.front() == "in-use") {
        standardPreferences().removeObject("at_login");
        return;
    }
    Array ids;
    // Each word is resolved by findProfile (id, name or index) and its id is kept once, so two
    // words that name the same profile store one id.
    for (const auto& word : words) {
        FoundProfile found = findProfile(word);
        const std::string id = fieldText(found.profile().proxy_id());
        if (std::find(ids.begin(), ids.end(), Value(id)) == ids.end()) ids.emplace_back(id);
    }
    standardPreferences().setObject("at_login", Value(std::move(ids)));
}

// The profiles for the start by name (or destination), for people.
std::string atLoginText() {
    // A missing key, or one that does not hold an array, reads as in-use. An array that yields no
    // text entries reads as none.
    const auto stored = standardPreferences().objectForKey("at_login");
    const Array* ids = stored ? stored->asArray() : nullptr;
    if (!ids) return "in-use";
    const auto profiles = loadProfiles();
    const auto names = loadProfileNames();
    std::string text;
    for (const auto& id : *ids) {
        const std::string* word = id.asText();
        if (!word) continue;
        // An id whose profile is gone stays listed, marked as removed. A found profile shows its
        // name, or its destination when it has no name.
        std::string shown = *word + " (removed)";
        for (const auto& profile : profiles) {
            if (fieldText(profile->proxy_id()) != *word) continue;
            const auto name = names.find(*word);
            shown = name != names.end() ? name->second : tunnelDestination(*profile);
        }
        text += (text.empty() ? "" : ", ") + visibleText(shown);
    }
    return text.empty() ? "none" : text;
}

// Sharing stops only while no profile that is not shared by itself holds a
// forward on an address other machines reach: its tunnel would not start
// again. Throws naming the first such profile and forward.
void requireNoSharedForwards() {
    const auto names = loadProfileNames();
    auto tunnels = loadTunnelOptions();
    for (const auto& profile : loadProfiles()) {
        // A profile that is shared on its own keeps its tunnel when global sharing stops, so its
        // forwards are not checked.
        if (boolValue(profile->lan_share())) continue;
        const std::string id = fieldText(profile->proxy_id());
        // operator[] gives a profile with no stored options an empty TunnelOptions, so it has no
        // forwards to check.
        const TunnelOptions& options = tunnels[id];
        std::vector<std::string> forwards = options.localForwards;
        forwards.insert(forwards.end(), options.remoteForwards.begin(),
                        options.remoteForwards.end());
        for (const auto& text : forwards) {
            std::string problem;
            // A forward is reported only when parseForward accepts it with true but refuses it
            // with false. One that fails both ways, or that passes with false, is skipped.
            if (!parseForward(text, true, problem) || parseForward(text, false, problem)) continue;
            const auto name = names.find(id);
            const std::string shown =
                visibleText(name != names.end() ? name->second : tunnelDestination(*profile));
            throw CliError("sharing is not turned off: the profile '" + shown +
                           "' has the forward '" + visibleText(text) +
                           "', on an address other machines reach; bind it to 127.0.0.1, or "
                           "share that profile alone ('moletrail profile edit " +
                           id + " --share'), first");
        }
    }
}

}  // namespace

namespace {

void settings(const Arguments& given) {
    // Turns a given option into its text and an absent option into nullopt, so each setting below
    // is written only when it was given.
    const auto optional = [&given](const char* name) {
        return given.given(name) ? std::optional<std::string>(given.text(name)) : std::nullopt;
    };
    const std::optional<int> port = given.given("--local-port")
                                        ? std::optional<int>(given.number("--local-port"))
                                        : std::nullopt;
    const auto share = optional("--share");
    const auto notifications = optional("--notifications");
    const auto systemProxy = optional("--system-proxy");
    const auto pacDomains = optional("--pac-domains");
    const std::vector<std::string> atLogin = given.texts("--at-login");
    PreferenceStore& store = standardPreferences();
    // Any given option makes this a change. With none, the command only shows the settings and
    // tells no one.
    const bool changing =
        port || share || notifications || systemProxy || pacDomains || !atLogin.empty();
    if (changing) {
        // Every write happens inside one updateStore. Both steps that can throw (the
        // shared-forward check, then the at-login words) run before the first setObject, so a
        // refusal leaves all of these settings unwritten.
        updateStore([&] {
            // The forward check matters only when sharing is turned off while it is on now.
            if (share && !onOff(*share) && QMProxy::isShareSOCKS()) {
                requireNoSharedForwards();
            }
            if (!atLogin.empty()) storeAtLogin(atLogin);
            if (port) store.setObject("local_port", Value(static_cast<std::int64_t>(*port)));
            if (share) store.setObject("share_socks", Value(onOff(*share)));
            if (notifications) store.setObject("notifications", Value(onOff(*notifications)));
            if (systemProxy) store.setObject("system_proxy", Value(*systemProxy));
            if (pacDomains) {
                Array list;
                for (auto& domain : domainList(*pacDomains)) list.emplace_back(std::move(domain));
                store.setObject("pac_domains", Value(std::move(list)));
            }
        });
    }
    // These values are read after the update, so what is shown includes this call's changes. An
    // absent notifications key shows as on.
    const auto notify = store.objectForKey("notifications");
    const auto proxyChoice = app::storedSystemProxyChoice();
    std::cout << "local-port:    " << QMProxy::getLocalPort() << '\n'
              << "share:         " << (QMProxy::isShareSOCKS() ? "on" : "off") << '\n'
              << "notifications: " << (!notify || boolValue(notify) ? "on" : "off") << '\n'
              << "system-proxy:  " << app::modeName(proxyChoice.mode) << '\n'
              << "pac-domains:   "
              << (proxyChoice.pacDomains.empty() ? "none" : joined(proxyChoice.pacDomains)) << '\n'
              << "at-login:      " << atLoginText() << '\n';
    // A running main application reads them again, as 'profile use'
    // tells it of the profile.
    Problem problem;
    // The main application is told only when something changed. Its absence is not reported. Any
    // other refusal is only a warning, because the settings are already stored.
    if (changing && !app::requestAgent("settings", problem) && !problem.absent) {
        std::cerr << "moletrail: the main application did not take the settings: " << problem.detail
                  << '\n';
    }
    // The desktop proxy is restored here only when the request found no main application to do it.
    if (systemProxy && *systemProxy == "off" && problem.absent) {
        restoreLeftProxySettings();
    }
    // Warns when pac mode ends up with no domains, but only if this call set the proxy mode or the
    // domain list.
    if (proxyChoice.mode == app::SystemProxyMode::kPac && proxyChoice.pacDomains.empty() &&
        (systemProxy || pacDomains)) {
        std::cerr << "moletrail: no domain is listed (--pac-domains): with the system proxy "
                     "at pac, every connection goes directly\n";
    }
    if (share && onOff(*share)) {
        std::cerr << "moletrail: the SOCKS proxy will be shared: anyone on this machine's "
                     "networks can use it, without a password\n";
    }
}

}  // namespace

// The port's numberIn(1024, 65535) and domainListProblem are attached to their options, so the
// values settings receives have already passed those checks.
Command settingsCommand() {
    return command(
        "settings",
        "Show the settings, or set those given (notifications and the system proxy at once, the "
        "port and sharing from the main application's next connection)",
        {option("--local-port", "The local SOCKS port (1024-65535; default 7070)")
             .checked(numberIn(1024, 65535), "PORT"),
         option("--share", "on: offer the SOCKS proxy on every interface, without a password",
                "on|off"),
         option("--notifications", "Desktop notifications of the main application", "on|off"),
         option("--system-proxy",
                "While connected, the desktop's proxy is the tunnel: socks (every connection) or "
                "pac (the --pac-domains only); off (default) leaves it alone",
                "off|socks|pac"),
         option("--pac-domains",
                "The domains that go through the tunnel with --system-proxy pac, with every name "
                "below them (a.example,b.example; \"\" for none)")
             .checked(domainListProblem, "DOMAINS"),
         values("--at-login",
                "The profiles the main application brings up when it starts (at login); "
                "in-use (the default): the profile in use at the time",
                "<profile>")},
        settings);
}

}  // namespace moletrail::cli
