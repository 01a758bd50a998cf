#include "app/agent.h"

#include <signal.h>

#include <unistd.h>
#include <algorithm>

#include "app/profile_choice.h"
#include "app/status_text.h"
#include "app/tray_presenter.h"
#include "handover/text_encodings.h"
#include "platform/model/preference_store.h"
#include "platform/prompt/password_dialog.h"
#include "platform/system/log.h"
#include "platform/system/module_path.h"
#include "platform/system/workspace.h"
#include "profiles/qm_proxy.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::app {

namespace {

constexpr Duration kNetworkSettle{100};
// Without the login manager's signal, a resume is told by the clocks.
constexpr Duration kSuspendLook{5000};
// While a login waits for a way to ask for its secret, how often a display
// is looked for, and how long a silent one gets.
constexpr Duration kDialogLook{5000};
constexpr Duration kMenuQuiet{500};
constexpr std::chrono::milliseconds kDisplayBound{500};
// How long ssh gets to end when the agent quits.
constexpr Duration kChildrenEnd{4000};

// Whether desktop notifications are wanted ("notifications", default on).
bool notificationsWanted() {
    const auto stored = standardPreferences().objectForKey("notifications");
    return !stored || boolValue(stored);
}

// The tunnel kept for "no profile in use" tells why there is none.
Tunnel::Target noProfileInUse() {
    Tunnel::Target target;
    target.reason = Reason::kNoProfile;
    const auto stored = QMProxy::getProxyServers();
    if (!standardPreferences().load()) {
        target.message = "the preference file " + standardPreferences().path() +
                         " is damaged; move it away or fix it";
    } else if (stored && !stored->empty() && !QMProxy::hasActivatedServer()) {
        target.message =
            "no profile is in use (the one in use was removed); choose one with "
            "'moletrail profile use'";
    } else {
        target.message = "no profile is stored; add one with 'moletrail profile add'";
    }
    return target;
}

std::unique_ptr<QMProxy> storedProfile(const std::string& id) {
    auto stored = QMProxy::getProxyServers();
    if (!stored) return nullptr;
    for (auto& profile : *stored) {
        if (fieldText(profile->proxy_id()) == id) return std::move(profile);
    }
    return nullptr;
}

// The profile `id` as it is stored at each attempt: an edit counts from the
// next attempt on. A preference file that cannot be read (no descriptor
// left, a failing disk) is no removal: the attempt is made again later.
Tunnel::Target profileTarget(const std::string& id) {
    if (id.empty()) return noProfileInUse();
    Tunnel::Target target;
    auto stored = QMProxy::getProxyServers();
    if (!stored) {
        if (!standardPreferences().load()) {
            target.reason = Reason::kPreferencesUnreadable;
            target.message = "the preference file " + standardPreferences().path() +
                             " cannot be read (see the log); trying again";
            return target;
        }
        // Read again: the first reading may have met a failure that passed.
        stored = QMProxy::getProxyServers();
    }
    if (stored) {
        for (auto& profile : *stored) {
            if (fieldText(profile->proxy_id()) == id) target.profile = std::move(profile);
        }
    }
    if (!target.profile) {
        target.reason = Reason::kNoProfile;
        target.message = "the profile " + id + " was removed";
    }
    return target;
}

// The profiles that come up when the agent starts ("at_login", ids); none
// set: the one in use.
std::vector<std::string> profilesAtStart(const std::string& inUseId) {
    std::vector<std::string> ids;
    if (const auto stored = standardPreferences().objectForKey("at_login")) {
        if (const Array* array = stored->asArray()) {
            for (const auto& id : *array) {
                if (const std::string* text = id.asText()) ids.push_back(*text);
            }
            return ids;
        }
    }
    return {inUseId};
}

// Before its first attempt a tunnel knows its profile by the id it was
// made for only: the status names the profile all the same.
TunnelStatus withProfile(const std::string& id, TunnelStatus status) {
    if (status.profileId.empty() && !id.empty()) {
        status.profileId = id;
        if (const auto profile = storedProfile(id))
            status.destination = tunnelDestination(*profile);
    }
    return status;
}

// The local SOCKS port a profile's tunnel listens on, as stored now; 0:
// none (one that only forwards).
int socksPortOf(const QMProxy& profile) {
    const TunnelSettings settings = storedTunnelSettings(profile);
    return settings.options.socks ? settings.port : 0;
}

// The profile window's program, beside the agent.
std::optional<std::string> profileWindow() {
    return findModule("moletrail-profiles");
}

}  // namespace

