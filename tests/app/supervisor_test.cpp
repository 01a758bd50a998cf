/*
 * Checks the Supervisor, which moves one tunnel through connecting, connected, waiting, failed and
 * stopped as events come in, and asks a TunnelDriver to start, stop and check the tunnel and to
 * schedule or cancel a retry. FakeDriver only records those requests, so each test feeds events
 * and then reads the driver's counters and the supervisor's status. The clock is a lambda over the
 * test's `now`, moved by hand, and the random source always gives 0.5, so every wait is fixed. The
 * usual way up is up(), then portOpened(), then tunnelChecked(true); a fourth constructor argument
 * of false makes a supervisor that never retries.
 */
#include "app/supervisor.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/backoff.h"

namespace moletrail::app {
namespace {

// Only started is set; reason and message keep their defaults.
StartOutcome started() {
    StartOutcome outcome;
    outcome.started = true;
    return outcome;
}

// started keeps its default, and the message is always "why".
StartOutcome notStarted(Reason reason) {
    StartOutcome outcome;
    outcome.reason = reason;
    outcome.message = "why";
    return outcome;
}

// Records what the supervisor asks for; starting succeeds unless told.
class FakeDriver : public TunnelDriver {
  public:
    // Each start is counted and returns nextStart carrying the current profile, so a test that
    // changes profile makes the supervisor see a different profile id.
    StartOutcome startTunnel() override {
        ++starts;
        StartOutcome outcome = nextStart;
        outcome.profileId = profile;
        return outcome;
    }
    void stopTunnel() override { ++stops; }
    void checkTunnel(Duration timeout) override { checks.push_back(timeout); }
    // retry keeps only the latest delay, and cancelRetry clears it, so has_value tells whether a
    // retry is still pending.
    void scheduleRetry(Duration delay) override { retry = delay; }
    void cancelRetry() override { retry.reset(); }
    // Each reported state is kept, so the number of entries counts how many changes were told.
    void stateChanged(const TunnelStatus& status) override { states.push_back(status.state); }

    StartOutcome nextStart = started();
    std::string profile = "A";
    int starts = 0;
    int stops = 0;
    std::vector<Duration> checks;
    std::optional<Duration> retry;
    std::vector<TunnelState> states;
};

class SupervisorTest : public ::testing::Test {
  protected:
    WallClock::time_point now{std::chrono::hours(1000)};
    FakeDriver driver;
    // The lambda reads the member `now`, so advancing `now` moves the supervisor's clock.
    Supervisor supervisor{driver, [this] { return now; }, [] { return 0.5; }};

    // Makes exactly one start, so tests that call it count later starts from 1.
    void connect() {
        supervisor.up();
        supervisor.portOpened();
        supervisor.tunnelChecked(true, "");
        ASSERT_EQ(supervisor.status().state, TunnelState::kConnected);
    }
};

TEST_F(SupervisorTest, ConnectedOnlyAfterTheTunnelCheckPasses) {
    supervisor.up();
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);
    supervisor.portOpened();
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);
    ASSERT_EQ(driver.checks.size(), 1u);
    // A failed check stops ssh, waits with the tunnel-check reason and schedules a retry.
    supervisor.tunnelChecked(false, "no answer");
    EXPECT_EQ(supervisor.status().state, TunnelState::kWaiting);
    EXPECT_STREQ(reasonCode(supervisor.status().reason), "tunnel-check");
    EXPECT_EQ(driver.stops, 1);
    EXPECT_TRUE(driver.retry);
}

