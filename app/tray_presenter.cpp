/*
 * Builds the tray item's view from a tunnel status, and turns a clicked entry's key back into a
 * command. trayView picks the icon and status through lookOf, joins the tooltip lines, and lays
 * the menu out as the status lines, the connection controls, one choice per stored profile, the
 * profile window's entries and Quit, with separators between the groups. The keys put into the
 * menu, fixed words or "profile:" followed by an id, are the ones trayChoice reads, so a key added
 * on one side needs the other; the status lines carry an empty key, which trayChoice answers with
 * none.
 */
#include "app/tray_presenter.h"

#include <sstream>

#include "app/control_protocol.h"
#include "app/status_text.h"
#include "platform/model/utf8.h"

namespace moletrail::app {

namespace {

// Prefix of a profile choice's key; the profile's id follows it.
constexpr std::string_view kProfileKey = "profile:";

using Entry = TrayItem::Entry;

// The icons are ours, installed in the hicolor theme (which every theme
// falls back to), so a theme may draw its own under the same names.
struct Look {
    const char* iconName;
    const char* status;
};
Look lookOf(const TunnelStatus& status) {
    switch (status.state) {
        case TunnelState::kConnected:
            return {"moletrail-connected", "Active"};
        case TunnelState::kConnecting:
            // A dialog asks the person: the panel may draw attention to it.
            return {"moletrail-connecting",
                    status.waitingFor.empty() ? "Active" : "NeedsAttention"};
        case TunnelState::kWaiting:
            return {"moletrail-waiting", "Active"};
        case TunnelState::kFailed:
            return {"moletrail-failed", "NeedsAttention"};
        case TunnelState::kStopped:
            break;
    }
    // Stopped stays shown ("Passive" may hide it): Connect is in its menu.
    return {"moletrail-stopped", "Active"};
}

// With no stored profile found, or an unnamed one, only the destination is shown; otherwise "name
// (destination)".
std::string profileText(const StoredProfile* profile, const TunnelStatus& status) {
    if (!profile || profile->name.empty()) return visibleText(status.destination);
    return visibleText(profile->name) + " (" + visibleText(status.destination) + ")";
}

// The status text's lines, without the indentation that lines them up in a
// terminal.
std::vector<std::string> statusLines(const TunnelStatus& status,
                                     const std::vector<StoredProfile>& profiles) {
    // An id that matches no stored profile gives an empty name to statusText.
    const std::string text = statusText(statusJson(status, 0), [&](const std::string& id) {
        for (const auto& profile : profiles) {
            if (profile.id == id) return profile.name;
        }
        return std::string();
    });
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Each line's words are rejoined with single spaces, which drops the alignment: "  Port:
    // 1080" becomes "Port: 1080". Blank lines are left out.
    for (std::string line; std::getline(in, line);) {
        std::string words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words += (words.empty() ? "" : " ") + word;
        if (!words.empty()) lines.push_back(std::move(words));
    }
    return lines;
}

// " (connected, 127.0.0.1:PORT)" or " (waiting)" after the name of a
// profile other than the one in use whose tunnel is not stopped.
std::string otherTunnelText(const std::string& id, const std::string& inUseId,
                            const std::vector<TunnelStatus>& tunnels) {
    // The profile in use gets no suffix even while its tunnel runs, since the icon and status
    // lines show it. Only the first tunnel of that id that is not stopped counts; a connected one
    // without a port shows only its state's name.
    if (id == inUseId) return "";
    for (const auto& tunnel : tunnels) {
        if (tunnel.profileId != id || tunnel.state == TunnelState::kStopped) continue;
        std::string text = std::string(" (") + stateName(tunnel.state);
        if (tunnel.state == TunnelState::kConnected && tunnel.port > 0) {
            text += ", 127.0.0.1:" + std::to_string(tunnel.port);
        }
        return text + ")";
    }
    return "";
}

}  // namespace

TrayItem::View trayView(const TunnelStatus& status, const std::vector<StoredProfile>& profiles,
                        const std::string& inUseId, bool profileWindow,
                        const std::vector<TunnelStatus>& tunnels) {
    TrayItem::View view;
    const Look look = lookOf(status);
    view.iconName = look.iconName;
    view.status = look.status;
    view.title = std::string("Moletrail: ") + stateName(status.state);

    // Stays null when the status names no stored profile; with duplicate ids the last match is
    // used.
    const StoredProfile* current = nullptr;
    for (const auto& profile : profiles) {
        if (profile.id == status.profileId) current = &profile;
    }
    std::vector<std::string> tip;
    if (!status.profileId.empty()) tip.push_back("Profile: " + profileText(current, status));
    // The port is 0 when the tunnel offers no SOCKS, so no address line appears then.
    if (status.state != TunnelState::kStopped && status.port > 0) {
        tip.push_back("SOCKS proxy: 127.0.0.1:" + std::to_string(status.port));
    }
    if (!status.waitingFor.empty()) {
        tip.push_back("Waiting for your " + status.waitingFor + " in the dialog");
    }
    // A message takes the place of the reason code: the code shows only when there is no message.
    if (!status.message.empty()) {
        tip.push_back(visibleText(status.message));
    } else if (status.reason != Reason::kNone) {
        tip.push_back(reasonCode(status.reason));
    }
    // Lines are joined with newlines, none after the last; with no lines the tooltip stays empty.
    for (std::size_t i = 0; i < tip.size(); ++i) view.tooltip += (i ? "\n" : "") + tip[i];

    for (std::string& line : statusLines(status, profiles)) {
        view.menu.push_back(Entry{Entry::Kind::kAction, "", std::move(line), false, false});
    }
    const bool stopped = status.state == TunnelState::kStopped;
    // Connect is enabled only while waiting, failed or stopped; Disconnect and Reconnect in every
    // state but stopped.
    const bool trying =
        status.state == TunnelState::kConnected || status.state == TunnelState::kConnecting;
    view.menu.push_back(Entry{Entry::Kind::kSeparator, "", "", true, false});
    view.menu.push_back(Entry{Entry::Kind::kAction, "connect", "Connect", !trying, false});
    view.menu.push_back(Entry{Entry::Kind::kAction, "disconnect", "Disconnect", !stopped, false});
    view.menu.push_back(Entry{Entry::Kind::kAction, "reconnect", "Reconnect", !stopped, false});
    if (!profiles.empty()) {
        view.menu.push_back(Entry{Entry::Kind::kSeparator, "", "", true, false});
        for (const auto& profile : profiles) {
            // An unnamed profile is labelled by its destination; another profile with a tunnel
            // that is not stopped gains its state after the label.
            std::string label =
                profile.name.empty() ? visibleText(profile.destination) : visibleText(profile.name);
            label += otherTunnelText(profile.id, inUseId, tunnels);
            // The entry for the profile in use is the one marked chosen.
            view.menu.push_back(Entry{Entry::Kind::kChoice, std::string(kProfileKey) + profile.id,
                                      label, true, profile.id == inUseId});
        }
    }
    view.menu.push_back(Entry{Entry::Kind::kSeparator, "", "", true, false});
    if (profileWindow) {
        // The window's program keeps the address on the clipboard: the
        // agent itself holds no display connection.
        view.menu.push_back(
            Entry{Entry::Kind::kAction, "copy", "Copy proxy address", status.port > 0, false});
        view.menu.push_back(Entry{Entry::Kind::kAction, "profiles", "Profiles…", true, false});
    }
    view.menu.push_back(Entry{Entry::Kind::kAction, "quit", "Quit", true, false});
    return view;
}

// Keys are matched exactly. "profile:" alone is refused, as it would give an empty id; any longer
// key with that prefix is taken as an id without checking it against the stored profiles, so
// "profile:abc" gives kUseProfile with "abc".
std::optional<TrayChoice> trayChoice(const std::string& key) {
    using Command = TrayChoice::Command;
    if (key == "connect") return TrayChoice{Command::kConnect, ""};
    if (key == "disconnect") return TrayChoice{Command::kDisconnect, ""};
    if (key == "reconnect") return TrayChoice{Command::kReconnect, ""};
    if (key == "profiles") return TrayChoice{Command::kOpenProfiles, ""};
    if (key == "copy") return TrayChoice{Command::kCopyAddress, ""};
    if (key == "quit") return TrayChoice{Command::kQuit, ""};
    if (key.size() > kProfileKey.size() && key.starts_with(kProfileKey)) {
        return TrayChoice{Command::kUseProfile, key.substr(kProfileKey.size())};
    }
    return std::nullopt;
}

}  // namespace moletrail::app
