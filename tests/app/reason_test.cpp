#include "app/reason.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace moletrail::app {
namespace {

// The status carries the code; the front end and the window read it back.
TEST(ReasonTest, EachCodeIsOneReasonsAndReadsBack) {
    std::set<std::string> codes;
    for (int each = 0; each <= static_cast<int>(Reason::kTunnelCheck); ++each) {
        const auto reason = static_cast<Reason>(each);
        const std::string code = reasonCode(reason);
        SCOPED_TRACE(code);
        EXPECT_TRUE(codes.insert(code).second);
        ASSERT_TRUE(reasonOfCode(code));
        EXPECT_EQ(*reasonOfCode(code), reason);
        // A desktop user is sent to no terminal.
        EXPECT_EQ(std::string(rowOf(reason).forDesktop).find("moletrail "), std::string::npos);
        EXPECT_EQ(std::string(rowOf(reason).forCli).empty(),
                  std::string(rowOf(reason).forDesktop).empty());
    }
    EXPECT_FALSE(reasonOfCode("needs-passwords"));
}

}  // namespace
}  // namespace moletrail::app
