// The main application's running part: the event loop that joins the
// supervisor to ssh, the tunnel check, the control socket, the watchers of
// network and sleep, and the desktop's notifications.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/control_protocol.h"
#include "app/notices.h"
#include "app/supervisor.h"
#include "platform/desktop/desktop_services.h"
#include "platform/system/event_loop.h"
#include "platform/system/local_socket.h"
#include "platform/system/network_watch.h"
#include "platform/system/process.h"
#include "platform/system/socks_probe.h"

namespace moletrail::app {

class Agent final : private TunnelDriver, private ControlTarget {
  public:
    explicit Agent(LocalListener listener);
    ~Agent() override;
    // Connects and runs until told to quit (a quit request, SIGTERM, SIGINT).
    int run();

  private:
    // TunnelDriver
    StartOutcome startTunnel() override;
    void stopTunnel() override;
    void checkTunnel(Duration timeout) override;
    void scheduleRetry(Duration delay) override;
    void cancelRetry() override;
    void stateChanged(const TunnelStatus& status) override;
    // ControlTarget
    const TunnelStatus& status() const override { return supervisor_.status(); }
    void up() override { supervisor_.up(); }
    void down() override { supervisor_.down(); }
    void reconnect() override { supervisor_.reconnect(); }
    void quit() override;
    void useActivatedProfile() override;
    void wake() override;

    void onChildEnded();
    void pollPort();
    void advanceProbe();
    void finishProbe(bool passed, const std::string& problem);
    void acceptClient();
    void serveClient(int fd);
    void showNotice(const std::optional<Notice>& notice);
    void lookForResume();
    void worldChanged(const std::string& why);

    EventLoop loop_;
    LocalListener listener_;
    Supervisor supervisor_;

    std::optional<Child> ssh_;
    std::string logPath_;
    int sshPort_ = 22;
    EventLoop::Clock::time_point sshStarted_{};
    std::optional<EventLoop::TimerId> portTimer_;
    std::unique_ptr<SocksProbe> probe_;
    std::optional<EventLoop::TimerId> probeTimer_;
    std::optional<EventLoop::TimerId> retryTimer_;

    NetworkWatch network_;
    std::optional<EventLoop::TimerId> networkSettle_;
    SuspendClock suspendClock_;
    std::unique_ptr<DesktopServices> desktop_;
    bool notificationsOn_ = true;
    NoticeCoalescer notices_;
    std::optional<EventLoop::TimerId> noticeTimer_;

    std::map<int, std::unique_ptr<LineChannel>> clients_;
};

}  // namespace moletrail::app
