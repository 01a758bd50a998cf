#include "platform/system/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace moletrail {
namespace {

TEST(LogTest, OneLineOnStandardErrorWithTimeProgramAndPid) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    logLine("something happened");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_tests\[)" +
                           std::to_string(::getpid()) + R"(\]: something happened\n$)");
    EXPECT_TRUE(std::regex_match(err, shape)) << err;
}

}  // namespace
}  // namespace moletrail