// A fresh driver and supervisor per case keep the attempts and waits of one outcome from affecting
// the next.
TEST_F(SupervisorTest, EachOutcomeHasItsPolicy) {
    struct Case {
        SshOutcome outcome;
        TunnelState state;
        const char* reason;
    };
    const Case cases[] = {
        {SshOutcome::kAuthenticationRefused, TunnelState::kFailed, "authentication"},
        {SshOutcome::kHostKeyChanged, TunnelState::kFailed, "host-key-changed"},
        {SshOutcome::kConnectionRefused, TunnelState::kWaiting, "connection-refused"},
        {SshOutcome::kNameNotResolved, TunnelState::kWaiting, "name-not-resolved"},
        {SshOutcome::kNetworkUnreachable, TunnelState::kWaiting, "network-unreachable"},
        {SshOutcome::kTimedOut, TunnelState::kWaiting, "timed-out"},
        {SshOutcome::kLocalPortUnavailable, TunnelState::kWaiting, "port-in-use"},
        {SshOutcome::kProxyFailed, TunnelState::kWaiting, "proxy"},
        {SshOutcome::kClosedByServer, TunnelState::kWaiting, "closed-by-server"},
        {SshOutcome::kKilled, TunnelState::kWaiting, "ssh-killed"},
        {SshOutcome::kOther, TunnelState::kWaiting, "ssh-ended"},
        {SshOutcome::kForwardingRefused, TunnelState::kFailed, "forwarding-refused"},
        {SshOutcome::kRemotePortHeld, TunnelState::kWaiting, "remote-port-held"},
        {SshOutcome::kMethodRefused, TunnelState::kFailed, "method-refused"},
        {SshOutcome::kKeyRefused, TunnelState::kFailed, "key-refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        FakeDriver fresh;
        Supervisor subject(
            fresh, [this] { return now; }, [] { return 0.5; });
        subject.up();
        subject.sshEnded({c.outcome, "why"});
        EXPECT_EQ(subject.status().state, c.state);
        EXPECT_STREQ(reasonCode(subject.status().reason), c.reason);
        EXPECT_EQ(subject.status().message, "why");
        EXPECT_EQ(fresh.retry.has_value(), c.state == TunnelState::kWaiting);
        // No retry of its own after a failure: the timer never fires it.
        subject.retryDue();
        EXPECT_EQ(fresh.starts, c.state == TunnelState::kWaiting ? 2 : 1);
    }
}

// A forward the server refuses leaves the tunnel up, and is told there.
TEST_F(SupervisorTest, ANoteWhileConnectedIsItsMessageAndLastsTillTheStateChanges) {
    supervisor.up();
    // While connecting, the note is dropped, not kept for later.
    supervisor.noteWhileConnected("refused 8080");
    EXPECT_EQ(supervisor.status().message, "");  // connecting: not yet
    supervisor.portOpened();
    supervisor.tunnelChecked(true, "");
    const auto changes = driver.states.size();
    // The same note twice reports one change, not two.
    supervisor.noteWhileConnected("refused 8080");
    supervisor.noteWhileConnected("refused 8080");
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnected);
    EXPECT_EQ(supervisor.status().message, "refused 8080");
    EXPECT_EQ(driver.states.size(), changes + 1);
    // An ending of ssh replaces the note with its own message.
    supervisor.sshEnded({SshOutcome::kClosedByServer, "closed"});
    EXPECT_EQ(supervisor.status().message, "closed");
}

// The server frees a dead session's port when its keep-alives give up on
// it: the waits stay short meanwhile, however many attempts it takes.
TEST_F(SupervisorTest, ARemotePortHeldIsTriedAgainSoonEveryTime) {
    supervisor.up();
    for (int i = 0; i < 12; ++i) {
        supervisor.sshEnded({SshOutcome::kRemotePortHeld, "held"});
        // The wait is the port-in-use floor on every round, however many rounds have passed.
        EXPECT_EQ(*driver.retry, rowOf(Reason::kPortInUse).floor);
        supervisor.retryDue();
    }
}

