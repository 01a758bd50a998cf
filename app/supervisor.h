// The life of the tunnel: when to start ssh, when to believe it works, and
// when and whether to try again. It decides; a TunnelDriver does (starts
// and ends ssh, checks the tunnel, keeps the one retry timer), so the
// decisions can be tested without processes or clocks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/backoff.h"
#include "app/reason.h"
#include "profiles/ssh_outcome.h"

namespace moletrail::app {

enum class TunnelState { kConnecting, kConnected, kWaiting, kFailed, kStopped };
const char* stateName(TunnelState state);

using WallClock = std::chrono::system_clock;
using Duration = std::chrono::milliseconds;

struct TunnelStatus {
    TunnelState state = TunnelState::kStopped;
    Reason reason = Reason::kNone;
    std::string message;  // the reason for a person
    // When the state began; through an outage, when the outage began.
    WallClock::time_point since{};
    int attempts = 0;  // connection attempts since the last one that held
    std::optional<WallClock::time_point> nextRetry;
    // The profile of the current or last attempt.
    std::string profileId;
    std::string destination;
    int port = 0;
    bool share = false;
    // While connecting: what a dialog asks the person for ("password",
    // "passphrase"); "" when nobody is asked.
    std::string waitingFor;
    // The server's host key fingerprint ("SHA256:..."), once this attempt's
    // ssh has logged in; whether ssh recorded it now, meeting the server
    // (or its key) for the first time.
    std::string hostKey;
    bool hostKeyNew = false;
};

// What starting ssh came to.
struct StartOutcome {
    bool started = false;
    Reason reason = Reason::kNone;  // when not started
    std::string message;
    std::string profileId, destination;
    int port = 0;
    bool share = false;
};

class TunnelDriver {
  public:
    virtual ~TunnelDriver() = default;
    // Starts ssh for the activated profile. When it runs, the driver later
    // reports portOpened() or sshEnded().
    virtual StartOutcome startTunnel() = 0;
    // Ends ssh, if it runs, and forgets it (no sshEnded() follows).
    virtual void stopTunnel() = 0;
    // Checks the tunnel end to end; the driver reports tunnelChecked().
    virtual void checkTunnel(Duration timeout) = 0;
    // The one retry timer: retryDue() after `delay`; a new call replaces it.
    virtual void scheduleRetry(Duration delay) = 0;
    virtual void cancelRetry() = 0;
    // The state changed (or its reason did).
    virtual void stateChanged(const TunnelStatus& status) = 0;
};

class Supervisor {
  public:
    // A connection that stayed up this long resets the waits.
    static constexpr Duration kHeld{30000};
    static constexpr Duration kFirstCheckTimeout{15000};
    static constexpr Duration kWakeCheckTimeout{3000};
    // How long into an outage an unanswered connect is made anew.
    static constexpr Duration kRedialFor{120000};

    // `retries` false: every failure is final (a connection made once, in
    // the foreground).
    Supervisor(TunnelDriver& driver, std::function<WallClock::time_point()> now,
               std::function<double()> random, bool retries = true);

    const TunnelStatus& status() const { return status_; }

    // What the user asks for.
    void up();         // connect unless connected or connecting; clears a failure
    void down();       // disconnect and stay so
    void reconnect();  // a fresh connection now, whatever the state
    // Reconnect when the profile in use is another, or was `edited`.
    void profileChanged(const std::string& activatedId, bool edited = false);

    // What the driver reports.
    // The host key ssh met in this attempt (see TunnelStatus::hostKey),
    // told before portOpened().
    void hostKeyRead(const std::string& fingerprint, bool recordedNow);
    void portOpened();
    void tunnelChecked(bool passed, const std::string& problem);
    void sshEnded(const SshFailure& failure);
    // The login ended for a reason of its own (the person cancelled, a
    // secret nobody can give): ssh's log does not decide.
    void loginEnded(Reason reason, const std::string& message);
    // A dialog asks the person (`what` as in TunnelStatus::waitingFor), or
    // was answered ("").
    void personAsked(const std::string& what);
    // Something a person should know of a connection that stays up (a
    // forward the server refuses): its message, while connected.
    void noteWhileConnected(const std::string& message);
    void retryDue();
    // The attempt's connect is unanswered while the kernel sends it again
    // ever more slowly (see connectUnanswered): in the first two minutes of
    // an outage a new attempt replaces it at once, so that the tunnel is
    // back within a second or two of the link; later the attempts and their
    // waits go on as ssh's own timeout ends them.
    void connectUnanswered();

    // A secret was stored, or a dialog can now be shown: a login that failed
    // for want of one is tried again.
    void secretChanged();
    void dialogAvailable();

    // The network came up or the machine woke: a waiting attempt starts now,
    // and a connection that looks up is checked and replaced when it no
    // longer works.
    void worldChanged();

  private:
    void attempt(std::string why = "");
    void enter(TunnelState state, Reason reason = Reason::kNone, std::string message = "");
    // Waits and tries again, or fails, as the reason's row says.
    void ended(Reason reason, const std::string& message);

    TunnelDriver& driver_;
    std::function<WallClock::time_point()> now_;
    Backoff backoff_;
    bool retries_;
    TunnelStatus status_;
    bool checking_ = false;
    bool newSeries_ = false;  // the user started the attempts afresh
};

}  // namespace moletrail::app
