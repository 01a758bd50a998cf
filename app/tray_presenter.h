// What the tray item shows of the agent: an icon and status by the tunnel's
// state, a tooltip with the profile, the SOCKS address and the reason, and
// a menu with the state in words (as 'moletrail status' says it), the
// controls, the stored profiles to switch to, the profile window (when
// `profileWindow`, the window's program is there), and Quit. A click comes back
// as an entry's key, which trayChoice() reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/profile_choice.h"
#include "app/supervisor.h"
#include "platform/desktop/tray_item.h"

namespace moletrail::app {

// `status` is the tunnel of the profile in use; `tunnels`, every tunnel:
// another profile's entry shows its tunnel's state while it is not stopped.
TrayItem::View trayView(const TunnelStatus& status, const std::vector<StoredProfile>& profiles,
                        const std::string& inUseId, bool profileWindow,
                        const std::vector<TunnelStatus>& tunnels = {});

// What a menu entry asks the agent for; the same as the control requests
// up, down, reconnect and quit, and as 'moletrail profile use' and
// 'moletrail profiles'.
struct TrayChoice {
    enum class Command {
        kConnect,
        kDisconnect,
        kReconnect,
        kUseProfile,
        kOpenProfiles,
        kCopyAddress,
        kQuit
    };
    Command command;
    std::string profileId;  // kUseProfile
};
std::optional<TrayChoice> trayChoice(const std::string& key);

}  // namespace moletrail::app
