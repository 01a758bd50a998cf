/*
 * Checks how a tunnel's status becomes text: protocol times in UTC shown in the local zone, the
 * block of lines for one JSON status, the answer that joins several tunnels, and the single log
 * line of a state change. A TimeZone object fixes TZ for each case so the local times in the
 * expectations hold on any machine. The status() helper builds a full JSON status with the
 * optional fields null, and each test sets only what it needs. Profile names come from a lookup
 * passed to statusText and answerText; an empty name makes the text fall back to the profile's id.
 */
#include "app/status_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace moletrail::app {
namespace {

// Sets TZ for the life of the object, and puts the old value back.
class TimeZone {
  public:
    // tzset is called after setenv so that the C library reads the new zone; without it, localtime
    // could keep using the zone it loaded first.
    explicit TimeZone(const char* zone) {
        // A null getenv means TZ was not set at all, so old_ stays empty and the destructor unsets
        // TZ instead of setting it to an empty value.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores the earlier TZ, or removes it, and calls tzset again so later tests see the
    // machine's own zone.
    ~TimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // Empty when TZ was unset before the object was made.
    std::optional<std::string> old_;
};

// Traced: CET-1 is one hour east of UTC, so 10:41:37Z shows as 11:41:37 and the .250 fraction is
// dropped; in July CEST is two hours east, so 23:30Z becomes 01:30 on the next day; EST5 turns
// 02:00Z on the first of January into 21:00 on the last day of the year before.
TEST(StatusTextTest, TimesAreShownInTheLocalZone) {
    struct Case {
        const char* zone;
        const char* utc;
        const char* local;
    };
    // POSIX zone rules, so the test needs no time zone database.
    const Case cases[] = {
        {"UTC0", "2026-12-11T10:41:37.250Z", "2026-12-11 10:41:37 UTC"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-11T10:41:37.250Z", "2026-12-11 11:41:37 CET"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T23:30:00.000Z", "2026-07-02 01:30:00 CEST"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-01-01T02:00:00Z", "2025-12-31 21:00:00 EST"},
        // Not a time of the protocol: shown as it came.
        {"UTC0", "yesterday", "yesterday"},
        {"UTC0", "2026-12-11T10:41:37+01:00", "2026-12-11T10:41:37+01:00"},
    };
    // The TimeZone is made inside the loop, so each case sets its own zone and puts the old one
    // back before the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
        const TimeZone zone(c.zone);
        EXPECT_EQ(localTimeText(c.utc), c.local);
    }
}

// Every optional field is null here; tests put in a reason, message or next_retry when a case
// needs one.
nlohmann::json status(const char* state, int attempts) {
    return {{"state", state},
            {"reason", nullptr},
            {"message", nullptr},
            {"profile", {{"proxy_id", "ID-1"}, {"destination", "ann@host:22"}}},
            {"socks", "127.0.0.1:7070"},
            {"share", false},
            {"since", "2026-12-11T10:41:37.250Z"},
            {"waiting_for", nullptr},
            {"attempts", attempts},
            {"next_retry", nullptr},
            {"pid", 42}};
}

// The lookup knows only ID-1. With a name, the profile line reads name (destination); with an
// empty name, destination (id).
TEST(StatusTextTest, NamesTheProfileAndLeavesOutWhatAStopDoesNotHave) {
    const TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto named = [](const std::string& id) { return id == "ID-1" ? "home" : ""; };
    EXPECT_EQ(statusText(status("connected", 1), named),
              "connected\n"
              "  profile:    home (ann@host:22)\n"
              "  SOCKS:      127.0.0.1:7070\n"
              "  proxy URL:  socks5h://127.0.0.1:7070\n"
              "  since:      2026-12-11 11:41:37 CET\n"
              "  attempts:   1\n");
    // A stopped status leaves out SOCKS, the proxy URL and attempts even though the JSON has them;
    // only the profile and since remain.
    EXPECT_EQ(statusText(status("stopped", 4), [](const std::string&) { return ""; }),
              "stopped\n"
              "  profile:    ann@host:22 (ID-1)\n"
              "  since:      2026-12-11 11:41:37 CET\n");

    auto waiting = status("waiting", 3);
    waiting["reason"] = "timed-out";
    // The expected text shows the escape byte written out as the four characters \x1B, so the
    // message's control bytes reach the terminal only as text.
    waiting["message"] = "no answer\x1b[2J";
    // 10:42:07Z in CET is 11:42:07, and it is shown after the attempts line.
    waiting["next_retry"] = "2026-12-11T10:42:07.000Z";
    const std::string text = statusText(waiting, named);
    EXPECT_NE(text.find("waiting: timed-out\n  no answer\\x1B[2J\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  attempts:   3\n  next retry: 2026-12-11 11:42:07 CET\n"),
              std::string::npos)
        << text;
    // Waiting will not mend a name that does not resolve: the way out follows.
    waiting["reason"] = "name-not-resolved";
    // The hint line comes straight after the message line.
    EXPECT_NE(statusText(waiting, named)
                  .find("  no answer\\x1B[2J\n  check the server's name (a typo?) and mend it with "
                        "'moletrail profile edit'"),
              std::string::npos);
}

// The profile in use comes first and once; other tunnels follow while
// they are not stopped.
TEST(StatusTextTest, AnAnswerShowsTheProfileInUseThenTheOtherTunnelsThatAreUp) {
    const TimeZone zone("UTC0");
    const auto none = [](const std::string&) { return ""; };
    auto work = status("waiting", 2);
    work["profile"]["proxy_id"] = "ID-2";
    work["profile"]["destination"] = "ann@work:22";
    auto db = status("stopped", 0);
    db["profile"]["proxy_id"] = "ID-3";
    const nlohmann::json answer = {{"ok", true},
                                   {"status", status("connected", 1)},
                                   {"tunnels", {status("connected", 1), work, db}}};
    // Each block ends in a newline, so the added "\n" puts one blank line between tunnels. The
    // connected tunnel listed in tunnels is the one in status and appears once; the stopped ID-3
    // is left out.
    EXPECT_EQ(answerText(answer, none),
              statusText(status("connected", 1), none) + "\n" + statusText(work, none));
    // With no tunnels key, only the status block is shown.
    EXPECT_EQ(answerText({{"status", status("connected", 1)}}, none),
              statusText(status("connected", 1), none));
}

TEST(StatusTextTest, ShowsTheHostKeyAndWhetherThisConnectionRecordedIt) {
    const TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto none = [](const std::string&) { return ""; };
    auto connected = status("connected", 1);
    connected["host_key"] = "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0";
    connected["host_key_new"] = true;
    // The host key line comes after the proxy URL, and when host_key_new is true a note follows
    // the key.
    EXPECT_NE(statusText(connected, none)
                  .find("  SOCKS:      127.0.0.1:7070\n"
                        "  proxy URL:  socks5h://127.0.0.1:7070\n"
                        "  host key:   SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0 (new: "
                        "first recorded on this connection)\n"),
              std::string::npos);
    connected["host_key_new"] = false;
    // With host_key_new false, the line ends right after the key.
    EXPECT_NE(statusText(connected, none).find("Nl0\n"), std::string::npos);
}

// The line logged at each change of a tunnel's state: what a person reading
// the log needs, and only what the state has.
TEST(StatusTextTest, TheLoggedLineOfAStateChange) {
    // A fixed point 1000 hours after the clock's epoch; nextRetry values below are set relative to
    // it.
    const WallClock::time_point now{std::chrono::hours(1000)};
    const auto made = [](TunnelState state, Reason reason = Reason::kNone,
                         std::string message = "") {
        TunnelStatus status;
        status.state = state;
        status.reason = reason;
        status.message = std::move(message);
        status.destination = "ann@work:22";
        status.port = 1080;
        return status;
    };
    struct Case {
        const char* what;
        TunnelStatus status;
        std::string line;
    };
    // Several cases start from the same made() status and differ only in a field set afterwards by
    // index, so moving a case in this array also means changing the index lines below.
    Case cases[] = {
        {"connecting", made(TunnelState::kConnecting), "State: connecting to ann@work:22"},
        {"a dialog asks", made(TunnelState::kConnecting),
         "State: connecting to ann@work:22, waiting for the password in a dialog"},
        {"connected", made(TunnelState::kConnected),
         "State: connected; SOCKS proxy on 127.0.0.1:1080 through ann@work:22"},
        {"connected without SOCKS", made(TunnelState::kConnected),
         "State: connected; forwards ready through ann@work:22"},
        {"connected and shared", made(TunnelState::kConnected),
         "State: connected; SOCKS proxy on 127.0.0.1:1080 through ann@work:22 (shared: anyone "
         "on this machine's networks can use it, without a password)"},
        {"a note while connected", made(TunnelState::kConnected, Reason::kNone, "refused 8080"),
         "State: connected: refused 8080; SOCKS proxy on 127.0.0.1:1080 through ann@work:22"},
        {"waiting", made(TunnelState::kWaiting, Reason::kTimedOut, "no answer"),
         "State: waiting (timed-out): no answer; next attempt in 2 s"},
        {"waiting, rounded up", made(TunnelState::kWaiting, Reason::kTimedOut, "no answer"),
         "State: waiting (timed-out): no answer; next attempt in 3 s"},
        {"failed", made(TunnelState::kFailed, Reason::kAuthentication, "refused"),
         "State: failed (authentication): refused"},
        {"stopped", made(TunnelState::kStopped), "State: stopped"},
    };
    // Case 1 differs from case 0 only in waitingFor, which adds the dialog clause.
    cases[1].status.waitingFor = "password";
    // A port of zero means no SOCKS proxy, so the connected line speaks of forwards instead of an
    // address.
    cases[3].status.port = 0;
    cases[4].status.share = true;
    // 2499 ms shows as 2 s and 2500 ms as 3 s, so the wait is rounded to the nearest second, with
    // a half going up.
    cases[6].status.nextRetry = now + std::chrono::milliseconds(2499);
    cases[7].status.nextRetry = now + std::chrono::milliseconds(2500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stateLogLine(c.status, now), c.line);
    }
}

}  // namespace
}  // namespace moletrail::app