TEST_F(SupervisorTest, WaitsGrowAndResetAfterAConnectionThatHeld) {
    supervisor.up();
    std::vector<Duration> waits;
    // Attempts: up() makes the first, and each of the nine retryDue calls adds one, giving 10.
    for (int i = 0; i < 9; ++i) {
        supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
        waits.push_back(*driver.retry);
        supervisor.retryDue();
    }
    EXPECT_LE(waits[0], Backoff::kFirstMax);
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GE(waits[i], waits[i - 1]);
    EXPECT_EQ(waits.back(), Duration(52500));  // the minute's cap, less the jitter
    EXPECT_EQ(supervisor.status().attempts, 10);

    // A connection that dropped at once does not reset the waits...
    supervisor.portOpened();
    supervisor.tunnelChecked(true, "");
    // The connection ended before kHeld had passed, so the grown wait stays.
    supervisor.sshEnded({SshOutcome::kClosedByServer, "closed"});
    EXPECT_EQ(*driver.retry, Duration(52500));
    // ...one that held does.
    supervisor.retryDue();
    supervisor.portOpened();
    supervisor.tunnelChecked(true, "");
    // With kHeld elapsed the connection counts as one that held: the wait starts from the first
    // again and attempts drop to 0.
    now += Supervisor::kHeld;
    supervisor.sshEnded({SshOutcome::kClosedByServer, "closed"});
    EXPECT_LE(*driver.retry, Backoff::kFirstMax);
    EXPECT_EQ(supervisor.status().attempts, 0);
}

TEST_F(SupervisorTest, ThePortInUseWaitsAtLeastItsFloor) {
    // A port found busy before ssh starts waits exactly the floor.
    driver.nextStart = notStarted(Reason::kPortInUse);
    supervisor.up();
    EXPECT_EQ(supervisor.status().state, TunnelState::kWaiting);
    EXPECT_EQ(*driver.retry, rowOf(Reason::kPortInUse).floor);
}

TEST_F(SupervisorTest, AProblemOfTheProfileFailsWithoutRetry) {
    // A missing profile fails at once and schedules nothing.
    driver.nextStart = notStarted(Reason::kNoProfile);
    supervisor.up();
    EXPECT_EQ(supervisor.status().state, TunnelState::kFailed);
    EXPECT_FALSE(driver.retry);
}

TEST_F(SupervisorTest, AWorldChangeRetriesAWaitNowAndChecksAConnection) {
    supervisor.up();
    supervisor.sshEnded({SshOutcome::kNetworkUnreachable, "no route"});
    ASSERT_EQ(supervisor.status().state, TunnelState::kWaiting);
    // While waiting, a change starts at once instead of waiting for the timer.
    supervisor.worldChanged();
    EXPECT_EQ(driver.starts, 2);
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);

    supervisor.portOpened();
    supervisor.tunnelChecked(true, "");
    // While connected, a change only asks for a check, with kWakeCheckTimeout; a passing check
    // keeps ssh, a failing one stops it and starts again straight away, without a wait.
    supervisor.worldChanged();
    ASSERT_EQ(driver.checks.back(), Supervisor::kWakeCheckTimeout);
    supervisor.tunnelChecked(true, "");  // still works: kept
    EXPECT_EQ(driver.starts, 2);
    supervisor.worldChanged();
    supervisor.tunnelChecked(false, "no answer");  // looks up, passes nothing: replaced
    EXPECT_EQ(driver.stops, 1);
    EXPECT_EQ(driver.starts, 3);
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);

    // A failure waits for the user, whatever the network does.
    supervisor.sshEnded({SshOutcome::kAuthenticationRefused, "refused"});
    // Failed stays failed: worldChanged starts nothing.
    supervisor.worldChanged();
    EXPECT_EQ(driver.starts, 3);
}

