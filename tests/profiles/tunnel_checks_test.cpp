/*
 * Tests the checks applied to tunnel settings before they reach ssh. parseForward reads a forward
 * into bind, port, host and hostPort, or fills a problem text and returns nothing; parseJump does
 * the same for a jump host, and jumpText writes one back. tunnelOptionsProblem judges a whole
 * TunnelOptions in a TunnelContext and returns a problem with a message, or nothing. Each test
 * runs a table of rows through one loop.
 */
#include "profiles/tunnel_checks.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// Forwards as ssh writes them; what could reach its option parser as
// something else, or open a port to other machines unasked, does not pass.
TEST(TunnelChecksTest, Forwards) {
    // shared is the profile's consent to binds that other machines can reach; the defaulted fields
    // let rejected rows give only text, shared and valid.
    struct Case {
        const char* text;
        bool shared;
        bool valid;
        const char* bind = "";
        int port = 0;
        const char* host = "";
        int hostPort = 0;
    };
    // A three-part forward leaves bind empty. Brackets stay in both bind and host, while a bare
    // IPv6 host and brackets around a name are refused. Ports must be plain digits from 1 to
    // 65535. A bind that other machines reach is refused unless shared is set.
    const Case cases[] = {
        {"5432:db.internal:5432", false, true, "", 5432, "db.internal", 5432},
        {"127.0.0.1:8080:web:80", false, true, "127.0.0.1", 8080, "web", 80},
        {"127.8.9.10:8080:web:80", false, true, "127.8.9.10", 8080, "web", 80},
        {"localhost:8080:web:80", false, true, "localhost", 8080, "web", 80},
        {"[::1]:8080:[fe80::1]:80", false, true, "[::1]", 8080, "[fe80::1]", 80},
        {"8080:10.0.0.5:65535", false, true, "", 8080, "10.0.0.5", 65535},
        {"*:8080:web:80", true, true, "*", 8080, "web", 80},
        {"192.168.1.4:8080:web:80", true, true, "192.168.1.4", 8080, "web", 80},
        // binds other machines reach, on a profile that does not share
        {"*:8080:web:80", false, false},
        {"0.0.0.0:8080:web:80", false, false},
        {"192.168.1.4:8080:web:80", false, false},
        {"[::]:8080:web:80", false, false},
        {"localhost.example.org:8080:web:80", false, false},
        // ports
        {"0:web:80", false, false},
        {"8080:web:65536", false, false},
        {"8080:web:+80", false, false},
        {"8080:web:", false, false},
        // shapes
        {"8080:web", false, false},
        {"a:b:8080:web:80", false, false},
        {"8080:fe80::1:80", false, false},
        {"8080:[fe80::1:80", false, false},
        {"8080:[fe80::1]x:80", false, false},
        {"8080:[web]:80", false, false},
        {"", false, false},
        // what ssh's option parser or a shell would read
        {"-oProxyCommand=x:1:web:80", false, false},
        {"8080:-web:80", false, false},
        {"8080:web :80", false, false},
        {"8080:web\n:80", false, false},
        {"8080:$(id):80", false, false},
        {"8080:web%h:80", false, false},
        {"8080:web;id:80", false, false},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto forward = parseForward(c.text, c.shared, problem);
        // ASSERT stops the whole test at the first row whose validity differs, so the field checks
        // below only run on matching rows.
        ASSERT_EQ(forward.has_value(), c.valid) << c.text << ": " << problem;
        if (!forward) {
            // Every refusal must explain itself: an empty problem text fails even when nothing is
            // returned.
            EXPECT_NE(problem, "") << c.text;
            continue;
        }
        EXPECT_EQ(forward->bind, c.bind) << c.text;
        EXPECT_EQ(forward->port, c.port) << c.text;
        EXPECT_EQ(forward->host, c.host) << c.text;
        EXPECT_EQ(forward->hostPort, c.hostPort) << c.text;
    }
}

