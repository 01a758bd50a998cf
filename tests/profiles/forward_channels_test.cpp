#include "profiles/forward_channels.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// ssh's lines (OpenSSH 9.2, LogLevel DEBUG) for connections through local
// forwards, interleaved as ssh writes them.
TEST(ForwardChannelsTest, NamesTheForwardOfAChannelTheServerRefusedByItsRules) {
    ForwardChannels channels;
    const char* lines[] = {
        "debug1: Connection to port 8080 forwarding to 127.0.0.1 port 80 requested.\r",
        "debug1: channel 2: new direct-tcpip [direct-tcpip] (inactive timeout: 0)\r",
        "debug1: Connection to port 5432 forwarding to db.internal port 5432 requested.\r",
        "debug1: channel 3: new direct-tcpip [direct-tcpip] (inactive timeout: 0)\r",
        // A failure on the server's side is no refusal by its rules.
        "channel 2: open failed: connect failed: Connection refused\r",
    };
    for (const char* line : lines) EXPECT_FALSE(channels.read(line)) << line;
    const auto refused =
        channels.read("channel 3: open failed: administratively prohibited: open failed\r");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->port, 5432);
    EXPECT_EQ(refused->forward, "5432:db.internal:5432");
    // A channel told once, or freed, or never announced, is nobody's.
    EXPECT_FALSE(channels.read("channel 3: open failed: administratively prohibited: open failed"));
    EXPECT_FALSE(channels.read("channel 9: open failed: administratively prohibited: open failed"));
    channels.read("debug1: Connection to port 8080 forwarding to 127.0.0.1 port 80 requested.");
    channels.read("debug1: channel 4: new direct-tcpip [direct-tcpip] (inactive timeout: 0)");
    channels.read("debug1: channel 4: free: direct-tcpip: listening port 8080 for 127.0.0.1");
    EXPECT_FALSE(channels.read("channel 4: open failed: administratively prohibited: open failed"));
}

}  // namespace
}  // namespace moletrail
