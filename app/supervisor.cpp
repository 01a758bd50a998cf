/*
 * Keeps the tunnel's state machine. Calls from the user (up, down, reconnect, profileChanged) and
 * reports from the driver (portOpened, tunnelChecked, sshEnded and the rest) change status_, and
 * every change of state goes through enter, which keeps or resets `since` and tells the driver.
 * attempt starts ssh through the driver and enters kConnecting, or goes straight to ended; ended
 * either fails or schedules the one retry and waits, and retryDue then attempts again. checking_
 * marks an outstanding tunnel check, so only one is asked at a time and a late answer is dropped.
 */
#include "app/supervisor.h"

#include <algorithm>

namespace moletrail::app {

const char* stateName(TunnelState state) {
    switch (state) {
        case TunnelState::kConnecting:
            return "connecting";
        case TunnelState::kConnected:
            return "connected";
        case TunnelState::kWaiting:
            return "waiting";
        case TunnelState::kFailed:
            return "failed";
        case TunnelState::kStopped:
            return "stopped";
    }
    // Reached only for a value outside the enum.
    return "stopped";
}

Supervisor::Supervisor(TunnelDriver& driver, std::function<WallClock::time_point()> now,
                       std::function<double()> random, bool retries)
    : driver_(driver), now_(std::move(now)), backoff_(std::move(random)), retries_(retries) {
    status_.since = now_();
}

namespace {

// The states of an outage: from the drop (or the first attempt) through
// the attempts and waits that follow, to the failure that ends them.
bool partOfOutage(TunnelState state) {
    return state == TunnelState::kConnecting || state == TunnelState::kWaiting ||
           state == TunnelState::kFailed;
}

}  // namespace

void Supervisor::enter(TunnelState state, Reason reason, std::string message) {
    // `since` tells how long it has been so: an outage keeps the time it
    // began through its attempts (the count says how many); a connection,
    // a stop, or a new series of attempts asked for by the user, start anew.
    const bool sameOutage =
        partOfOutage(state) && !newSeries_ &&
        (status_.state == TunnelState::kConnecting || status_.state == TunnelState::kWaiting);
    // Worked cases: kWaiting to kConnecting and kConnecting to kFailed keep `since`; kConnected to
    // kWaiting, and kFailed to kConnecting, start it anew. newSeries_ counts for this one enter
    // only.
    newSeries_ = false;
    status_.state = state;
    status_.reason = reason;
    status_.message = std::move(message);
    if (!sameOutage) status_.since = now_();
    status_.waitingFor.clear();
    if (state != TunnelState::kWaiting) status_.nextRetry.reset();
    // The driver hears of every entered state, including a repeat of the same state with a new
    // reason.
    driver_.stateChanged(status_);
}

void Supervisor::attempt(std::string why) {
    // A pending retry and any outstanding check belong to the previous ssh; clearing checking_
    // makes their late tunnelChecked a no-op.
    driver_.cancelRetry();
    checking_ = false;
    // Counts each try, including one that fails to start.
    ++status_.attempts;
    status_.hostKey.clear();
    status_.hostKeyNew = false;
    const StartOutcome outcome = driver_.startTunnel();
    // Copied even when ssh did not start, so the status names the profile of the failed start.
    status_.profileId = outcome.profileId;
    status_.destination = outcome.destination;
    status_.port = outcome.port;
    status_.share = outcome.share;
    if (outcome.started) {
        enter(TunnelState::kConnecting, Reason::kNone, std::move(why));
    } else {
        // A failed start never enters kConnecting: it waits or fails from whatever state it was
        // in.
        ended(outcome.reason, outcome.message);
    }
}

void Supervisor::ended(Reason reason, const std::string& message) {
    const ReasonRow& row = rowOf(reason);
    if (!row.retried || !retries_) {
        driver_.cancelRetry();
        enter(TunnelState::kFailed, reason, message);
        return;
    }
    // The backoff's next delay from the reason's floor, capped by the row's ceiling or else
    // Backoff::kCap.
    const Duration delay = std::min(backoff_.next(row.floor), row.ceiling.value_or(Backoff::kCap));
    // Set before enter, which keeps nextRetry only for kWaiting.
    status_.nextRetry = now_() + delay;
    driver_.scheduleRetry(delay);
    enter(TunnelState::kWaiting, reason, message);
}

void Supervisor::up() {
    switch (status_.state) {
        case TunnelState::kConnecting:
        case TunnelState::kConnected:
            return;
        case TunnelState::kFailed:
        case TunnelState::kStopped:
            backoff_.reset();
            status_.attempts = 0;
            newSeries_ = true;
            [[fallthrough]];
        // From kWaiting the attempt comes at once and keeps the count and the backoff.
        case TunnelState::kWaiting:
            attempt();
    }
}

void Supervisor::down() {
    // Stops ssh and the timer even when already stopped; enter runs only on an actual change.
    driver_.stopTunnel();
    driver_.cancelRetry();
    checking_ = false;
    if (status_.state != TunnelState::kStopped) enter(TunnelState::kStopped);
}

void Supervisor::reconnect() {
    driver_.stopTunnel();
    backoff_.reset();
    status_.attempts = 0;
    newSeries_ = true;
    attempt();
}

void Supervisor::profileChanged(const std::string& activatedId, bool edited) {
    // A stopped tunnel stays stopped, and an unedited switch to the profile already in use changes
    // nothing.
    if (status_.state == TunnelState::kStopped || (activatedId == status_.profileId && !edited)) {
        return;
    }
    reconnect();
}

void Supervisor::hostKeyRead(const std::string& fingerprint, bool recordedNow) {
    status_.hostKey = fingerprint;
    status_.hostKeyNew = recordedNow;
}

void Supervisor::portOpened() {
    // A second port report while a check is outstanding asks for no second check.
    if (status_.state != TunnelState::kConnecting || checking_) return;
    checking_ = true;
    driver_.checkTunnel(kFirstCheckTimeout);
}

void Supervisor::tunnelChecked(bool passed, const std::string& problem) {
    if (!checking_) return;
    checking_ = false;
    if (status_.state == TunnelState::kConnecting) {
        if (passed) {
            enter(TunnelState::kConnected);
            return;
        }
        // Stopped first so that no sshEnded follows for this ssh.
        driver_.stopTunnel();
        ended(Reason::kTunnelCheck, "the tunnel does not carry connections: " + problem);
    } else if (status_.state == TunnelState::kConnected && !passed) {
        // It looked up, but nothing passes any more (typically after a
        // resume): replace it at once.
        driver_.stopTunnel();
        // From kConnected this starts a new `since`, as the previous state was not part of an
        // outage.
        attempt("the connection stopped carrying traffic (" + problem + "); replacing it");
    }
}

void Supervisor::sshEnded(const SshFailure& failure) {
    checking_ = false;
    // An ssh ending while waiting, failed or stopped is stale and ignored.
    if (status_.state != TunnelState::kConnecting && status_.state != TunnelState::kConnected) {
        return;
    }
    // Up for at least kHeld (30 s): the waits and the count start over, whereas a drop after 10 s
    // keeps growing them.
    if (status_.state == TunnelState::kConnected && now_() - status_.since >= kHeld) {
        backoff_.reset();
        status_.attempts = 0;
    }
    ended(reasonOf(failure.outcome), failure.reason);
}

void Supervisor::loginEnded(Reason reason, const std::string& message) {
    checking_ = false;
    if (status_.state != TunnelState::kConnecting && status_.state != TunnelState::kConnected) {
        return;
    }
    ended(reason, message);
}

void Supervisor::noteWhileConnected(const std::string& message) {
    // An unchanged message is not reported again.
    if (status_.state != TunnelState::kConnected || status_.message == message) return;
    status_.message = message;
    driver_.stateChanged(status_);
}

void Supervisor::personAsked(const std::string& what) {
    if (status_.state != TunnelState::kConnecting || status_.waitingFor == what) return;
    status_.waitingFor = what;
    driver_.stateChanged(status_);
}

void Supervisor::secretChanged() {
    // Only a failure whose reason's row says a secret mends it is tried again.
    if (status_.state == TunnelState::kFailed && rowOf(status_.reason).mendedBySecret) up();
}

void Supervisor::dialogAvailable() {
    if (status_.state == TunnelState::kFailed && rowOf(status_.reason).mendedByDialog) up();
}

void Supervisor::retryDue() {
    // A timer that fires outside kWaiting is ignored.
    if (status_.state == TunnelState::kWaiting) attempt();
}

void Supervisor::connectUnanswered() {
    // `since` is when the outage began, so 90 s into an outage the attempt is made anew while at
    // 150 s it is left to ssh's own timeout.
    if (status_.state != TunnelState::kConnecting || checking_ || !retries_ ||
        now_() - status_.since >= kRedialFor) {
        return;
    }
    driver_.stopTunnel();
    attempt("no answer from the server yet; trying anew");
}

void Supervisor::worldChanged() {
    if (status_.state == TunnelState::kWaiting) {
        attempt();
    } else if (status_.state == TunnelState::kConnected && !checking_) {
        checking_ = true;
        driver_.checkTunnel(kWakeCheckTimeout);
    }
}

}  // namespace moletrail::app
