#include "app/agent.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>

#include "handover/text_encodings.h"
#include "platform/model/preference_store.h"
#include "platform/system/log.h"
#include "platform/system/network.h"
#include "profiles/qm_proxy.h"
#include "profiles/ssh_outcome.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::app {

namespace {

// ssh's port is looked at often in the first seconds of an attempt, when it
// usually opens, and less often while a dialog may wait for the user.
constexpr Duration kPortPollFast{50};
constexpr Duration kPortPollSlow{250};
constexpr Duration kFastPortPolls{3000};
constexpr Duration kNetworkSettle{100};
constexpr Duration kSuspendLook{5000};

double randomFraction() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Whether desktop notifications are wanted ("notifications", default on).
bool notificationsWanted() {
    const auto stored = standardPreferences().objectForKey("notifications");
    return !stored || boolValue(stored);
}

}  // namespace

Agent::Agent(LocalListener listener)
    : listener_(std::move(listener)),
      supervisor_(
          *this, [] { return WallClock::now(); }, randomFraction) {}

Agent::~Agent() {
    stopTunnel();
}

int Agent::run() {
    loop_.onChildEnded([this] { onChildEnded(); });
    loop_.onTermination([this] { quit(); });
    loop_.onHangup([this] { useActivatedProfile(); });
    loop_.watch(listener_.fd(), [this] { acceptClient(); });
    if (network_.fd() >= 0) {
        loop_.watch(network_.fd(), [this] {
            if (network_.networkCameUp()) worldChanged("the network changed");
        });
    } else {
        logLine("Network changes cannot be watched; reconnecting on the retry timer only");
    }
    desktop_ = DesktopServices::connect();
    notificationsOn_ = notificationsWanted();
    if (desktop_ && desktop_->watchesSleep()) {
        loop_.watch(desktop_->resumeFd(), [this] {
            desktop_->takeResume();
            worldChanged("the machine woke up");
        });
    }
    // Also without a login manager: the clocks tell a resume apart.
    loop_.after(kSuspendLook, [this] { lookForResume(); });

    supervisor_.up();
    loop_.run();
    stopTunnel();
    logLine("Stopped");
    return 0;
}

void Agent::lookForResume() {
    if (suspendClock_.resumedSinceLastLook()) worldChanged("the machine woke up");
    loop_.after(kSuspendLook, [this] { lookForResume(); });
}

void Agent::worldChanged(const std::string& why) {
    // Address and route changes come in bursts: act once, when it settles.
    if (networkSettle_) return;
    networkSettle_ = loop_.after(kNetworkSettle, [this, why] {
        networkSettle_.reset();
        logLine(why + "; checking the connection");
        supervisor_.worldChanged();
    });
}

void Agent::wake() {
    logLine("Asked to check the connection, as after a network change or a resume");
    supervisor_.worldChanged();
}

void Agent::quit() {
    logLine("Quitting");
    loop_.quit();
}

void Agent::useActivatedProfile() {
    const auto profile = QMProxy::getActivatedServer();
    supervisor_.profileChanged(profile ? fieldText(profile->proxy_id()) : "");
}

StartOutcome Agent::startTunnel() {
    StartOutcome outcome;
    const auto profile = QMProxy::getActivatedServer();
    if (!profile) {
        outcome.reason = "no-profile";
        outcome.message = standardPreferences().load()
                              ? "no profile is stored; add one with 'moletrail profile add'"
                              : "the preference file " + standardPreferences().path() +
                                    " is damaged; move it away or fix it";
        return outcome;
    }
    TunnelSettings settings = storedTunnelSettings(*profile);
    outcome.profileId = fieldText(profile->proxy_id());
    outcome.destination = tunnelDestination(*profile);
    outcome.port = settings.port;
    outcome.share = settings.share;
    if (const auto problem = portProblem(settings.port, settings.share)) {
        outcome.reason = "port-in-use";
        outcome.message = *problem;
        outcome.retry = true;
        return outcome;
    }
    settings.logPath = logPath_ = logFilePath("agent-ssh.log");
    auto command = tunnelCommand(*profile, settings);
    if (!command.child) {
        outcome.reason = "profile-invalid";
        outcome.message = command.problem;
        return outcome;
    }
    // What ssh says outside its log ("closed by remote host") joins the
    // log; the agent's own output keeps to one line per change of state.
    command.child->outputFile = logPath_;
    ssh_ = startChild(*command.child);
    if (!ssh_) {
        outcome.reason = "ssh-missing";
        outcome.message = std::string("cannot start ssh: ") + std::strerror(errno);
        return outcome;
    }
    sshPort_ = profile->ssh_port() ? static_cast<int>(integerValue(profile->ssh_port())) : 22;
    if (settings.share) {
        logLine(
            "The SOCKS proxy is shared: anyone on this machine's networks can use it, "
            "without a password");
    }
    sshStarted_ = EventLoop::Clock::now();
    portTimer_ = loop_.after(kPortPollFast, [this] { pollPort(); });
    outcome.started = true;
    return outcome;
}