Agent::Agent(LocalListener listener, std::vector<std::string> startWith)
    : inUseId_(profileInUseId()),
      startWith_(std::move(startWith)),
      control_(loop_, std::move(listener), *this),
      displayLook_(loop_) {
    keep(inUseId_);
}

Agent::Kept& Agent::keep(const std::string& id) {
    const auto found = tunnels_.find(id);
    if (found != tunnels_.end()) return found->second;
    Kept& kept = tunnels_[id];
    kept.tunnel = std::make_unique<Tunnel>(
        loop_,
        Tunnel::Options{
            [id] { return profileTarget(id); }, std::nullopt, sshLogName(id), true, false, {}},
        [this, id](const TunnelStatus& status) { stateChanged(id, status); });
    return kept;
}

const TunnelStatus& Agent::status() const {
    shownStatus_ = withProfile(inUseId_, tunnels_.at(inUseId_).tunnel->status());
    return shownStatus_;
}

std::vector<TunnelStatus> Agent::tunnels() const {
    std::vector<TunnelStatus> all;
    for (const auto& [id, kept] : tunnels_) {
        if (!id.empty()) all.push_back(withProfile(id, kept.tunnel->status()));
    }
    return all;
}

std::string Agent::label(const std::string& id) const {
    if (id.empty()) return "no profile";
    for (const auto& profile : storedProfiles()) {
        if (profile.id == id) return profile.name.empty() ? profile.destination : profile.name;
    }
    return id;
}

std::vector<TunnelEntry> Agent::entriesOf(const std::vector<std::string>& ids) const {
    std::map<std::string, int> storedPorts;  // id: SOCKS port, of each stored profile
    if (const auto stored = QMProxy::getProxyServers()) {
        for (const auto& profile : *stored) {
            storedPorts[fieldText(profile->proxy_id())] = socksPortOf(*profile);
        }
    }
    std::vector<TunnelEntry> entries;
    for (const auto& id : ids) {
        TunnelEntry& entry = entries.emplace_back();
        entry.id = id;
        if (const auto found = tunnels_.find(id); found != tunnels_.end()) {
            entry.state = found->second.tunnel->status().state;
            entry.removed = found->second.removed;
        }
        if (const auto port = storedPorts.find(id); !id.empty() && port != storedPorts.end()) {
            entry.stored = true;
            entry.port = port->second;
        }
    }
    return entries;
}

std::vector<TunnelEntry> Agent::entries() const {
    std::vector<std::string> ids;
    for (const auto& [id, kept] : tunnels_) ids.push_back(id);
    return entriesOf(ids);
}

std::optional<std::string> Agent::startProblem(const std::vector<std::string>& ids) const {
    return app::startProblem(entries(), entriesOf(ids),
                             [this](const std::string& id) { return label(id); });
}

std::optional<std::string> Agent::up(const std::vector<std::string>& profiles) {
    // The stored choice counts, also when the agent was not told of it (a
    // first profile added after a start without any).
    if (profileInUseId() != inUseId_) useActivatedProfile();
    if (profiles.empty()) {
        // The profile in use: also when it is none, which says why.
        if (!inUseId_.empty()) {
            if (auto problem = startProblem({inUseId_})) return problem;
        }
        inUse().up();
        return std::nullopt;
    }
    if (auto problem = startProblem(profiles)) return problem;
    for (const auto& id : profiles) keep(id).tunnel->up();
    return std::nullopt;
}

