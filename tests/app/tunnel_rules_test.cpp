/*
 * Checks the rules for how tunnels share local ports and profiles. `startProblem` tests new starts
 * against running tunnels and against each other. `givingWayTo` picks tunnels to end for the
 * profile in use, and `whenInUseChanges` decides the old tunnel's fate when the profile in use
 * changes. `endedForRemoval` lists tunnels of profiles no longer stored, and `sshLogName` names
 * each tunnel's log file. Each case builds TunnelEntry values with a helper and compares the
 * rule's answer.
 */
#include "app/tunnel_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace moletrail::app {
namespace {

// `stored` says whether a stored profile has this id. Port 0 stands for a tunnel without a SOCKS
// listener.
TunnelEntry tunnel(std::string id, TunnelState state, int port, bool stored = true) {
    TunnelEntry entry;
    entry.id = std::move(id);
    entry.state = state;
    entry.port = port;
    entry.stored = stored;
    return entry;
}

// The rules quote this name in their messages, as in 'profile A'.
std::string named(const std::string& id) {
    return "profile " + id;
}

TEST(TunnelRulesTest, AStartMayNotTakeAPortAnotherTunnelHas) {
    using S = TunnelState;
    // A holds 1080 while connected and B still holds 1081 although it failed. C's 1082 is free
    // because it stopped. D and the unstored entry hold no port.
    const std::vector<TunnelEntry> running = {
        tunnel("A", S::kConnected, 1080), tunnel("B", S::kFailed, 1081),
        tunnel("C", S::kStopped, 1082), tunnel("D", S::kWaiting, 0),
        tunnel("", S::kFailed, 0, false)};
    struct Case {
        const char* what;
        std::vector<TunnelEntry> starting;
        std::string problem;  // a part of it; "" for none
    };
    // When two start together on one port, the later one (F) is reported against the earlier (E).
    // A restarting on its own port is not a clash.
    const Case cases[] = {
        {"its own port again", {tunnel("A", S::kConnected, 1080)}, ""},
        {"a port another connected tunnel has",
         {tunnel("E", S::kStopped, 1080)},
         "'profile E' would listen on local port 1080, which the tunnel of 'profile A' has"},
        {"a failed tunnel keeps its port", {tunnel("E", S::kStopped, 1081)}, "'profile B' has"},
        {"a stopped tunnel's port is free", {tunnel("E", S::kStopped, 1082)}, ""},
        {"a tunnel without SOCKS takes no port", {tunnel("E", S::kStopped, 0)}, ""},
        {"two started together on one port",
         {tunnel("E", S::kStopped, 2000), tunnel("F", S::kStopped, 2000)},
         "'profile F' would listen on local port 2000, which the tunnel of 'profile E'"},
        {"a profile that is not stored",
         {tunnel("G", S::kStopped, 0, false)},
         "no stored profile has the id G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto problem = startProblem(running, c.starting, named);
        if (c.problem.empty()) {
            // The streamed message is evaluated only when the expectation fails, that is, when a
            // problem is set.
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

TEST(TunnelRulesTest, OnlyFailedTunnelsOnThePortOfTheProfileInUseGiveWay) {
    using S = TunnelState;
    const std::vector<TunnelEntry> tunnels = {
        tunnel("A", S::kFailed, 1080), tunnel("B", S::kConnected, 1080),
        tunnel("C", S::kFailed, 1081), tunnel("D", S::kFailed, 0), tunnel("IN", S::kStopped, 1080)};
    // Only A goes. B is connected, C and D are on another port or none, and IN itself is not
    // listed. An in-use tunnel without a port, or with an empty unstored id, makes none give way.
    EXPECT_EQ(givingWayTo(tunnels, tunnel("IN", S::kStopped, 1080)), std::vector<std::string>{"A"});
    EXPECT_TRUE(givingWayTo(tunnels, tunnel("IN", S::kStopped, 0)).empty());
    EXPECT_TRUE(givingWayTo(tunnels, tunnel("", S::kFailed, 0, false)).empty());
}

TEST(TunnelRulesTest, TheOldTunnelStaysBesideTheNewOneUnlessItNeedsItsPort) {
    using S = TunnelState;
    struct Case {
        const char* what;
        TunnelEntry was, now;
        OldTunnel expected;
    };
    // The same profile or a stopped old tunnel is left alone. Another port, or an old tunnel
    // without a port, keeps it beside the new one. The same port, an old profile no longer stored,
    // or no profile in use ends it first.
    const Case cases[] = {
        {"the same profile", tunnel("A", S::kConnected, 1080), tunnel("A", S::kConnected, 1080),
         OldTunnel::kLeft},
        {"the old one stopped", tunnel("A", S::kStopped, 1080), tunnel("B", S::kStopped, 1080),
         OldTunnel::kLeft},
        {"another port", tunnel("A", S::kConnected, 1080), tunnel("B", S::kStopped, 1081),
         OldTunnel::kKeptBeside},
        {"the old one forwards only", tunnel("A", S::kWaiting, 0), tunnel("B", S::kStopped, 1080),
         OldTunnel::kKeptBeside},
        {"the same port", tunnel("A", S::kConnected, 1080), tunnel("B", S::kStopped, 1080),
         OldTunnel::kEndedFirst},
        {"the old profile removed", tunnel("A", S::kConnected, 1080, false),
         tunnel("B", S::kStopped, 1081), OldTunnel::kEndedFirst},
        {"no profile in use now", tunnel("A", S::kConnected, 1080),
         tunnel("", S::kStopped, 0, false), OldTunnel::kEndedFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(whenInUseChanges(c.was, c.now), c.expected);
    }
}

TEST(TunnelRulesTest, ARemovedProfilesTunnelEndsOnceAndNotTheOneInUse) {
    using S = TunnelState;
    TunnelEntry begun = tunnel("C", S::kStopped, 0, false);
    begun.removed = true;
    const std::vector<TunnelEntry> tunnels = {
        tunnel("A", S::kConnected, 1080, false), tunnel("B", S::kConnected, 1081), begun,
        tunnel("IN", S::kFailed, 0, false), tunnel("", S::kFailed, 0, false)};
    // A is unstored and goes. B is stored. C is already marked removed, so it is not ended twice.
    // IN is in use and is spared though unstored. The unnamed entry is not listed either.
    EXPECT_EQ(endedForRemoval(tunnels, "IN"), std::vector<std::string>{"A"});
}

// Each tunnel's ssh log is its own: a generated id names it as it is, and
// any other id (one edited by hand) is hashed, so that it can name no other
// file or directory.
TEST(TunnelRulesTest, EachTunnelsLogIsNamedByItsIdOrItsHash) {
    const std::string uuid = "0F6B1A2C-3D4E-5F60-7182-93A4B5C6D7E8";
    // 64 characters is kept as it is, while one more is hashed.
    const std::string longest(64, 'a');
    EXPECT_EQ(sshLogName(uuid), "agent-ssh-" + uuid + ".log");
    EXPECT_EQ(sshLogName(longest), "agent-ssh-" + longest + ".log");
    // The empty id is hashed like any other odd id.
    EXPECT_EQ(sshLogName(""), "agent-ssh-d41d8cd98f00b204e9800998ecf8427e.log");
    // Path parts, a slash, 65 characters, a space and even the short id "G" all go through the
    // hash.
    const std::string odd[] = {"../../.ssh/config", "a/b", longest + "a", "work laptop", "G"};
    std::vector<std::string> names;
    for (const std::string& id : odd) {
        SCOPED_TRACE(id);
        const std::string name = sshLogName(id);
        // Every hashed name is the fixed prefix and suffix plus 32 characters.
        EXPECT_EQ(name.size(), std::string("agent-ssh-.log").size() + 32);
        // Lower-case letters, digits, hyphen and dot only, so no name can hold a path separator.
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."),
                  std::string::npos);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // After sorting, `unique` must remove nothing, so no two odd ids share a log name.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace moletrail::app
