// moletrail settings: the stored settings that are not part of a profile
// (the local SOCKS port, sharing it, desktop notifications), shown or set.
#include <iostream>
#include <optional>

#include "cli/agent_control.h"
#include "cli/commands.h"
#include "cli/stored_lists.h"
#include "platform/model/preference_store.h"
#include "profiles/qm_proxy.h"

namespace moletrail::cli {

namespace {

bool onOff(const std::string& word) {
    return word == "on";
}

}  // namespace

void addSettingsCommand(CLI::App& app) {
    static std::optional<int> port;
    static std::optional<std::string> share;
    static std::optional<std::string> notifications;
    auto* command = app.add_subcommand(
        "settings",
        "Show the settings, or set those given (notifications at once, the port and sharing "
        "from the main application's next connection)");
    command->add_option("--local-port", port, "The local SOCKS port (1024-65535; default 7070)")
        ->check(CLI::Range(1024, 65535));
    command
        ->add_option("--share", share,
                     "on: offer the SOCKS proxy on every interface, without a password")
        ->check(CLI::IsMember({"on", "off"}));
    command
        ->add_option("--notifications", notifications,
                     "Desktop notifications of the main application")
        ->check(CLI::IsMember({"on", "off"}));
    command->callback([] {
        PreferenceStore& store = standardPreferences();
        if (port || share || notifications) {
            updateStore([&] {
                if (port) store.setObject("local_port", Value(static_cast<std::int64_t>(*port)));
                if (share) store.setObject("share_socks", Value(onOff(*share)));
                if (notifications) store.setObject("notifications", Value(onOff(*notifications)));
            });
        }
        const auto notify = store.objectForKey("notifications");
        std::cout << "local-port:    " << QMProxy::getLocalPort() << '\n'
                  << "share:         " << (QMProxy::isShareSOCKS() ? "on" : "off") << '\n'
                  << "notifications: " << (!notify || boolValue(notify) ? "on" : "off") << '\n';
        // A running main application reads them again, as 'profile use'
        // tells it of the profile.
        std::string problem;
        if ((port || share || notifications) && !requestAgent("settings", problem) &&
            problem != "absent") {
            std::cerr << "moletrail: the main application did not take the settings: " << problem
                      << '\n';
        }
        if (share && onOff(*share)) {
            std::cerr << "moletrail: the SOCKS proxy will be shared: anyone on this machine's "
                         "networks can use it, without a password\n";
        }
    });
}

}  // namespace moletrail::cli