std::optional<std::string> Agent::down(const std::vector<std::string>& profiles) {
    for (const auto& id : profiles) {
        if (!tunnels_.contains(id) && !storedProfile(id))
            return "no stored profile has the id " + id;
    }
    for (auto& [id, kept] : tunnels_) {
        if (profiles.empty() || std::find(profiles.begin(), profiles.end(), id) != profiles.end()) {
            kept.tunnel->down();
        }
    }
    return std::nullopt;
}

std::optional<std::string> Agent::reconnect(const std::vector<std::string>& profiles) {
    if (!profiles.empty()) {
        if (auto problem = startProblem(profiles)) return problem;
        for (const auto& id : profiles) keep(id).tunnel->reconnect();
        return std::nullopt;
    }
    // The profile in use, and every other tunnel that is up.
    if (profileInUseId() != inUseId_) useActivatedProfile();
    for (auto& [id, kept] : tunnels_) {
        if (id == inUseId_ || kept.tunnel->status().state != TunnelState::kStopped) {
            kept.tunnel->reconnect();
        }
    }
    return std::nullopt;
}

void Agent::secretChanged() {
    for (auto& [id, kept] : tunnels_) kept.tunnel->secretChanged();
}

Agent::~Agent() = default;

int Agent::run() {
    signals_[0] = loop_.onSignal(SIGTERM, [this] { quit(); });
    signals_[1] = loop_.onSignal(SIGINT, [this] { quit(); });
    signals_[2] = loop_.onSignal(SIGHUP, [this] { useActivatedProfile(); });
    if (network_.fd() >= 0) {
        networkWatch_ = loop_.watch(network_.fd(), [this] {
            const NetworkWatch::News news = network_.read();
            // A connection whose way went is ended at once, not left to its
            // keep-alives.
            if (news.wentAway) {
                for (auto& [id, kept] : tunnels_) kept.tunnel->wayMayBeLost();
            }
            if (news.cameUp) worldChanged("the network changed");
        });
    } else {
        logLine("Network changes cannot be watched; reconnecting on the retry timer only");
    }
    // Until the login manager's signal is listened to (if ever), the clocks
    // tell a resume apart.
    suspendLook_ = loop_.after(kSuspendLook, [this] { lookForResume(); });
    notificationsOn_ = notificationsWanted();
    desktop_ = DesktopServices::connect(DesktopServices::Events{
        [this] { worldChanged("the machine woke up"); },
        [this] { suspendLook_.cancel(); },
    });
    tray_ = TrayItem::connect(TrayItem::Events{
        [this](const std::string& key) { trayChosen(key); },
        [this] { menuOpening(); },
    });
    showTray();

    systemProxy_.start();
    std::vector<std::string> atStart;
    for (const auto& id : startWith_.empty() ? profilesAtStart(inUseId_) : startWith_) {
        if (id.empty() || storedProfile(id)) {
            atStart.push_back(id);
        } else {
            logWarning("The profile " + id + " to start with is not stored; left out");
        }
    }
    for (const auto& id : atStart) {
        if (id.empty()) {
            inUse().up();
        } else if (const auto problem = startProblem({id})) {
            logWarning("Not started: " + *problem);
        } else {
            keep(id).tunnel->up();
        }
    }
    const int status = loop_.run();
    for (auto& [id, kept] : tunnels_) kept.tunnel->down();
    systemProxy_.finish();
    loop_.finishChildren(kChildrenEnd);
    logLine("Stopped");
    return status;
}

void Agent::lookForResume() {
    if (suspendClock_.resumedSinceLastLook()) worldChanged("the machine woke up");
    suspendLook_ = loop_.after(kSuspendLook, [this] { lookForResume(); });
}

void Agent::worldChanged(const std::string& why) {
    // Address and route changes come in bursts: act once, when it settles.
    if (networkSettle_.active()) return;
    networkSettle_ = loop_.after(kNetworkSettle, [this, why] {
        logLine(why + "; checking the connection");
        for (auto& [id, kept] : tunnels_) kept.tunnel->worldChanged();
    });
}

