// The main application's running part: its tunnels (one per profile that
// is up, and always one for the profile in use), the control socket, the
// watchers of network and sleep, the desktop's notifications and the tray
// item, all on one event loop (GLib's main context) on one thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control_protocol.h"
#include "app/control_server.h"
#include "app/notices.h"
#include "app/system_proxy_keeper.h"
#include "app/tunnel.h"
#include "app/tunnel_rules.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/tray_item.h"
#include "platform/system/event_loop.h"
#include "platform/system/local_socket.h"
#include "platform/system/network_watch.h"
#include "platform/system/worker.h"

namespace moletrail::app {

class Agent final : private ControlTarget {
  public:
    // `startWith`: the profiles (ids) to bring up at start; none: those of
    // the setting for the start (default: the profile in use).
    Agent(LocalListener listener, std::vector<std::string> startWith = {});
    ~Agent() override;
    // Connects and runs until told to quit (a quit request, SIGTERM,
    // SIGINT); the program's exit status.
    int run();

  private:
    // ControlTarget
    const TunnelStatus& status() const override;
    std::vector<TunnelStatus> tunnels() const override;
    std::optional<std::string> up(const std::vector<std::string>& profiles) override;
    std::optional<std::string> down(const std::vector<std::string>& profiles) override;
    std::optional<std::string> reconnect(const std::vector<std::string>& profiles) override;
    void quit() override;
    void useActivatedProfile() override;
    void wake() override;
    void settingsChanged() override;
    void secretChanged() override;

    // A profile's tunnel, its own notices, and what it was named for people.
    struct Kept {
        std::unique_ptr<Tunnel> tunnel;
        NoticeCoalescer notices;
        EventLoop::Handle noticeTimer;
        bool removed = false;  // its profile is no longer stored
        // The profile in use to start once this tunnel's ssh is gone.
        std::optional<std::string> startAfter;
    };
    Kept& keep(const std::string& id);
    Tunnel& inUse() { return *keep(inUseId_).tunnel; }
    // What the rules for several tunnels know of the profiles `ids` (kept
    // or not), from one reading of the stored profiles; and of each kept.
    std::vector<TunnelEntry> entriesOf(const std::vector<std::string>& ids) const;
    std::vector<TunnelEntry> entries() const;
    // Why the profiles cannot all be up with the ones that are (see
    // startProblem in tunnel_rules.h); "" when they can.
    std::optional<std::string> startProblem(const std::vector<std::string>& ids) const;
    std::string label(const std::string& id) const;
    void startInUse();
    void endTunnel(const std::string& id, std::optional<std::string> startAfter);
    void forgetRemoved();

    void lookForDialog();
    void stateChanged(const std::string& id, const TunnelStatus& status);
    void showNotice(const std::string& id, const std::optional<Notice>& notice);
    void lookForResume();
    void worldChanged(const std::string& why);
    void showTray();
    void menuOpening();
    void trayChosen(const std::string& key);

    // Declared first: it outlives everything that registers with it.
    EventLoop loop_;
    // By profile id; "" while no profile is in use (it tells why).
    std::map<std::string, Kept> tunnels_;
    std::string inUseId_;
    mutable TunnelStatus shownStatus_;  // the last status() given
    std::vector<std::string> startWith_;
    EventLoop::Handle sweep_;
    ControlServer control_;

    NetworkWatch network_;
    EventLoop::Handle networkWatch_;
    EventLoop::Handle networkSettle_;
    SuspendClock suspendClock_;
    EventLoop::Handle suspendLook_;
    EventLoop::Handle dialogLook_;
    // The look at the display runs beside the loop (a silent display holds
    // it up to a bound); declared after what its result touches.
    Worker displayLook_;
    bool lookingForDialog_ = false;
    std::unique_ptr<DesktopServices> desktop_;
    std::unique_ptr<TrayItem> tray_;
    EventLoop::Clock::time_point trayShown_{};
    bool notificationsOn_ = true;
    SystemProxyKeeper systemProxy_;
    EventLoop::Handle signals_[3];
};

}  // namespace moletrail::app
