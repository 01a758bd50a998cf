/*
 * Checks that per-profile tunnel options survive being stored and read back, that a profile whose
 * options are all defaults is left out of the stored dictionary, and that values of the wrong kind
 * fall back to defaults rather than failing.
 */
#include "profiles/tunnel_options.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

TEST(TunnelOptionsTest, StoredEntryReadsBackAndDefaultsAreLeftOut) {
    TunnelOptions full;
    full.localPort = 7071;
    full.localForwards = {"5432:db.internal:5432", "[::1]:8080:web:80"};
    full.remoteForwards = {"9000:localhost:3000"};
    full.jump = "ann@bastion:2222";
    full.socks = false;
    const std::map<std::string, TunnelOptions> all{{"A", full}, {"B", TunnelOptions{}}};
    const Value stored = tunnelOptionsDictionary(all);
    ASSERT_NE(stored.asDictionary(), nullptr);
    EXPECT_EQ(stored.asDictionary()->size(), 1u);  // B has nothing of its own
    const auto back = tunnelOptionsByProfile(&stored);
    ASSERT_EQ(back.count("A"), 1u);
    EXPECT_EQ(back.at("A"), full);
}

TEST(TunnelOptionsTest, HandEditedEntriesOfOtherKindsReadAsDefaults) {
    Dictionary entry;
    // 70000 is above the highest port, 65535, so the test expects no local port.
    entry.set("local_port", Value(70000));
    entry.set("local_forwards", Value("not a list"));
    // Only the text element is kept; the number 5 is dropped from the list.
    entry.set("remote_forwards", Value(Array{Value(5), Value("9000:localhost:3000")}));
    entry.set("jump", Value(42));
    // A string is not read as a bool, so socks keeps its default of on.
    entry.set("socks", Value("no"));
    const TunnelOptions options = tunnelOptionsFrom(Value(std::move(entry)));
    EXPECT_FALSE(options.localPort);
    EXPECT_TRUE(options.localForwards.empty());
    EXPECT_EQ(options.remoteForwards, std::vector<std::string>{"9000:localhost:3000"});
    EXPECT_TRUE(options.jump.empty());
    EXPECT_TRUE(options.socks);
    // With no stored value at all, no profile has options.
    EXPECT_TRUE(tunnelOptionsByProfile(nullptr).empty());
}

}  // namespace
}  // namespace moletrail
