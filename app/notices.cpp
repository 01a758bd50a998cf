/*
 * Decides, from each tunnel status and the time, which desktop notice to show now and which
 * "Connection lost" notice to hold back. changed() runs on every state change and keeps the flags
 * and counters that both functions share. It also schedules the lost notice, which due() releases
 * once kGrace has passed, unless a connection, failure, stop or dialog cancels it first. Nothing
 * here keeps a timer, so the caller must call due() again at nextDue().
 */
#include "app/notices.h"

namespace moletrail::app {

std::optional<Notice> NoticeCoalescer::changed(const TunnelStatus& status,
                                               WallClock::time_point now) {
    // This is read before connected_ is overwritten, because the Waiting case needs to know
    // whether this wait follows a connection.
    const bool wasConnected = connected_;
    connected_ = status.state == TunnelState::kConnected;
    switch (status.state) {
        case TunnelState::kConnected: {
            lastWaitReason_ = Reason::kNone;
            hinted_ = Reason::kNone;
            // A drop that heals before its grace runs out is never told, because its pending lost
            // notice is dropped here.
            pendingLost_.reset();
            shownFailure_ = Reason::kNone;
            connectedSince_ = now;
            const bool first = !everConnected_;
            everConnected_ = true;
            // A server met for the first time is always told, with the key
            // ssh trusts from now on, for the person to compare.
            if (first || lostShown_ || status.hostKeyNew) {
                const bool again = !first && lostShown_;
                lostShown_ = false;
                std::string body =
                    (status.port ? "SOCKS proxy on 127.0.0.1:" + std::to_string(status.port)
                                 : std::string("Forwards ready")) +
                    " through " + status.destination;
                if (status.hostKeyNew) {
                    body += "\nFirst connection to this server; its host key is recorded: " +
                            status.hostKey;
                }
                return Notice{again ? "Connected again" : "Connected", std::move(body)};
            }
            return std::nullopt;
        }
        case TunnelState::kWaiting: {
            // quiet_ is lifted only when the connection that just dropped had held for kQuiet
            // (300000 ms); a shorter one keeps later lost notices silent.
            if (wasConnected && now - connectedSince_ >= kQuiet) quiet_ = false;
            if (wasConnected && !pendingLost_) {
                pendingLost_ = now + kGrace;
                pendingBody_ = status.message + "; reconnecting by itself";
            }
            // The same reason twice in a row is a loop that waiting will not
            // end: said once, with the way out.
            repeats_ = status.reason == lastWaitReason_ ? repeats_ + 1 : 1;
            lastWaitReason_ = status.reason;
            const std::string_view hint = rowOf(status.reason).forDesktop;
            // Only the second wait in a row gives a notice: reasons A then A give one, and a third
            // A gives none. Once A has been hinted, another A, A stays quiet until a connection or
            // a stop resets hinted_. Reasons with an empty desktop hint never give one.
            if (repeats_ != 2 || hint.empty() || hinted_ == status.reason) return std::nullopt;
            hinted_ = status.reason;
            return Notice{"Cannot connect", status.message + "; " + std::string(hint)};
        }
        case TunnelState::kFailed:
            pendingLost_.reset();
            // A repeated failure is not shown again until a connection or a stop resets
            // shownFailure_.
            if (status.reason == shownFailure_) return std::nullopt;
            shownFailure_ = status.reason;
            // Also what removing the profile in use ends in: disconnected,
            // not refused.
            return Notice{
                status.reason == Reason::kNoProfile ? "No profile in use" : "Cannot connect",
                status.message};
        case TunnelState::kStopped:
            lastWaitReason_ = Reason::kNone;
            hinted_ = Reason::kNone;
            pendingLost_.reset();
            shownFailure_ = Reason::kNone;
            lostShown_ = false;
            return std::nullopt;
        case TunnelState::kConnecting:
            // A dialog waits for the person: asked, not lost.
            if (status.waitingFor.empty()) return std::nullopt;
            pendingLost_.reset();
            return Notice{"Moletrail needs your " + status.waitingFor,
                          "Type the " + status.waitingFor + " for " + status.destination +
                              " in the dialog to connect"};
    }
    return std::nullopt;
}

std::optional<Notice> NoticeCoalescer::due(WallClock::time_point now) {
    if (!pendingLost_ || now < *pendingLost_) return std::nullopt;
    pendingLost_.reset();
    // The grace ran out, but an earlier lost notice still stands or the quiet period holds, so
    // this drop is not told.
    if (lostShown_ || quiet_) return std::nullopt;
    lostShown_ = true;
    quiet_ = true;
    return Notice{"Connection lost", pendingBody_};
}

}  // namespace moletrail::app