void Agent::wake() {
    logLine("Asked to check the connection, as after a network change or a resume");
    for (auto& [id, kept] : tunnels_) kept.tunnel->worldChanged();
}

void Agent::quit() {
    logLine("Quitting");
    loop_.quit();
}

// The profile in use changed, or a profile was edited or removed. A tunnel
// of an edited profile connects anew; one of a removed profile ends. When
// the profile in use was up, the new one in use comes up in its place, and
// the old one stays up only when it keeps its own port.
void Agent::useActivatedProfile() {
    const std::string was = inUseId_;
    inUseId_ = profileInUseId();
    keep(inUseId_);
    for (auto& [id, kept] : tunnels_) {
        if (!id.empty() && storedProfile(id)) kept.tunnel->profileChanged(id);
    }
    const auto change = entriesOf({was, inUseId_});
    switch (whenInUseChanges(change[0], change[1])) {
        case OldTunnel::kKeptBeside:
            startInUse();
            break;
        case OldTunnel::kEndedFirst:
            // The new one binds once the old one's ssh let go of the port.
            endTunnel(was, inUseId_);
            break;
        case OldTunnel::kLeft:
            break;
    }
    for (const auto& id : endedForRemoval(entries(), inUseId_)) {
        logLine("The profile " + id + " was removed; its tunnel ends");
        Kept& kept = tunnels_.at(id);
        kept.removed = true;
        if (kept.tunnel->status().state != TunnelState::kStopped) endTunnel(id, std::nullopt);
    }
    sweep_ = loop_.after(Duration{0}, [this] { forgetRemoved(); });
    control_.statusChanged();
    showTray();
}

void Agent::startInUse() {
    if (!inUseId_.empty()) {
        for (const auto& id : givingWayTo(entries(), entriesOf({inUseId_}).front())) {
            tunnels_.at(id).tunnel->down();
        }
        if (const auto problem = startProblem({inUseId_})) {
            logWarning("The profile in use is not started: " + *problem);
            return;
        }
    }
    inUse().up();
}

void Agent::endTunnel(const std::string& id, std::optional<std::string> startAfter) {
    Kept& kept = tunnels_.at(id);
    kept.startAfter = std::move(startAfter);
    kept.tunnel->down();
    kept.tunnel->whenEnded([this, id] {
        Kept& ended = tunnels_.at(id);
        if (const auto next = std::exchange(ended.startAfter, std::nullopt);
            next && *next == inUseId_) {
            startInUse();
        }
        if (ended.removed) sweep_ = loop_.after(Duration{0}, [this] { forgetRemoved(); });
    });
}

// Tunnels of removed profiles are forgotten once they ended.
void Agent::forgetRemoved() {
    std::erase_if(tunnels_, [this](const auto& entry) {
        const Kept& kept = entry.second;
        return kept.removed && entry.first != inUseId_ && !kept.startAfter &&
               kept.tunnel->status().state == TunnelState::kStopped && !kept.tunnel->sshRunning();
    });
}

// The panel asks before each opening of the menu, so that a profile added
// meanwhile shows; a pile of asks (a client that loops) rebuilds it at most
// once in kMenuQuiet, between the rebuilds of the state's changes.
void Agent::menuOpening() {
    if (EventLoop::Clock::now() - trayShown_ < kMenuQuiet) return;
    showTray();
}

void Agent::showTray() {
    if (!tray_) return;
    trayShown_ = EventLoop::Clock::now();
    tray_->show(
        trayView(status(), storedProfiles(), inUseId_, profileWindow().has_value(), tunnels()));
}

