// One SSH tunnel on the program's event loop, with the Supervisor deciding
// and this doing: it starts the attempt's ssh (ssh -N -D, an SshChild) once
// its login can be answered (login_secrets.h), follows the login
// (LoginTracker), waits for ssh's listeners, checks the tunnel through them,
// watches the link, keeps the retry timer and records the server's host key.
// The main application keeps its tunnels so; `moletrail connect` runs one in
// the foreground with retries off, so both mean the same by "connected".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/login_channel.h"
#include "app/login_secrets.h"
#include "app/login_tracker.h"
#include "app/ssh_child.h"
#include "app/supervisor.h"
#include "platform/system/dead_link.h"
#include "platform/system/event_loop.h"
#include "platform/system/listener_owner.h"
#include "platform/system/socks_probe.h"
#include "platform/system/worker.h"
#include "profiles/forward_channels.h"
#include "profiles/qm_proxy.h"
#include "profiles/ssh_outcome.h"
#include "profiles/ssh_tunnel.h"
#include "profiles/tunnel_options.h"

namespace moletrail::app {

class Tunnel final : private TunnelDriver {
  public:
    // The profile an attempt connects, looked up at each attempt; none, with
    // a reason and a sentence, when there is none to connect.
    struct Target {
        std::unique_ptr<QMProxy> profile;
        Reason reason = Reason::kNone;
        std::string message;
    };
    struct Options {
        std::function<Target()> profile;
        std::optional<int> port;  // instead of the stored local port
        std::string logName;      // ssh's log, under the state directory
        bool retries = true;
        // A terminal can ask for a secret too (a foreground connect); the
        // question whether to remember an answer typed there comes once the
        // server accepted it, and this asks it.
        bool terminal = false;
        std::function<bool(SecretKind)> confirmRemember;
    };
    using Changed = std::function<void(const TunnelStatus&)>;

    Tunnel(EventLoop& loop, Options options, Changed changed);
    ~Tunnel() override;
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    const TunnelStatus& status() const { return supervisor_.status(); }
    const std::string& logPath() const { return ssh_.logPath(); }
    void up() { supervisor_.up(); }
    void down();
    // At once; requests in the second after it (a pile of clicks on
    // Reconnect) make one more reconnect at its end, however many they are.
    void reconnect();
    // The profile in use is `id` now, or was edited: a running tunnel of
    // another profile, or of this one with other settings, connects anew.
    void profileChanged(const std::string& id);
    // Runs `then` once no ssh of this tunnel runs any more: at once, or when
    // the one that is ending is gone (and its port is free).
    void whenEnded(std::function<void()> then);
    bool sshRunning() const;
    // After a network change or a resume.
    void worldChanged() { supervisor_.worldChanged(); }
    // An address, route or link went: a connection whose way went with it
    // is ended now.
    void wayMayBeLost();
    // A secret was stored, or a display came: see Supervisor.
    void secretChanged() { supervisor_.secretChanged(); }
    void dialogAvailable() { supervisor_.dialogAvailable(); }

  private:
    // TunnelDriver
    StartOutcome startTunnel() override;
    void stopTunnel() override;
    void checkTunnel(Duration timeout) override;
    void scheduleRetry(Duration delay) override;
    void cancelRetry() override;
    void stateChanged(const TunnelStatus& status) override;

    void launchWhenAnswerable(const LoginNeeds& needs, TunnelSettings settings);
    void launch(const ChildOptions& command);
    void watchSsh();
    void sshLine(std::string_view line);
    void sshEnded();
    void lookAtPort();
    void lookAtConnect();
    void watchLink();
    void lookAtLink();
    void noteRefusedForward(std::string_view line);
    void advanceProbe();
    void finishProbe(bool passed, std::string problem);
    void rememberTyped(const LoginTracker::Typed& typed);
    // The ports our ssh must hold (the SOCKS port, each local forward's),
    // and who holds them; `port` names one another program holds.
    ListenerOwner portsOwner(int& port) const;
    // Whether ssh's log says it logged in and the server took every remote
    // forward: a tunnel without SOCKS is up once ssh holds its ports and
    // this holds, as no SOCKS check can prove it.
    bool forwardsUp() const;
    void addRefused(const std::string& digest);
    SshFailure remoteForwardFailure(std::string_view log) const;

    EventLoop& loop_;
    Options options_;
    Changed changed_;
    Supervisor supervisor_;

    // The profile of the current attempt, and what its login told.
    std::unique_ptr<QMProxy> profile_;
    std::unique_ptr<LoginChannel> login_;
    LoginTracker loginTracker_;
    // The attempt's tunnel options, and its jump host as a profile.
    TunnelOptions tunnelOptions_;
    std::unique_ptr<QMProxy> jumpProfile_;

    SshChild ssh_;
    ForwardChannels forwardChannels_;
    EventLoop::Clock::time_point sshStarted_{};
    EventLoop::Handle portTimer_;
    bool otherListenerSeen_ = false;  // at the last look at the ports
    std::unique_ptr<SocksProbe> probe_;
    // The server's answer to the check's channel, from ssh's log.
    std::optional<ChannelRefusal> probeAnswer_;
    // The tunnel options whose remote forwards the server took last.
    std::optional<TunnelOptions> servedOptions_;
    EventLoop::Handle probeWatch_;
    EventLoop::Handle probeTimer_;
    EventLoop::Handle retryTimer_;
    EventLoop::Handle reconnectQuiet_;
    // The connected ssh's connections, looked at for loss; loss seen keeps
    // the longer bound until then, through reconnects.
    std::unique_ptr<LinkWatch> linkWatch_;
    EventLoop::Handle linkLook_;
    EventLoop::Handle connectLook_;  // while the attempt connects
    EventLoop::Clock::time_point lossyUntil_{};
    bool reconnectAsked_ = false;  // while quiet
    // The display look and the keychain's calls; last, so that it goes
    // first and no result of it comes to a tunnel that is going.
    Worker worker_;
};

}  // namespace moletrail::app
