#include "app/agent.h"

#include <signal.h>
#include <unistd.h>

#include "app/profile_choice.h"
#include "app/tray_presenter.h"
#include "handover/text_encodings.h"
#include "platform/model/preference_store.h"
#include "platform/prompt/password_dialog.h"
#include "platform/system/log.h"
#include "platform/system/module_path.h"
#include "platform/system/workspace.h"
#include "profiles/qm_proxy.h"

namespace moletrail::app {

namespace {

constexpr Duration kNetworkSettle{100};
// Without the login manager's signal, a resume is told by the clocks.
constexpr Duration kSuspendLook{5000};
// While a login waits for a way to ask for its secret, how often a display
// is looked for, and how long a silent one gets.
constexpr Duration kDialogLook{5000};
constexpr std::chrono::milliseconds kDisplayBound{500};
// How long ssh gets to end when the agent quits.
constexpr Duration kChildrenEnd{4000};

// Whether desktop notifications are wanted ("notifications", default on).
bool notificationsWanted() {
    const auto stored = standardPreferences().objectForKey("notifications");
    return !stored || boolValue(stored);
}

Tunnel::Target activatedProfile() {
    Tunnel::Target target;
    target.profile = QMProxy::getActivatedServer();
    if (!target.profile) {
        target.reason = "no-profile";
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
    }
    return target;
}

// The profile window's program, beside the agent.
std::optional<std::string> profileWindow() {
    return findModule("moletrail-profiles");
}

}  // namespace

Agent::Agent(LocalListener listener)
    : tunnel_(loop_,
              Tunnel::Options{activatedProfile, std::nullopt, "agent-ssh.log", true, false, {}},
              [this](const TunnelStatus& status) { stateChanged(status); }),
      control_(loop_, std::move(listener), *this) {}

Agent::~Agent() = default;

int Agent::run() {
    signals_[0] = loop_.onSignal(SIGTERM, [this] { quit(); });
    signals_[1] = loop_.onSignal(SIGINT, [this] { quit(); });
    signals_[2] = loop_.onSignal(SIGHUP, [this] { useActivatedProfile(); });
    if (network_.fd() >= 0) {
        networkWatch_ = loop_.watch(network_.fd(), [this] {
            if (network_.networkCameUp()) worldChanged("the network changed");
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
        [this] { showTray(); },
    });
    showTray();

    systemProxy_.start();
    tunnel_.up();
    const int status = loop_.run();
    tunnel_.down();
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
        tunnel_.worldChanged();
    });
}

void Agent::wake() {
    logLine("Asked to check the connection, as after a network change or a resume");
    tunnel_.worldChanged();
}

void Agent::quit() {
    logLine("Quitting");
    loop_.quit();
}

void Agent::useActivatedProfile() {
    const auto profile = QMProxy::getActivatedServer();
    tunnel_.profileChanged(profile ? fieldText(profile->proxy_id()) : "");
    showTray();
}

void Agent::showTray() {
    if (!tray_) return;
    tray_->show(trayView(tunnel_.status(), storedProfiles(), profileInUseId(),
                         profileWindow().has_value()));
}

// A menu entry takes the same way as the control request or command that
// does the same.
void Agent::trayChosen(const std::string& key) {
    const auto choice = trayChoice(key);
    if (!choice) return;
    logLine("Asked from the tray menu: " + key);
    switch (choice->command) {
        case TrayChoice::Command::kConnect:
            return up();
        case TrayChoice::Command::kDisconnect:
            return down();
        case TrayChoice::Command::kReconnect:
            return reconnect();
        case TrayChoice::Command::kOpenProfiles:
            if (const auto window = profileWindow(); !window || !launchApplication(*window)) {
                logWarning("The profile window cannot be started");
            }
            return;
        case TrayChoice::Command::kCopyAddress:
            if (const auto window = profileWindow();
                !window ||
                !launchApplication(
                    *window, {"--copy", "127.0.0.1:" + std::to_string(tunnel_.status().port)})) {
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
    if (!notificationsOn_) noticeTimer_.cancel();
    logLine(std::string("Desktop notifications ") + (notificationsOn_ ? "on" : "off"));
    systemProxy_.settingsChanged();
}

// A login that failed for want of a way to ask starts again once a display
// answers.
void Agent::lookForDialog() {
    if (dialogCanBeShown(false, kDisplayBound)) {
        logLine("A display answers; the login is tried again");
        tunnel_.dialogAvailable();
        return;
    }
    dialogLook_ = loop_.after(kDialogLook, [this] { lookForDialog(); });
}

void Agent::stateChanged(const TunnelStatus& status) {
    const bool needsDialog =
        status.state == TunnelState::kFailed &&
        (status.reason == "needs-password" || status.reason == "needs-passphrase");
    if (!needsDialog) {
        dialogLook_.cancel();
    } else if (!dialogLook_.active()) {
        dialogLook_ = loop_.after(kDialogLook, [this] { lookForDialog(); });
    }
    std::string line = std::string("State: ") + stateName(status.state);
    if (status.state == TunnelState::kConnecting) line += " to " + status.destination;
    if (!status.waitingFor.empty())
        line += ", waiting for the " + status.waitingFor + " in a dialog";
    if (!status.reason.empty()) line += " (" + status.reason + ")";
    if (!status.message.empty()) line += ": " + status.message;
    if (status.state == TunnelState::kConnected) {
        line += "; SOCKS proxy on 127.0.0.1:" + std::to_string(status.port) + " through " +
                status.destination;
        if (status.share) {
            line += " (shared: anyone on this machine's networks can use it, without a password)";
        }
    } else if (status.nextRetry) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*status.nextRetry -
                                                                                WallClock::now());
        line += "; next attempt in " + std::to_string((wait.count() + 500) / 1000) + " s";
    }
    logLine(line);
    systemProxy_.follow(status);
    control_.statusChanged(status);
    showTray();
    if (!desktop_ || !notificationsOn_) return;
    showNotice(notices_.changed(status, WallClock::now()));
    noticeTimer_.cancel();
    if (const auto due = notices_.nextDue()) {
        noticeTimer_ = loop_.after(std::chrono::duration_cast<Duration>(*due - WallClock::now()),
                                   [this] { showNotice(notices_.due(WallClock::now())); });
    }
}

void Agent::showNotice(const std::optional<Notice>& notice) {
    if (notice) desktop_->notify(notice->summary, notice->body);
}

}  // namespace moletrail::app
