/*
 * Checks two things. NoticeCoalescer turns a stream of tunnel statuses, each stamped with a time
 * the test chooses, into the few desktop notices worth showing, holding drops back for a grace
 * period to see if they heal. answerRequest parses one JSON request line, calls the named command
 * on a ControlTarget and returns one JSON answer line with the status and every tunnel. statusOf
 * builds the statuses both parts use, and RecordingTarget writes each call it receives into a
 * string the tests compare.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/control_protocol.h"
#include "app/notices.h"

namespace moletrail::app {
namespace {

// The message is "because" only when a reason code is given. The fixed port and destination
// reappear in notice bodies and in the protocol's "socks" and tunnel fields.
TunnelStatus statusOf(TunnelState state, std::string_view reason = "") {
    TunnelStatus status;
    status.state = state;
    status.reason = *reasonOfCode(reason);
    status.message = reason.empty() ? "" : "because";
    status.port = 7070;
    status.destination = "alice@example.org:22";
    return status;
}

TEST(NoticeCoalescerTest, AFlappingNetworkGivesOneLostNoticeAndOneBack) {
    NoticeCoalescer notices;
    // A fixed time far from zero; the tests move it forward by hand, so no real time passes.
    auto now = WallClock::time_point(std::chrono::hours(1000));
    int shown = 0;
    // Adds one for every notice the coalescer returns.
    const auto count = [&](const std::optional<Notice>& notice) { shown += notice ? 1 : 0; };
    count(notices.changed(statusOf(TunnelState::kConnected), now));
    EXPECT_EQ(shown, 1);  // the first connection is announced
    // Twenty drops of 30 s each, with a minute of connection between them.
    for (int i = 0; i < 20; ++i) {
        count(notices.changed(statusOf(TunnelState::kWaiting, "timed-out"), now));
        now += std::chrono::seconds(30);
        // Asks for any notice held back until this time, here 30 s after the drop.
        count(notices.due(now));
        count(notices.changed(statusOf(TunnelState::kConnected), now));
        now += std::chrono::seconds(60);
    }
    // Of 20 drops and returns, only the first drop and its return are shown.
    EXPECT_EQ(shown, 3);  // connected; lost; connected again

    // After a connection that held, a drop is news again.
    now += NoticeCoalescer::kQuiet;
    count(notices.changed(statusOf(TunnelState::kWaiting, "timed-out"), now));
    // The held-back drop is shown once its grace has passed.
    count(notices.due(now + NoticeCoalescer::kGrace));
    EXPECT_EQ(shown, 4);
}

TEST(NoticeCoalescerTest, ADropThatHealsInTheGraceIsNotShownAndFailuresAreShownOnce) {
    NoticeCoalescer notices;
    auto now = WallClock::time_point(std::chrono::hours(1000));
    notices.changed(statusOf(TunnelState::kConnected), now);
    EXPECT_FALSE(notices.changed(statusOf(TunnelState::kWaiting, "closed-by-server"), now));
    // The drop is held back, so something is due later.
    ASSERT_TRUE(notices.nextDue());
    EXPECT_FALSE(notices.changed(statusOf(TunnelState::kConnected), now + std::chrono::seconds(2)));
    // Healed 2 s after the drop, within the grace, so nothing is shown when it comes due.
    EXPECT_FALSE(notices.due(now + NoticeCoalescer::kGrace));

    // A failure is shown at once, with the status message as its body.
    const auto failure = notices.changed(statusOf(TunnelState::kFailed, "authentication"), now);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->body, "because");
    EXPECT_FALSE(notices.changed(statusOf(TunnelState::kFailed, "authentication"), now));
    // Neither the same failure again nor the stop after it is shown.
    EXPECT_FALSE(notices.changed(statusOf(TunnelState::kStopped), now));
}

// A loop on one reason that waiting will not mend is told once, at its
// second attempt, with the way out; other reasons wait quietly.
TEST(NoticeCoalescerTest, ALoopOnOneReasonIsToldOnceWithTheWayOut) {
    NoticeCoalescer notices;
    auto now = WallClock::time_point(std::chrono::hours(1000));
    // The first attempt with this reason is quiet; the second is told.
    EXPECT_FALSE(notices.changed(statusOf(TunnelState::kWaiting, "name-not-resolved"), now));
    const auto second = notices.changed(statusOf(TunnelState::kWaiting, "name-not-resolved"), now);
    ASSERT_TRUE(second);
    // A desktop notice sends nobody to a terminal.
    EXPECT_NE(second->body.find("in the profile window"), std::string::npos);
    EXPECT_EQ(second->body.find("moletrail "), std::string::npos);
    for (int i = 0; i < 5; ++i) {
        // Told once: further attempts with the same reason stay quiet.
        EXPECT_FALSE(notices.changed(statusOf(TunnelState::kWaiting, "name-not-resolved"), now));
    }
    EXPECT_FALSE(notices.changed(statusOf(TunnelState::kWaiting, "port-in-use"), now));
    // A new reason counts its own attempts and is told at its second.
    const auto port = notices.changed(statusOf(TunnelState::kWaiting, "port-in-use"), now);
    ASSERT_TRUE(port);
    EXPECT_NE(port->body.find("another local port"), std::string::npos);
    EXPECT_EQ(port->body.find("moletrail "), std::string::npos);
    for (int i = 0; i < 3; ++i) {
        // Connection refused is among the reasons that are never told, however often they repeat.
        EXPECT_FALSE(notices.changed(statusOf(TunnelState::kWaiting, "connection-refused"), now));
    }
}

// Two tunnels, `status_` and `other_`, so answers list both; every call that is carried out is
// written into `calls`.
class RecordingTarget : public ControlTarget {
  public:
    const TunnelStatus& status() const override { return status_; }
    std::vector<TunnelStatus> tunnels() const override { return {status_, other_}; }
    std::optional<std::string> up(const std::vector<std::string>& ids) override {
        return call("up", ids);
    }
    std::optional<std::string> down(const std::vector<std::string>& ids) override {
        return call("down", ids);
    }
    std::optional<std::string> reconnect(const std::vector<std::string>& ids) override {
        return call("reconnect", ids);
    }
    // Records the command with its profiles; refuses the profile "gone".
    std::optional<std::string> call(const char* name, const std::vector<std::string>& ids) {
        // Every id is checked before anything is recorded, so a list naming "gone" records
        // nothing, not even the ids before it.
        for (const auto& id : ids) {
            if (id == "gone") return "no profile has the id gone";
        }
        calls += name;
        // Each call is written as "name:id:id " with a trailing space, and no ids when none are
        // named.
        for (const auto& id : ids) calls += ":" + id;
        calls += " ";
        return std::nullopt;
    }
    void quit() override { calls += "quit "; }
    void useActivatedProfile() override { calls += "use "; }
    void wake() override { calls += "wake "; }
    void settingsChanged() override { calls += "settings "; }
    void secretChanged() override { calls += "secret "; }
    std::string calls;
    // The tunnel in use: waiting on a refused connection, which the status answers check.
    TunnelStatus status_ = statusOf(TunnelState::kWaiting, "connection-refused");
    TunnelStatus other_ = statusOf(TunnelState::kConnected);
};

// A server met for the first time is told with its key, whatever else
// the coalescing would keep quiet: after a reconnect by hand, too.
TEST(NoticeCoalescerTest, AFirstContactIsShownWithTheHostKey) {
    NoticeCoalescer notices;
    const auto now = WallClock::time_point(std::chrono::hours(1000));
    auto first = statusOf(TunnelState::kConnected);
    first.hostKey = "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0";
    first.hostKeyNew = true;
    // hostKeyNew makes this connection a first contact, which is shown with the key.
    const auto shown = notices.changed(first, now);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, "Connected");
    EXPECT_EQ(shown->body,
              "SOCKS proxy on 127.0.0.1:7070 through alice@example.org:22\nFirst connection to "
              "this server; its host key is recorded: "
              "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0");
    notices.changed(statusOf(TunnelState::kConnecting), now);
    auto known = statusOf(TunnelState::kConnected);
    known.hostKey = first.hostKey;
    // A known key on reconnecting is not news.
    EXPECT_FALSE(notices.changed(known, now));
    notices.changed(statusOf(TunnelState::kConnecting), now);
    first.hostKey = "SHA256:forgotten-and-new";
    // A new key is shown again, though coalescing would otherwise keep this reconnection quiet.
    ASSERT_TRUE(notices.changed(first, now));
}

// A tunnel without SOCKS has no proxy port to name.
TEST(NoticeCoalescerTest, ATunnelWithoutSocksIsForwardsReady) {
    NoticeCoalescer notices;
    auto forwards = statusOf(TunnelState::kConnected);
    // Port 0 stands for no SOCKS proxy.
    forwards.port = 0;
    const auto shown = notices.changed(forwards, WallClock::time_point(std::chrono::hours(1)));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->body, "Forwards ready through alice@example.org:22");
}

TEST(ControlProtocolTest, CommandsReachTheTargetAndAnswerWithTheStatus) {
    RecordingTarget target;
    target.status_.profileId = "ID";
    // Milliseconds since the epoch, which the answer gives as a UTC time with milliseconds and a
    // trailing Z.
    target.status_.nextRetry = WallClock::time_point(std::chrono::milliseconds(1765449697250));
    for (const char* command :
         {"status", "up", "down", "reconnect", "use", "wake", "settings", "secret", "quit"}) {
        const auto answer = nlohmann::json::parse(
            answerRequest(std::string(R"({"command":")") + command + "\"}", target, 42));
        ASSERT_TRUE(answer["ok"].get<bool>()) << command;
        const auto& status = answer["status"];
        EXPECT_EQ(status["state"], "waiting");
        EXPECT_EQ(status["reason"], "connection-refused");
        EXPECT_EQ(status["socks"], "127.0.0.1:7070");
        EXPECT_EQ(status["next_retry"], "2025-12-11T10:41:37.250Z");
        EXPECT_EQ(status["profile"]["proxy_id"], "ID");
        EXPECT_TRUE(status["attempts"].is_number());
        // Every command, status included, answers with the full status of the tunnel in use.
        EXPECT_EQ(status["pid"], 42);
    }
    // Status calls nothing on the target; every other command is recorded in the order sent, with
    // no ids since none were named.
    EXPECT_EQ(target.calls, "up down reconnect use wake settings secret quit ");
}

// Up, down and reconnect carry the profiles they name to the target; a
// refusal is the answer, and every answer lists all tunnels beside the
// one in use.
TEST(ControlProtocolTest, NamedProfilesReachTheTargetAndEveryTunnelIsListed) {
    RecordingTarget target;
    const auto both =
        nlohmann::json::parse(answerRequest(R"({"command":"up","profiles":["A","B"]})", target, 1));
    ASSERT_TRUE(both["ok"].get<bool>());
    // Both tunnels are listed, the one in use first.
    ASSERT_EQ(both["tunnels"].size(), 2u);
    EXPECT_EQ(both["tunnels"][0]["state"], "waiting");
    EXPECT_EQ(both["tunnels"][1]["state"], "connected");
    answerRequest(R"({"command":"down","profiles":["B"]})", target, 1);
    // An empty list names no profiles, so reconnect is recorded without ids.
    answerRequest(R"({"command":"reconnect","profiles":[]})", target, 1);
    EXPECT_EQ(target.calls, "up:A:B down:B reconnect ");
    const auto refused = nlohmann::json::parse(
        answerRequest(R"({"command":"up","profiles":["A","gone"]})", target, 1));
    EXPECT_FALSE(refused["ok"].get<bool>());
    // The target's refusal is passed on word for word as the error.
    EXPECT_EQ(refused["error"], "no profile has the id gone");
    for (const char* request :
         {R"({"command":"up","profiles":"A"})", R"({"command":"down","profiles":[7]})"}) {
        EXPECT_FALSE(nlohmann::json::parse(answerRequest(request, target, 1))["ok"].get<bool>())
            << request;
    }
    // Nothing new was recorded: neither the refused "up" nor the malformed requests reached the
    // target.
    EXPECT_EQ(target.calls, "up:A:B down:B reconnect ");
}

// A line of ssh's log may carry bytes that are not UTF-8 and characters a
// terminal acts on or that reorder text: the answer is valid JSON with the
// bytes replaced and the characters escaped, which a client reads back as
// they were.
TEST(ControlProtocolTest, HiddenCharactersAreEscapedAndBadBytesReplaced) {
    RecordingTarget target;
    // C1 control, DEL, a right-to-left override, a tag character, a stray 0xff byte and a valid
    // "é".
    target.status_.message =
        "csi \u009b2J del \x7f rlo \xe2\x80\xae tag \xf3\xa0\x80\x81 bad \xff caf\xc3\xa9";
    const std::string line = answerRequest(R"({"command":"status"})", target, 1);
    EXPECT_NE(line.find(R"(csi \u009b2J del \u007f rlo \u202e tag \udb40\udc01 bad )"
                        "\xef\xbf\xbd caf\xc3\xa9"),
              std::string::npos)
        << line;
    // Parsed back, the message is the original except for the replaced byte.
    EXPECT_EQ(nlohmann::json::parse(line)["status"]["message"],
              "csi \u009b2J del \x7f rlo \xe2\x80\xae tag \xf3\xa0\x80\x81 bad \xef\xbf\xbd "
              "caf\xc3\xa9");
}

TEST(ControlProtocolTest, BadRequestsAreRefusedWithAReason) {
    RecordingTarget target;
    target.status_.message = "bad byte \xff in ssh's line";  // still one valid JSON line
    EXPECT_TRUE(nlohmann::json::parse(answerRequest(R"({"command":"status"})", target, 1))["ok"]);
    // In order: empty input, not JSON, not an object, no command, a command that is not a string,
    // and an unknown command.
    for (const char* request :
         {"", "not json", "[]", "{}", R"({"command":7})", R"({"command":"explode"})"}) {
        const auto answer = nlohmann::json::parse(answerRequest(request, target, 1));
        EXPECT_FALSE(answer["ok"].get<bool>()) << request;
        // Every refusal carries a reason.
        EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
    // None of the bad requests reached the target.
    EXPECT_EQ(target.calls, "");
}

}  // namespace
}  // namespace moletrail::app