// A menu entry takes the same way as the control request or command that
// does the same.
void Agent::trayChosen(const std::string& key) {
    const auto choice = trayChoice(key);
    if (!choice) return;
    logLine("Asked from the tray menu: " + key);
    switch (choice->command) {
        case TrayChoice::Command::kConnect:
            if (const auto problem = up({})) logWarning("Not started: " + *problem);
            return;
        case TrayChoice::Command::kDisconnect:
            return inUse().down();
        case TrayChoice::Command::kReconnect:
            return inUse().reconnect();
        case TrayChoice::Command::kOpenProfiles:
            if (const auto window = profileWindow(); !window || !launchApplication(*window)) {
                logWarning("The profile window cannot be started");
            }
            return;
        case TrayChoice::Command::kCopyAddress:
            if (const auto window = profileWindow();
                !window || !launchApplication(
                               *window, {"--copy", "127.0.0.1:" + std::to_string(status().port)})) {
                logWarning(
                    "The proxy address cannot be copied: the profile window's program "
                    "cannot be started");
            }
            return;
        case TrayChoice::Command::kQuit:
            return quit();
        case TrayChoice::Command::kUseProfile:
            if (std::string problem; !useProfile(choice->profileId, problem)) {
                logWarning("The profile chosen in the tray menu is not used: " + problem);
                return showTray();
            }
            return useActivatedProfile();
    }
}

// The settings that act at once (notifications, the system proxy); the
// port and sharing count from the next connection on.
void Agent::settingsChanged() {
    notificationsOn_ = notificationsWanted();
    if (!notificationsOn_) {
        for (auto& [id, kept] : tunnels_) kept.noticeTimer.cancel();
    }
    logLine(std::string("Desktop notifications ") + (notificationsOn_ ? "on" : "off"));
    systemProxy_.settingsChanged();
}

// A login that failed for want of a way to ask starts again once a display
// answers.
void Agent::lookForDialog() {
    lookingForDialog_ = true;
    displayLook_.run([this] {
        return EventLoop::Callback([this, answers = dialogCanBeShown(false, kDisplayBound)] {
            lookingForDialog_ = false;
            if (answers) {
                logLine("A display answers; the login is tried again");
                for (auto& [id, kept] : tunnels_) kept.tunnel->dialogAvailable();
                return;
            }
            dialogLook_ = loop_.after(kDialogLook, [this] { lookForDialog(); });
        });
    });
}

void Agent::stateChanged(const std::string& id, const TunnelStatus& status) {
    bool needsDialog = false;
    for (const auto& [other, kept] : tunnels_) {
        const TunnelStatus& each = other == id ? status : kept.tunnel->status();
        needsDialog = needsDialog ||
                      (each.state == TunnelState::kFailed && rowOf(each.reason).mendedByDialog);
    }
    if (!needsDialog) {
        dialogLook_.cancel();
        displayLook_.cancel();
        lookingForDialog_ = false;
    } else if (!dialogLook_.active() && !lookingForDialog_) {
        dialogLook_ = loop_.after(kDialogLook, [this] { lookForDialog(); });
    }
    // The profile in use is the tunnel most people have; others are named.
    const bool inUse = id == inUseId_;
    logLine((inUse ? "" : "[" + label(id) + "] ") + stateLogLine(status, WallClock::now()));
    // The desktop's proxy and the tray follow the profile in use.
    if (inUse) systemProxy_.follow(status);
    control_.statusChanged();
    showTray();
    if (!desktop_ || !notificationsOn_) return;
    Kept& kept = tunnels_.at(id);
    showNotice(id, kept.notices.changed(status, WallClock::now()));
    kept.noticeTimer.cancel();
    if (const auto due = kept.notices.nextDue()) {
        kept.noticeTimer = loop_.after(
            std::chrono::duration_cast<Duration>(*due - WallClock::now()),
            [this, id] { showNotice(id, tunnels_.at(id).notices.due(WallClock::now())); });
    }
}

void Agent::showNotice(const std::string& id, const std::optional<Notice>& notice) {
    if (!notice) return;
    if (id == inUseId_) return desktop_->notify(notice->summary, notice->body);
    desktop_->notify(label(id) + ": " + notice->summary, notice->body);
}

}  // namespace moletrail::app
