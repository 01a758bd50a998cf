#include "app/tunnel.h"

#include <cerrno>
#include <cstring>
#include <random>

#include "handover/text_encodings.h"
#include "platform/system/files.h"
#include "platform/system/listener_owner.h"
#include "platform/system/log.h"
#include "profiles/ssh_outcome.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::app {

namespace {

// ssh's port is looked at often in the first seconds of an attempt, when it
// usually opens, and less often while a dialog may wait for the user.
constexpr Duration kPortPollFast{50};
constexpr Duration kPortPollSlow{250};
constexpr Duration kFastPortPolls{3000};
// How often the log's size is looked at while ssh runs.
constexpr Duration kLogTrimEvery{30000};

double randomFraction() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

Tunnel::Tunnel(EventLoop& loop, Options options, Changed changed)
    : loop_(loop),
      options_(std::move(options)),
      changed_(std::move(changed)),
      supervisor_(
          *this, [] { return WallClock::now(); }, randomFraction, options_.retries),
      logPath_(logFilePath(options_.logName)) {}

Tunnel::~Tunnel() {
    stopTunnel();
}

StartOutcome Tunnel::startTunnel() {
    StartOutcome outcome;
    Target target = options_.profile();
    if (!target.profile) {
        outcome.reason = target.reason;
        outcome.message = target.message;
        return outcome;
    }
    const QMProxy& profile = *target.profile;
    TunnelSettings settings = storedTunnelSettings(profile);
    if (options_.port) settings.port = *options_.port;
    outcome.profileId = fieldText(profile.proxy_id());
    outcome.destination = tunnelDestination(profile);
    outcome.port = settings.port;
    outcome.share = settings.share;
    sshPort_ = profile.ssh_port() ? static_cast<int>(integerValue(profile.ssh_port())) : 22;
    settings.logPath = logPath_;
    auto command = tunnelCommand(profile, settings);
    if (!command.child) {
        outcome.reason = "profile-invalid";
        outcome.message = command.problem;
        return outcome;
    }
    // What ssh says outside its log ("closed by remote host") joins the log.
    command.child->outputFile = logPath_;
    if (endingSsh_ && endingSsh_->running()) {
        startWhenEnded_ = [this, child = *command.child] { launch(child); };
        outcome.started = true;
        return outcome;
    }
    if (const auto problem = portProblem(settings.port, settings.share)) {
        outcome.reason = "port-in-use";
        outcome.message = *problem;
        outcome.retry = true;
        return outcome;
    }
    const auto child = startChild(*command.child);
    if (!child) {
        outcome.reason = "ssh-missing";
        outcome.message = std::string("cannot start ssh: ") + std::strerror(errno);
        return outcome;
    }
    watchSsh(child->pid);
    outcome.started = true;
    return outcome;
}

// An attempt that waited for the last one's ssh to end.
void Tunnel::launch(const ChildOptions& command) {
    const TunnelStatus& status = supervisor_.status();
    if (const auto problem = portProblem(status.port, status.share)) {
        supervisor_.sshEnded(SshFailure{SshOutcome::kForwardingRefused, *problem});
        return;
    }
    const auto child = startChild(command);
    if (!child) {
        supervisor_.sshEnded(
            SshFailure{SshOutcome::kOther, std::string("cannot start ssh: ") + std::strerror(errno)});
        return;
    }
    watchSsh(child->pid);
}

void Tunnel::watchSsh(pid_t pid) {
    ssh_ = std::make_unique<OwnedChild>(loop_, pid, [this](int) { sshEnded(); });
    sshStarted_ = EventLoop::Clock::now();
    portTimer_ = loop_.after(kPortPollFast, [this] { lookAtPort(); });
    logTrim_ = loop_.after(kLogTrimEvery, [this] { trimLog(); });
}

// The SOCKS port counts only once our ssh holds it: before ssh has logged in
// anyone may bind it, and a port that answers proves nothing.
void Tunnel::lookAtPort() {
    if (!ssh_) return;
    const int port = supervisor_.status().port;
    switch (listenerOwner(ssh_->pid(), port)) {
        case ListenerOwner::kOurs:
            supervisor_.portOpened();
            return;
        case ListenerOwner::kOther:
            stopTunnel();
            supervisor_.sshEnded(SshFailure{
                SshOutcome::kForwardingRefused,
                "local port " + std::to_string(port) +
                    " is held by another program; choose another with 'moletrail settings "
                    "--local-port'"});
            return;
        case ListenerOwner::kNone:
            break;
    }
    const bool early = EventLoop::Clock::now() - sshStarted_ < kFastPortPolls;
    portTimer_ = loop_.after(early ? kPortPollFast : kPortPollSlow, [this] { lookAtPort(); });
}

// ssh appends to its log for every connection through the tunnel; only the
// end of it is ever read, so a long connection's log is cut back.
void Tunnel::trimLog() {
    truncateWhenLarger(logPath_, kSshLogLimit);
    logTrim_ = loop_.after(kLogTrimEvery, [this] { trimLog(); });
}

void Tunnel::stopTunnel() {
    portTimer_.cancel();
    logTrim_.cancel();
    finishProbe(false, "");
    startWhenEnded_ = nullptr;
    if (!ssh_) return;
    endingSsh_ = std::move(ssh_);
    endingSsh_->end([this] {
        if (auto start = std::move(startWhenEnded_)) start();
    });
}

void Tunnel::sshEnded() {
    // The child is reaped; dropping its owner now sends it nothing.
    ssh_.reset();
    portTimer_.cancel();
    logTrim_.cancel();
    finishProbe(false, "");
    supervisor_.sshEnded(classifySshLog(readSshLog(logPath_)));
}

void Tunnel::checkTunnel(Duration timeout) {
    finishProbe(false, "");
    probe_ = SocksProbe::start(supervisor_.status().port, "127.0.0.1", sshPort_);
    if (!probe_) {
        supervisor_.tunnelChecked(false, "no socket for the check");
        return;
    }
    probeWatch_ = loop_.watch(
        probe_->fd(), [this] { advanceProbe(); }, true);
    probeTimer_ = loop_.after(timeout, [this, timeout] {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        finishProbe(false, "no answer through it within " + std::to_string(seconds) + " s");
    });
}

void Tunnel::advanceProbe() {
    const bool wasWriting = probe_->wantsWrite();
    const auto result = probe_->advance();
    if (result == SocksProbe::Result::kPending) {
        if (wasWriting && !probe_->wantsWrite()) {
            probeWatch_ = loop_.watch(probe_->fd(), [this] { advanceProbe(); });
        }
        return;
    }
    finishProbe(result == SocksProbe::Result::kPassed, probe_->problem());
}

// Ends a running check; `problem` empty means it was abandoned (the tunnel
// is being stopped) and nobody is told. `problem` is a copy: it may come
// from the check that ends here.
void Tunnel::finishProbe(bool passed, std::string problem) {
    probeTimer_.cancel();
    probeWatch_.cancel();
    if (!probe_) return;
    probe_.reset();
    if (passed || !problem.empty()) supervisor_.tunnelChecked(passed, problem);
}

void Tunnel::scheduleRetry(Duration delay) {
    retryTimer_ = loop_.after(delay, [this] { supervisor_.retryDue(); });
}

void Tunnel::cancelRetry() {
    retryTimer_.cancel();
}

void Tunnel::stateChanged(const TunnelStatus& status) {
    if (status.state == TunnelState::kConnected &&
        !recordHostKeyFingerprint(status.profileId, readSshLog(logPath_))) {
        logLine("The host key's fingerprint was not recorded: the preference file cannot be written");
    }
    if (changed_) changed_(status);
}

}  // namespace moletrail::app