// Early in an outage an unanswered connect is replaced at once, within the
// same outage and without a wait; later, and in the foreground, ssh's own
// timeout ends it.
TEST_F(SupervisorTest, AnUnansweredConnectIsMadeAnewEarlyInAnOutage) {
    connect();
    now += Supervisor::kHeld;
    const auto drop = now;
    supervisor.sshEnded({SshOutcome::kTimedOut, "dead link"});
    supervisor.retryDue();
    ASSERT_EQ(driver.starts, 2);
    // The redial window: one second before kRedialFor after the drop, a connect without an answer
    // is stopped and started again at once, keeping since at the drop and scheduling no retry.
    now += Supervisor::kRedialFor - std::chrono::seconds(1);
    supervisor.connectUnanswered();
    EXPECT_EQ(driver.stops, 1);
    EXPECT_EQ(driver.starts, 3);
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);
    EXPECT_EQ(supervisor.status().since, drop);
    EXPECT_FALSE(driver.retry);

    // Its port open, the connect was answered long ago: checked, not redialled.
    supervisor.portOpened();
    supervisor.connectUnanswered();
    EXPECT_EQ(driver.starts, 3);
    supervisor.tunnelChecked(false, "no answer");
    supervisor.retryDue();
    EXPECT_EQ(driver.starts, 4);

    // now is now exactly kRedialFor after the drop, and the redial no longer happens, so the
    // window ends just before kRedialFor.
    now += std::chrono::seconds(1);
    supervisor.connectUnanswered();
    EXPECT_EQ(driver.starts, 4);
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);

    FakeDriver foreground;
    // The false argument makes this supervisor run without retries, and it ignores
    // connectUnanswered.
    Supervisor once{foreground, [this] { return now; }, [] { return 0.5; }, false};
    once.up();
    once.connectUnanswered();
    EXPECT_EQ(foreground.starts, 1);
}

TEST_F(SupervisorTest, UserControls) {
    // Starts counted: connect 1, up after the failure 2, the second up 3, the edited profile 4,
    // profile B 5, reconnect 6.
    connect();
    supervisor.up();  // already connected: nothing new
    EXPECT_EQ(driver.starts, 1);
    supervisor.down();
    EXPECT_EQ(supervisor.status().state, TunnelState::kStopped);
    EXPECT_EQ(driver.stops, 1);
    // After down, a late ending of ssh does not move the state out of stopped.
    supervisor.sshEnded({SshOutcome::kKilled, "stopped"});  // late news of the stopped ssh
    EXPECT_EQ(supervisor.status().state, TunnelState::kStopped);
    supervisor.profileChanged("B");  // stopped: stays stopped
    EXPECT_EQ(driver.starts, 1);

    supervisor.up();
    supervisor.sshEnded({SshOutcome::kAuthenticationRefused, "refused"});
    // A user's up after a failure counts attempts from 1 again.
    supervisor.up();  // the user acted: a fresh attempt
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);
    EXPECT_EQ(supervisor.status().attempts, 1);

    supervisor.profileChanged("A");  // the same profile: kept
    EXPECT_EQ(driver.starts, 3);
    // The second argument marks the same profile as edited, which restarts it.
    supervisor.profileChanged("A", true);  // the same profile, edited
    EXPECT_EQ(driver.starts, 4);
    driver.profile = "B";
    supervisor.profileChanged("B");
    EXPECT_EQ(driver.starts, 5);
    // The status takes its profile id from what startTunnel returned.
    EXPECT_EQ(supervisor.status().profileId, "B");
    supervisor.reconnect();
    EXPECT_EQ(driver.starts, 6);
}

// `since` is when the outage began, through every attempt and wait of it;
// a connection, a stop and a fresh start by the user each begin anew.
TEST_F(SupervisorTest, SinceKeepsTheStartOfAnOutage) {
    // Each call moves the clock 7 seconds, so every since check tells one moment apart from the
    // next.
    const auto later = [this] { now += std::chrono::seconds(7); };
    connect();
    now += Supervisor::kHeld;
    const auto drop = now;
    supervisor.sshEnded({SshOutcome::kConnectionRefused, "dropped"});
    for (int i = 0; i < 3; ++i) {
        later();
        supervisor.retryDue();
        EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);
        later();
        supervisor.sshEnded({SshOutcome::kTimedOut, "silent"});
        EXPECT_EQ(supervisor.status().state, TunnelState::kWaiting);
        EXPECT_EQ(supervisor.status().since, drop);
    }
    // The held connection reset attempts to 0, then the three retries made 3.
    EXPECT_EQ(supervisor.status().attempts, 3);
    later();
    supervisor.retryDue();
    supervisor.sshEnded({SshOutcome::kAuthenticationRefused, "refused"});
    EXPECT_EQ(supervisor.status().state, TunnelState::kFailed);
    // A failure keeps the outage's start.
    EXPECT_EQ(supervisor.status().since, drop);

    later();
    supervisor.up();  // the user starts afresh
    EXPECT_EQ(supervisor.status().since, now);
    const auto start = now;
    later();
    supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
    // The first ending after a fresh up keeps the up's moment, not the ending's.
    EXPECT_EQ(supervisor.status().since, start);
    later();
    supervisor.reconnect();
    EXPECT_EQ(supervisor.status().since, now);
    later();
    supervisor.portOpened();
    supervisor.tunnelChecked(true, "");
    // A connection sets since to the moment it was checked.
    EXPECT_EQ(supervisor.status().since, now);
    later();
    supervisor.down();
    EXPECT_EQ(supervisor.status().since, now);
}

