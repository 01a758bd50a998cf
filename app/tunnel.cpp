#include "app/tunnel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "credentials/profile_secret.h"
#include "credentials/refused_secrets.h"
#include "handover/text_encodings.h"
#include "platform/system/listener_owner.h"
#include "platform/system/log.h"
#include "profiles/host_keys.h"
#include "profiles/jump_host.h"
#include "profiles/profile_fields.h"
#include "profiles/ssh_outcome.h"
#include "profiles/ssh_tunnel.h"
#include "profiles/tunnel_checks.h"

namespace moletrail::app {

namespace {

// ssh's port is looked at often in the first seconds of an attempt, when it
// usually opens, and less often while a dialog may wait for the user.
constexpr Duration kPortPollFast{50};
constexpr Duration kPortPollSlow{250};
constexpr Duration kFastPortPolls{3000};
constexpr Duration kReconnectQuiet{1000};
// How often a connected tunnel's link is looked at for loss, and how long
// loss seen keeps the longer bound.
constexpr Duration kLinkLookEvery{1000};
constexpr std::chrono::seconds kLossyFor{60};
// How often an attempt's connect is looked at for an answer.
constexpr Duration kConnectLookEvery{1000};
// Refused digests kept per profile: the newest.
constexpr std::size_t kRefusedKept = 16;

std::unique_ptr<QMProxy> copyOf(const QMProxy& profile) {
    return QMProxy::initWithDictionary(profile.dictionaryValue());
}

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
      loginTracker_(
          LoginTracker::Hooks{[this](const std::string& digest) { addRefused(digest); },
                              [this](const std::string& what) { supervisor_.personAsked(what); },
                              [this] {
                                  ssh_.readOutput();
                                  return ssh_.readLog();
                              }}),
      ssh_(loop, logFilePath(options_.logName),
           SshChild::Events{[this](std::string_view line) { sshLine(line); },
                            [this] { sshEnded(); }}),
      worker_(loop) {}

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
    // A tunnel without SOCKS offers no proxy port to show or point at.
    outcome.port = settings.options.socks ? settings.port : 0;
    outcome.share = settings.share;