void Agent::pollPort() {
    portTimer_.reset();
    if (!ssh_) return;
    if (localPortAccepts(supervisor_.status().port)) {
        supervisor_.portOpened();
    } else {
        const bool early = EventLoop::Clock::now() - sshStarted_ < kFastPortPolls;
        portTimer_ = loop_.after(early ? kPortPollFast : kPortPollSlow, [this] { pollPort(); });
    }
}

void Agent::stopTunnel() {
    if (portTimer_) loop_.cancel(*portTimer_);
    portTimer_.reset();
    finishProbe(false, "");
    if (!ssh_) return;
    endChild(ssh_->pid);
    ssh_.reset();
}

void Agent::onChildEnded() {
    if (!ssh_) return;
    const auto code = exitStatusIfEnded(ssh_->pid);
    if (!code) return;
    ssh_.reset();
    if (portTimer_) loop_.cancel(*portTimer_);
    portTimer_.reset();
    finishProbe(false, "");
    SshFailure failure = classifySshLog(readSshLog(logPath_));
    supervisor_.sshEnded(failure);
}

void Agent::checkTunnel(Duration timeout) {
    finishProbe(false, "");
    probe_ = SocksProbe::start(supervisor_.status().port, "127.0.0.1", sshPort_);
    if (!probe_) {
        supervisor_.tunnelChecked(false, "no socket for the check");
        return;
    }
    loop_.watch(
        probe_->fd(), [this] { advanceProbe(); }, true);
    probeTimer_ = loop_.after(timeout, [this, timeout] {
        probeTimer_.reset();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        finishProbe(false, "no answer through it within " + std::to_string(seconds) + " s");
    });
}

void Agent::advanceProbe() {
    const bool wasWriting = probe_->wantsWrite();
    const auto result = probe_->advance();
    if (result == SocksProbe::Result::kPending) {
        if (wasWriting && !probe_->wantsWrite()) {
            loop_.watch(probe_->fd(), [this] { advanceProbe(); });
        }
        return;
    }
    finishProbe(result == SocksProbe::Result::kPassed, probe_->problem());
}

// Ends a running check; `problem` empty means it was abandoned (the tunnel
// is being stopped) and nobody is told.
void Agent::finishProbe(bool passed, const std::string& problem) {
    if (probeTimer_) loop_.cancel(*probeTimer_);
    probeTimer_.reset();
    if (!probe_) return;
    loop_.unwatch(probe_->fd());
    probe_.reset();
    if (passed || !problem.empty()) supervisor_.tunnelChecked(passed, problem);
}

void Agent::scheduleRetry(Duration delay) {
    cancelRetry();
    retryTimer_ = loop_.after(delay, [this] {
        retryTimer_.reset();
        supervisor_.retryDue();
    });
}

void Agent::cancelRetry() {
    if (retryTimer_) loop_.cancel(*retryTimer_);
    retryTimer_.reset();
}

void Agent::stateChanged(const TunnelStatus& status) {
    std::string line = std::string("State: ") + stateName(status.state);
    if (status.state == TunnelState::kConnecting) line += " to " + status.destination;
    if (!status.reason.empty()) line += " (" + status.reason + ")";
    if (!status.message.empty()) line += ": " + status.message;
    if (status.state == TunnelState::kConnected) {
        line += "; SOCKS proxy on 127.0.0.1:" + std::to_string(status.port) + " through " +
                status.destination;
        if (!recordHostKeyFingerprint(status.profileId, readSshLog(logPath_))) {
            logLine(
                "The host key's fingerprint was not recorded: the preference file cannot be "
                "written");
        }
    } else if (status.nextRetry) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*status.nextRetry -
                                                                                WallClock::now());
        line += "; next attempt in " + std::to_string((wait.count() + 500) / 1000) + " s";
    }
    logLine(line);
    if (!desktop_ || !desktop_->notifies() || !notificationsOn_) return;
    showNotice(notices_.changed(status, WallClock::now()));
    if (noticeTimer_) loop_.cancel(*noticeTimer_);
    noticeTimer_.reset();
    if (const auto due = notices_.nextDue()) {
        noticeTimer_ =
            loop_.after(std::chrono::duration_cast<Duration>(*due - WallClock::now()), [this] {
                noticeTimer_.reset();
                showNotice(notices_.due(WallClock::now()));
            });
    }
}

void Agent::showNotice(const std::optional<Notice>& notice) {
    if (notice) desktop_->notify(notice->summary, notice->body);
}

void Agent::acceptClient() {
    for (int fd; (fd = listener_.acceptSameUser()) >= 0;) {
        clients_[fd] = std::make_unique<LineChannel>(fd);
        loop_.watch(fd, [this, fd] { serveClient(fd); });
    }
}

void Agent::serveClient(int fd) {
    auto& channel = *clients_.at(fd);
    bool closed = false;
    for (const auto& line : channel.readLines(closed)) {
        if (!channel.writeLine(answerRequest(line, *this, ::getpid()))) closed = true;
        if (closed) break;
    }
    if (closed) {
        loop_.unwatch(fd);
        clients_.erase(fd);
    }
}

}  // namespace moletrail::app
