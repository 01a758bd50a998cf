#include "credentials/login_report.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// Every report survives its line, a secret with any byte included; lines
// that are not reports are refused rather than half read.
TEST(LoginReportTest, LinesRoundTripAndOthersAreRefused) {
    const std::string digest = secretDigest("pw");
    std::vector<LoginReport> reports(9);
    reports[0].event = LoginReport::Event::kStored;
    reports[0].digest = digest;
    reports[1].event = LoginReport::Event::kRefused;
    reports[1].digest = digest;
    reports[2].event = LoginReport::Event::kAsking;
    reports[2].secret = SecretKind::kPassphrase;
    reports[3].event = LoginReport::Event::kAnswered;
    reports[3].keep = LoginReport::Keep::kYes;
    reports[3].typed = SecureString(std::string_view("a b\n\0\xff", 6));
    reports[4].event = LoginReport::Event::kAnswered;
    reports[5].event = LoginReport::Event::kCancelled;
    reports[6].event = LoginReport::Event::kUnanswerable;
    reports[7].event = LoginReport::Event::kAnswered;
    reports[7].keep = LoginReport::Keep::kAsk;
    reports[7].typed = SecureString("jump host's");
    reports[7].jump = true;
    reports[8].event = LoginReport::Event::kUnanswerable;
    reports[8].secret = SecretKind::kCode;
    for (const auto& report : reports) {
        const std::string line = formatLoginReport(report);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto back = parseLoginReport(line);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->event, report.event);
        EXPECT_EQ(back->secret, report.secret);
        EXPECT_EQ(back->digest, report.digest);
        EXPECT_EQ(back->keep, report.keep);
        EXPECT_EQ(back->typed.view(), report.typed.view());
        EXPECT_EQ(back->jump, report.jump);
    }
    for (const char* line :
         {"", "stored", "stored 00 11", "asking key", "asking one-time code", "answered remember",
          "answered remember 0g", "answered forget 61", "cancelled now", "jump", "jump quit",
          "refused "
          "zz",
          "quit"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parseLoginReport(line));
    }
}

TEST(LoginReportTest, RefusedDigestsMatchOnlyTheirSecret) {
    const std::string first = secretDigest("old password");
    EXPECT_NE(first, secretDigest("old password"));  // a fresh salt each time
    const std::string refused = "not a digest\n" + first + "\n";
    EXPECT_TRUE(isRefusedSecret(refused, "old password"));
    EXPECT_FALSE(isRefusedSecret(refused, "new password"));
    EXPECT_FALSE(isRefusedSecret("", "old password"));
    EXPECT_EQ(first.find("old"), std::string::npos);
}

}  // namespace
}  // namespace moletrail