TEST(TunnelChecksTest, JumpHosts) {
    struct Case {
        const char* text;
        bool valid;
        const char* user = "";
        const char* host = "";
        int port = 0;
    };
    // The port defaults to 22, and the last '@' splits the user from the host, so a user may hold
    // '@'. Unlike forwards, brackets are removed from the host. A bare IPv6 address is taken whole
    // as the host.
    const Case cases[] = {
        {"bastion", true, "", "bastion", 22},
        {"ann@bastion.example.org:2222", true, "ann", "bastion.example.org", 2222},
        {"ann@example.org@bastion", true, "ann@example.org", "bastion", 22},
        {"10.1.2.3:22", true, "", "10.1.2.3", 22},
        {"[fe80::1]:2200", true, "", "fe80::1", 2200},
        {"ann@[::1]", true, "ann", "::1", 22},
        {"fe80::1", true, "", "fe80::1", 22},
        {"", false},
        {"@bastion", false},
        {"bastion:", false},
        {"bastion:0", false},
        {"bastion:65536", false},
        {"[::1]2222", false},
        {"-oProxyCommand=x", false},
        {"ann;id@bastion", false},
        {"-ann@bastion", false},
        {"bastion host", false},
        {"bastion'", false},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto jump = parseJump(c.text, problem);
        ASSERT_EQ(jump.has_value(), c.valid) << c.text << ": " << problem;
        if (!jump) continue;
        EXPECT_EQ(jump->user, c.user) << c.text;
        EXPECT_EQ(jump->host, c.host) << c.text;
        EXPECT_EQ(jump->port, c.port) << c.text;
        // What is written reads back as the same host.
        std::string again;
        // Round trip: jumpText's output must parse again to the same host and port; the user is
        // not compared.
        const auto back = parseJump(jumpText(*jump), again);
        ASSERT_TRUE(back) << jumpText(*jump);
        EXPECT_EQ(back->host, jump->host);
        EXPECT_EQ(back->port, jump->port);
    }
}

TEST(TunnelChecksTest, OptionsAsAWhole) {
    // Builds TunnelOptions from forward lists, a jump text and the SOCKS flag, moving each
    // argument in.
    const auto options = [](std::vector<std::string> local, std::vector<std::string> remote,
                            std::string jump, bool socks) {
        TunnelOptions o;
        o.localForwards = std::move(local);
        o.remoteForwards = std::move(remote);
        o.jump = std::move(jump);
        o.socks = socks;
        return o;
    };
    struct Case {
        const char* name;
        TunnelOptions options;
        TunnelContext context;
        // The context is given by position: the row with the second flag set and a jump host
        // expects a relay proxy problem, and the row with the first flag set allows the
        // every-address remote forward. The number is the SOCKS port that the 1080 forward clashes
        // with.
        const char* problemHas;  // null: valid
    };
    // A forward on the SOCKS port is only a problem while SOCKS is on, and having neither forwards
    // nor SOCKS is reported as carrying nothing.
    const Case cases[] = {
        {"the defaults", TunnelOptions{}, {false, false, 1080}, nullptr},
        {"forwards without SOCKS",
         options({"8080:web:80"}, {"9000:localhost:3000"}, "", false),
         {false, false, 1080},
         nullptr},
        {"a jump host", options({}, {}, "ann@bastion", true), {false, false, 1080}, nullptr},
        {"nothing to carry", options({}, {}, "", false), {false, false, 1080}, "carry nothing"},
        {"a jump host and a relay",
         options({}, {}, "bastion", true),
         {false, true, 1080},
         "relay proxy"},
        {"a forward on the SOCKS port",
         options({"1080:web:80"}, {}, "", true),
         {false, false, 1080},
         "SOCKS port"},
        {"the SOCKS port is free without SOCKS",
         options({"1080:web:80"}, {}, "", false),
         {false, false, 1080},
         nullptr},
        {"two forwards on one port",
         options({"8080:web:80", "8080:db:5432"}, {}, "", true),
         {false, false, 1080},
         "two local forwards"},
        {"a remote forward binding every address",
         options({}, {"*:9000:localhost:3000"}, "", true),
         {false, false, 1080},
         "other machines"},
        {"the same on a shared profile",
         options({}, {"*:9000:localhost:3000"}, "", true),
         {true, false, 1080},
         nullptr},
        {"a bad jump host", options({}, {}, "bastion:x", true), {false, false, 1080}, "port"},
    };
    for (const auto& c : cases) {
        const auto problem = tunnelOptionsProblem(c.options, c.context);
        if (!c.problemHas) {
            // The streamed message is only built when the expectation fails, which is exactly when
            // problem holds a value, so the dereference does not run on an empty result.
            EXPECT_FALSE(problem) << c.name << ": " << problem->message;
        } else {
            ASSERT_TRUE(problem) << c.name;
            EXPECT_NE(problem->message.find(c.problemHas), std::string::npos)
                << c.name << ": " << problem->message;
        }
    }
}

}  // namespace
}  // namespace moletrail