// The person at the dialog: asking is shown without leaving `connecting`,
// the login's own end decides over ssh's, and a stored secret or a display
// starts again only the failures that waited for one.
TEST_F(SupervisorTest, TheLoginsOwnOutcomes) {
    supervisor.up();
    const auto changes = driver.states.size();
    // Asking for a password keeps the state connecting but reports one change, for the waitingFor
    // field.
    supervisor.personAsked("password");
    EXPECT_EQ(supervisor.status().state, TunnelState::kConnecting);
    EXPECT_EQ(supervisor.status().waitingFor, "password");
    EXPECT_EQ(driver.states.size(), changes + 1);
    supervisor.personAsked("password");  // no change, no report
    EXPECT_EQ(driver.states.size(), changes + 1);
    // Ending the login with cancelled fails without retry and clears waitingFor.
    supervisor.loginEnded(Reason::kCancelled, "the dialog was cancelled");
    EXPECT_EQ(supervisor.status().state, TunnelState::kFailed);
    EXPECT_STREQ(reasonCode(supervisor.status().reason), "cancelled");
    EXPECT_EQ(supervisor.status().waitingFor, "");
    EXPECT_FALSE(driver.retry);
    supervisor.personAsked("password");  // only while connecting
    EXPECT_EQ(supervisor.status().waitingFor, "");

    struct Case {
        const char* reason;
        bool bySecret, byDisplay;
    };
    // Which failed reasons a changed secret restarts and which an available dialog restarts;
    // host-key-changed and profile-invalid wait for neither.
    const Case cases[] = {
        {"needs-password", true, true},    {"needs-passphrase", true, true},
        {"authentication", true, false},   {"cancelled", true, false},
        {"no-answer", true, false},        {"host-key-changed", false, false},
        {"profile-invalid", false, false}, {"needs-code", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        for (const bool bySecret : {true, false}) {
            FakeDriver fresh;
            Supervisor subject(
                fresh, [this] { return now; }, [] { return 0.5; });
            fresh.nextStart = notStarted(*reasonOfCode(c.reason));
            subject.up();
            ASSERT_EQ(subject.status().state, TunnelState::kFailed);
            fresh.nextStart = started();
            // Each reason is tried with both events, on a fresh supervisor each time.
            bySecret ? subject.secretChanged() : subject.dialogAvailable();
            EXPECT_EQ(fresh.starts, (bySecret ? c.bySecret : c.byDisplay) ? 2 : 1);
        }
    }

    // A login that cannot open its hand-over is tried again.
    supervisor.up();
    // A login that could not open its hand-over waits and retries instead of failing.
    supervisor.loginEnded(Reason::kHandover, "not opened");
    EXPECT_EQ(supervisor.status().state, TunnelState::kWaiting);
    // Nothing after the attempt ended: a late report changes nothing.
    supervisor.loginEnded(Reason::kCancelled, "late");
    EXPECT_EQ(supervisor.status().state, TunnelState::kWaiting);
}

// Random values at both ends of the range: the first wait stays within 0 to Duration(50), the
// second within Duration(1500) to Duration(2000), and forty more never pass kCap.
TEST(BackoffTest, JitterStaysInsideItsBounds) {
    for (const double random : {0.0, 0.999}) {
        Backoff backoff([random] { return random; });
        const Duration first = backoff.next();
        EXPECT_GE(first, Duration(0));
        EXPECT_LE(first, Duration(50));
        const Duration second = backoff.next();
        EXPECT_GE(second, Duration(1500));
        EXPECT_LE(second, Duration(2000));
        for (int i = 0; i < 40; ++i) EXPECT_LE(backoff.next(), Backoff::kCap);
    }
}

// Made once, in the foreground: whatever ends it is final, and nothing is
// scheduled to try again.
TEST(SupervisorWithoutRetriesTest, EveryFailureIsFinal) {
    // A fixed clock: nothing here waits for time.
    const auto now = [] { return WallClock::time_point(std::chrono::hours(1000)); };
    {
        FakeDriver driver;
        Supervisor supervisor(
            driver, now, [] { return 0.5; }, false);
        supervisor.up();
        // Without retries, connection-refused fails but keeps its own reason.
        supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
        EXPECT_EQ(supervisor.status().state, TunnelState::kFailed);
        EXPECT_STREQ(reasonCode(supervisor.status().reason), "connection-refused");
        EXPECT_FALSE(driver.retry);
    }
    {
        FakeDriver driver;
        Supervisor supervisor(
            driver, now, [] { return 0.5; }, false);
        supervisor.up();
        supervisor.portOpened();
        // A failed check stops ssh and fails instead of waiting.
        supervisor.tunnelChecked(false, "no answer");
        EXPECT_EQ(supervisor.status().state, TunnelState::kFailed);
        EXPECT_EQ(driver.stops, 1);
        EXPECT_FALSE(driver.retry);
    }
    {
        FakeDriver driver;
        // Even a busy port, which would wait its floor, fails here.
        driver.nextStart = notStarted(Reason::kPortInUse);
        Supervisor supervisor(
            driver, now, [] { return 0.5; }, false);
        supervisor.up();
        EXPECT_EQ(supervisor.status().state, TunnelState::kFailed);
        EXPECT_FALSE(driver.retry);
    }
}

// The user's up (after a failure) and reconnect (in the middle of growing
// waits) start from the first wait again; a port-in-use that ssh reports
// waits at least its floor, as one found before starting does.
TEST_F(SupervisorTest, UserActionsStartFromTheFirstWaitAndSshsPortInUseKeepsItsFloor) {
    supervisor.up();
    supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
    const Duration first = *driver.retry;
    for (int i = 0; i < 4; ++i) {
        supervisor.retryDue();
        supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
    }
    ASSERT_GT(*driver.retry, first);
    // reconnect brings the backoff back to its first wait, even after four grown waits.
    supervisor.reconnect();
    supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
    EXPECT_EQ(*driver.retry, first);

    for (int i = 0; i < 4; ++i) {
        supervisor.retryDue();
        supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
    }
    supervisor.retryDue();
    supervisor.sshEnded({SshOutcome::kHostKeyChanged, "changed"});
    ASSERT_EQ(supervisor.status().state, TunnelState::kFailed);
    // An up after a failure resets both attempts and waits.
    supervisor.up();
    EXPECT_EQ(supervisor.status().attempts, 1);
    supervisor.sshEnded({SshOutcome::kConnectionRefused, "refused"});
    EXPECT_EQ(*driver.retry, first);

    supervisor.retryDue();
    // A busy port reported by ssh maps to port-in-use and waits at least the floor, as one found
    // before starting does.
    supervisor.sshEnded({SshOutcome::kLocalPortUnavailable, "bind: Address already in use"});
    EXPECT_STREQ(reasonCode(supervisor.status().reason), "port-in-use");
    EXPECT_GE(*driver.retry, rowOf(Reason::kPortInUse).floor);
}

}  // namespace
}  // namespace moletrail::app
