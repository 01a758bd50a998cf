// The main application's running part: its tunnel, the control socket, the
// watchers of network and sleep, the desktop's notifications and the tray
// item, all on
// one event loop (GLib's main context) on one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/control_protocol.h"
#include "app/control_server.h"
#include "app/notices.h"
#include "app/system_proxy_keeper.h"
#include "app/tunnel.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/tray_item.h"
#include "platform/system/event_loop.h"
#include "platform/system/local_socket.h"
#include "platform/system/network_watch.h"

namespace moletrail::app {

class Agent final : private ControlTarget {
  public:
    explicit Agent(LocalListener listener);
    ~Agent() override;
    // Connects and runs until told to quit (a quit request, SIGTERM,
    // SIGINT); the program's exit status.
    int run();

  private:
    // ControlTarget
    const TunnelStatus& status() const override { return tunnel_.status(); }
    void up() override { tunnel_.up(); }
    void down() override { tunnel_.down(); }
    void reconnect() override { tunnel_.reconnect(); }
    void quit() override;
    void useActivatedProfile() override;
    void wake() override;
    void settingsChanged() override;
    void secretChanged() override { tunnel_.secretChanged(); }

    void lookForDialog();
    void stateChanged(const TunnelStatus& status);
    void showNotice(const std::optional<Notice>& notice);
    void lookForResume();
    void worldChanged(const std::string& why);
    void showTray();
    void trayChosen(const std::string& key);

    // Declared first: it outlives everything that registers with it.
    EventLoop loop_;
    Tunnel tunnel_;
    ControlServer control_;

    NetworkWatch network_;
    EventLoop::Handle networkWatch_;
    EventLoop::Handle networkSettle_;
    SuspendClock suspendClock_;
    EventLoop::Handle suspendLook_;
    EventLoop::Handle dialogLook_;
    std::unique_ptr<DesktopServices> desktop_;
    std::unique_ptr<TrayItem> tray_;
    bool notificationsOn_ = true;
    NoticeCoalescer notices_;
    EventLoop::Handle noticeTimer_;
    SystemProxyKeeper systemProxy_;
    EventLoop::Handle signals_[3];
};

}  // namespace moletrail::app