    std::string invalid;
    if (!profileSshOptions(profile, invalid)) {
        outcome.reason = Reason::kProfileInvalid;
        outcome.message = invalid;
        return outcome;
    }
    // Whether a dialog can ask and which secrets are stored is learnt beside
    // the loop (a silent display, a keychain that waits for its unlock);
    // the attempt goes on once it is known.
    NeedsQuestion question;
    question.terminal = options_.terminal;
    question.refused = readRefused(outcome.profileId);
    question.profile = copyOf(profile);
    tunnelOptions_ = settings.options;
    jumpProfile_ = jumpProfileOf(profile, tunnelOptions_);
    if (jumpProfile_) question.jump = copyOf(*jumpProfile_);
    if (loginTracker_.passwordAfterKeyBy(outcome.profileId))
        question.server = serverPasswordProfileOf(profile);
    question.codeAsked = loginTracker_.codeAskedBy(outcome.profileId);
    profile_ = std::move(target.profile);
    login_.reset();
    worker_.run([this, question = std::make_shared<NeedsQuestion>(std::move(question)),
                 settings = std::move(settings)] {
        return EventLoop::Callback([this, needs = question->answer(), settings]() mutable {
            launchWhenAnswerable(needs, std::move(settings));
        });
    });
    outcome.started = true;
    return outcome;
}

// The attempt goes on with what was learnt: it ends when a secret it needs
// cannot be had, and starts ssh otherwise.
void Tunnel::launchWhenAnswerable(const LoginNeeds& needs, TunnelSettings settings) {
    if (needs.missing) {
        return supervisor_.loginEnded(needs.missing->reason, needs.missing->message);
    }
    settings.passwordPrompts = needs.canAsk ? 3 : 1;
    std::string loginProblem;
    login_ = LoginChannel::open(
        loop_, needs.refused, [this](const LoginReport& report) { loginTracker_.reported(report); },
        loginProblem);
    if (!login_) return supervisor_.loginEnded(Reason::kRuntimeDirectory, loginProblem);
    settings.loginDirectory = login_->directory();
    loginTracker_.begin(LoginTracker::Attempt{
        status().profileId, status().destination,
        jumpProfile_ ? std::optional(tunnelDestination(*jumpProfile_)) : std::nullopt,
        secretKindOf(*profile_) == SecretKind::kPassphrase});

    auto command = tunnelCommand(*profile_, settings);
    if (!command.child) {
        return supervisor_.loginEnded(
            command.profileFault ? Reason::kProfileInvalid : Reason::kRuntimeDirectory,
            command.problem);
    }
    if (ssh_.ending()) {
        ssh_.startWhenEnded([this, child = *command.child] { launch(child); });
        return;
    }
    if (const auto problem = portsProblem(settings)) {
        return supervisor_.sshEnded(SshFailure{SshOutcome::kLocalPortUnavailable, *problem});
    }
    if (!ssh_.start(*command.child)) {
        return supervisor_.loginEnded(Reason::kSshMissing,
                                      std::string("cannot start ssh: ") + std::strerror(errno));
    }
    watchSsh();
}

// An attempt that waited for the last one's ssh to end.
void Tunnel::launch(const ChildOptions& command) {
    TunnelSettings settings;
    settings.port = supervisor_.status().port;
    settings.share = supervisor_.status().share;
    settings.options = tunnelOptions_;
    if (const auto problem = portsProblem(settings)) {
        supervisor_.sshEnded(SshFailure{SshOutcome::kLocalPortUnavailable, *problem});
        return;
    }
    if (!ssh_.start(command)) {
        supervisor_.sshEnded(SshFailure{SshOutcome::kOther,
                                        std::string("cannot start ssh: ") + std::strerror(errno)});
        return;
    }
    watchSsh();
}

// ssh started: what the attempt looks at while it runs.
void Tunnel::watchSsh() {
    forwardChannels_ = ForwardChannels{};
    if (login_) login_->trustDescendantsOf(ssh_.pid());
    sshStarted_ = EventLoop::Clock::now();
    otherListenerSeen_ = false;
    portTimer_ = loop_.after(kPortPollFast, [this] { lookAtPort(); });
    connectLook_ = loop_.after(kConnectLookEvery, [this] { lookAtConnect(); });
}

// The SOCKS port counts only once our ssh holds it: before ssh has logged in
// anyone may bind it, and a port that answers proves nothing.
void Tunnel::lookAtPort() {
    if (!ssh_.pid()) return;
    int port = 0;
    switch (portsOwner(port)) {
        case ListenerOwner::kOurs: {
            // ssh takes the server's answer to its remote forwards after it
            // holds the local ports, and ends when one is refused: the check
            // waits for the answer.
            if (!forwardsUp()) break;
            const std::string log = ssh_.readLog();
            supervisor_.hostKeyRead(hostKeyFingerprintFromLog(log).value_or(""),
                                    hostKeyAddedInLog(log));
            supervisor_.portOpened();
            return;
        }
        case ListenerOwner::kOther:
            // An ssh that is ending has closed its descriptors while its
            // listener is still in the kernel's table: its end, told at the
            // next turn of the loop, says why. Only a listener that stays
            // another's is one.
            if (!otherListenerSeen_) {
                otherListenerSeen_ = true;
                portTimer_ = loop_.after(kPortPollFast, [this] { lookAtPort(); });
                return;
            }
            stopTunnel();
            supervisor_.sshEnded(SshFailure{
                SshOutcome::kLocalPortUnavailable,
                "local port " + std::to_string(port) +
                    " is held by another program; choose another with 'moletrail settings "
                    "--local-port' (or the profile's --local-port or forwards)"});
            return;
        case ListenerOwner::kNone:
            break;
    }
    otherListenerSeen_ = false;
    const bool early = EventLoop::Clock::now() - sshStarted_ < kFastPortPolls;
    portTimer_ = loop_.after(early ? kPortPollFast : kPortPollSlow, [this] { lookAtPort(); });
}

// Each line ssh writes: the server's answer to the check's channel, and
// the connections the server refuses through a forward.
void Tunnel::sshLine(std::string_view line) {
    if (probe_ && !probeAnswer_) probeAnswer_ = channelOpenFailure(line);
    noteRefusedForward(line);
}

// A connection through a local forward that the server refuses by its
// rules: the tunnel stays up (other forwards may be permitted), and its
// status names the forward.
void Tunnel::noteRefusedForward(std::string_view line) {
    const auto refused = forwardChannels_.read(line);
    if (!refused) return;
    const std::vector<int> ports = localForwardPorts(tunnelOptions_);
    if (std::find(ports.begin(), ports.end(), refused->port) == ports.end()) return;
    supervisor_.noteWhileConnected(
        "the server refused a connection through the forward " + refused->forward +
        " (administratively prohibited): the account may not reach that target (PermitOpen, a "
        "key's permitopen)");
}

// A connect made while the link dropped everything is tried again by the
// kernel ever more slowly; the supervisor decides whether a new attempt
// replaces it.
void Tunnel::lookAtConnect() {
    if (!ssh_.pid() || status().state != TunnelState::kConnecting) return;
    if (connectUnanswered(ssh_.pid())) return supervisor_.connectUnanswered();
    connectLook_ = loop_.after(kConnectLookEvery, [this] { lookAtConnect(); });
}

// ssh's own keep-alives notice a silent dead link in 8 to 16 s (they
// cannot be shorter without breaking slow logins); the kernel, told on
// ssh's connection, notices it within about 3 s, or 12 s on a link that
// was seen losing packets in the last minute.
void Tunnel::watchLink() {
    if (!ssh_.pid()) return;
    const bool lossy = EventLoop::Clock::now() < lossyUntil_;
    linkWatch_ = std::make_unique<LinkWatch>(ssh_.pid(), lossy);
    if (!linkWatch_->problem().empty()) {
        static bool told = false;
        if (!std::exchange(told, true)) {
            logWarning("A dead link is noticed by ssh's keep-alives only (in 8 to 16 s): " +
                       linkWatch_->problem());
        }
    }
    if (linkWatch_->connections() == 0) {
        linkWatch_.reset();
        return;
    }
    linkLook_ = loop_.after(kLinkLookEvery, [this] { lookAtLink(); });
}

void Tunnel::lookAtLink() {
    if (!linkWatch_) return;
    const auto now = EventLoop::Clock::now();
    if (linkWatch_->lossSeen()) {
        if (now >= lossyUntil_) logLine("The link loses packets; a dead link is given 12 s");
        lossyUntil_ = now + kLossyFor;
    }
    linkWatch_->setLossy(now < lossyUntil_);
    linkLook_ = loop_.after(kLinkLookEvery, [this] { lookAtLink(); });
}

void Tunnel::wayMayBeLost() {
    if (!ssh_.pid()) return;
    const auto lost = lostWay(ssh_.pid());
    if (!lost) return;
    stopTunnel();
    supervisor_.sshEnded(SshFailure{SshOutcome::kNetworkUnreachable,
                                    "the connection to the server broke: " + *lost});
}

void Tunnel::stopTunnel() {
    portTimer_.cancel();
    finishProbe(false, "");
    linkLook_.cancel();
    linkWatch_.reset();
    connectLook_.cancel();
    worker_.cancel();
    // askpass-helper's dialog closes with its connection.
    login_.reset();
    loginTracker_.stopped();
    ssh_.stop();
}

bool Tunnel::sshRunning() const {
    return ssh_.running();
}

void Tunnel::whenEnded(std::function<void()> then) {
    ssh_.whenEnded(std::move(then));
}

// ssh ended by itself; its last words are in the log.
void Tunnel::sshEnded() {
    // What askpass-helper reported before it ended ssh decides first.
    if (login_) login_->drain();
    portTimer_.cancel();
    linkLook_.cancel();
    // ssh meets a connection the kernel ended as a read that timed out, or
    // as a write that found it gone ("Broken pipe"), as at a server's close.
    const unsigned deadAfterMs =
        linkWatch_ && linkWatch_->answerAwaited() ? linkWatch_->deadAfterMs() : 0;
    linkWatch_.reset();
    connectLook_.cancel();
    finishProbe(false, "");
    login_.reset();
    if (const auto verdict = loginTracker_.ended()) {
        supervisor_.loginEnded(verdict->reason, verdict->message);
        return;
    }
    const std::string log = ssh_.readLog();
    SshFailure failure = classifySshLog(log);
    if (failure.outcome == SshOutcome::kForwardingRefused) failure = remoteForwardFailure(log);
    if (deadAfterMs != 0 &&
        (failure.outcome == SshOutcome::kClosedByServer || failure.outcome == SshOutcome::kOther ||
         failure.outcome == SshOutcome::kTimedOut)) {
        failure = {SshOutcome::kTimedOut,
                   "the server stopped answering: nothing came back on the connection for " +
                       std::to_string(deadAfterMs / 1000) + " s (a dead link)"};
    }
    if (failure.outcome == SshOutcome::kAuthenticationRefused) loginTracker_.loginRefused();
    supervisor_.sshEnded(failure);
}

// An answer typed in this attempt is stored once the server accepted it.
void Tunnel::rememberTyped(const LoginTracker::Typed& typed) {
    const QMProxy* owner = typed.jump ? jumpProfile_.get() : profile_.get();
    if (!owner || typed.text.view().empty() || typed.keep == LoginReport::Keep::kNo) return;
    // A key profile's server password is kept as a password profile's.
    const auto serverPassword =
        typed.kind == SecretKind::kPassword && secretKindOf(*owner) == SecretKind::kPassphrase
            ? serverPasswordProfileOf(*owner)
            : nullptr;
    const QMProxy& profile = serverPassword ? *serverPassword : *owner;
    const SecretKind kind = secretKindOf(profile);
    if (typed.keep == LoginReport::Keep::kAsk &&
        !(options_.confirmRemember && options_.confirmRemember(kind))) {
        return;
    }
    // Stored beside the loop (a keychain may wait for its unlock), and
    // stored even when the tunnel stops first.
    worker_.runToEnd([profile = std::shared_ptr<QMProxy>(copyOf(profile)), kind,
                      text = std::make_shared<SecureString>(typed.text.view())] {
        storeAcceptedSecret(*profile, kind, text->view());
        return EventLoop::Callback();
    });
}

void Tunnel::addRefused(const std::string& digest) {
    if (!addRefusedDigest(status().profileId, digest, kRefusedKept)) {
        logWarning("The refused secret's digest cannot be kept in " +
                   refusedPath(status().profileId));
    }
}

// A remote forward the server refused: after a drop that the server has not
// noticed yet, the dead session still holds the port there, and a forward
// that served with these options before is tried again until the server
// lets go of it. One that never served is refused for good.
SshFailure Tunnel::remoteForwardFailure(std::string_view log) const {
    const auto port = refusedRemotePort(log);
    const std::string which = port ? "port " + std::to_string(*port) : "a port";
    if (servedOptions_ && *servedOptions_ == tunnelOptions_) {
        return {SshOutcome::kRemotePortHeld,
                "the server still holds the remote forward's " + which +
                    " from the session that dropped; trying again until it lets go of it"};
    }
    return {SshOutcome::kForwardingRefused,
            "the server refused the remote forward of its " + which +
                ": it allows no remote forwards (AllowTcpForwarding local or no, "
                "DisableForwarding), or another program holds that port there"};
}

ListenerOwner Tunnel::portsOwner(int& port) const {
    std::vector<int> ports = localForwardPorts(tunnelOptions_);
    if (tunnelOptions_.socks) ports.insert(ports.begin(), supervisor_.status().port);
    ListenerOwner owner = ListenerOwner::kOurs;
    for (const int each : ports) {
        const ListenerOwner found = listenerOwner(ssh_.pid(), each);
        if (found == ListenerOwner::kOther) {
            port = each;
            return found;
        }
        if (found == ListenerOwner::kNone) owner = found;
    }
    return owner;
}

bool Tunnel::forwardsUp() const {
    return forwardsEstablished(ssh_.readLog(), tunnelOptions_.remoteForwards.size());
}

void Tunnel::checkTunnel(Duration timeout) {
    finishProbe(false, "");
    if (!tunnelOptions_.socks) {
        int port = 0;
        const bool up = ssh_.pid() && portsOwner(port) == ListenerOwner::kOurs && forwardsUp();
        supervisor_.tunnelChecked(up, up ? "" : "ssh no longer holds its forwards");
        return;
    }
    probe_ = SocksProbe::start(supervisor_.status().port);
    probeAnswer_.reset();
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
    if (result != SocksProbe::Result::kClosedUnanswered) {
        finishProbe(result == SocksProbe::Result::kPassed, probe_->problem());
        return;
    }
    // ssh closed the check's connection: the server refused the channel,
    // and ssh logged its answer before it closed. Any answer proves the
    // round trip; one by the server's rules means no connection will pass.
    ssh_.readOutput();
    const auto answer = std::exchange(probeAnswer_, std::nullopt);
    if (!answer) {
        finishProbe(false, "the SOCKS port closed before the server answered");
    } else if (!answer->prohibited) {
        finishProbe(true, "");
    } else {
        finishProbe(false, "");
        stopTunnel();
        supervisor_.sshEnded(SshFailure{
            SshOutcome::kForwardingRefused,
            "the server refuses to open connections through the tunnel (" + answer->text +
                "): forwarding is off for this account (AllowTcpForwarding, "
                "DisableForwarding), or it permits only certain targets (PermitOpen, a key's "
                "permitopen); for such a tunnel-only account, add the permitted targets as "
                "forwards ('moletrail profile edit --local-forward') and turn SOCKS off "
                "(--no-socks)"});
    }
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

void Tunnel::down() {
    reconnectQuiet_.cancel();
    reconnectAsked_ = false;
    supervisor_.down();
}

void Tunnel::reconnect() {
    if (reconnectQuiet_.active()) {
        reconnectAsked_ = true;
        return;
    }
    supervisor_.reconnect();
    reconnectQuiet_ = loop_.after(kReconnectQuiet, [this] {
        if (std::exchange(reconnectAsked_, false)) reconnect();
    });
}

void Tunnel::profileChanged(const std::string& id) {
    bool edited = false;
    if (profile_ && id == status().profileId) {
        const Target stored = options_.profile();
        edited =
            stored.profile && (!connectsAlike(*stored.profile, *profile_) ||
                               storedTunnelSettings(*stored.profile).options != tunnelOptions_);
        if (edited) logLine("The profile in use was edited; connecting with its new settings");
    }
    supervisor_.profileChanged(id, edited);
}

void Tunnel::stateChanged(const TunnelStatus& status) {
    if (status.state == TunnelState::kConnected) {
        if (status.hostKeyNew) {
            logLine("First connection to this server: its host key " + status.hostKey +
                    " is recorded; ssh refuses the server from now on if its key changes");
        }
        if (!recordHostKeyFingerprint(status.profileId, ssh_.readLog())) {
            logLine(
                "The host key's fingerprint was not recorded: the preference file cannot be "
                "written");
        }
        if (!tunnelOptions_.remoteForwards.empty()) servedOptions_ = tunnelOptions_;
        watchLink();
        // The login is over: what it reported (a dialog cancelled before
        // ssh went on to another method) says nothing of a later drop.
        for (const auto& typed : loginTracker_.connected()) rememberTyped(typed);
        login_.reset();
    }
    if (changed_) changed_(status);
}

}  // namespace moletrail::app
