#include "platform/system/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace moletrail {
namespace {

const std::string kPid = std::to_string(::getpid());
const std::string kPlainHead =
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_tests\[)" + kPid + R"(\]: )";
const std::string kJournalHead = R"(^<\d>platform_tests\[)" + kPid + R"(\]: )";

// `pattern` with DEV and INO (and DEV+1, INO+1) replaced by the numbers.
std::string streamName(std::string pattern, dev_t device, ino_t inode) {
    const std::pair<std::string, std::string> numbers[] = {
        {"DEV+1", std::to_string(device + 1)},
        {"INO+1", std::to_string(inode + 1)},
        {"DEV", std::to_string(device)},
        {"INO", std::to_string(inode)},
    };
    for (const auto& [token, number] : numbers) {
        for (std::size_t at; (at = pattern.find(token)) != std::string::npos;) {
            pattern.replace(at, token.size(), number);
        }
    }
    return pattern;
}

// Each test starts with the log as a program finds it without a service
// manager (no journal, not quiet, not verbose), and leaves it so.
class LogTest : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"JOURNAL_STREAM", "MOLETRAIL_LOG"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
        setLogVerbose(false);
    }
    void TearDown() override {
        ::unsetenv("JOURNAL_STREAM");
        ::unsetenv("MOLETRAIL_LOG");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        setLogVerbose(false);
    }

    // What `write` puts on standard error while JOURNAL_STREAM is
    // `journalStream` (see streamName) for the captured stream's own device
    // and inode; unset for none.
    static std::string standardErrorOf(const char* journalStream,
                                       const std::function<void()>& write) {
        testing::internal::CaptureStderr();
        struct stat captured {};
        EXPECT_EQ(::fstat(STDERR_FILENO, &captured), 0);
        if (journalStream) {
            const std::string value = streamName(journalStream, captured.st_dev, captured.st_ino);
            ::setenv("JOURNAL_STREAM", value.c_str(), 1);
        }
        write();
        ::unsetenv("JOURNAL_STREAM");
        return testing::internal::GetCapturedStderr();
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LogTest, OneLineOnStandardErrorWithTimeProgramAndPid) {
    testing::internal::CaptureStdout();
    const std::string err = standardErrorOf(nullptr, [] { logLine("something happened"); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::regex_match(err, std::regex(kPlainHead + "something happened\n$"))) << err;
}

// The level is for the journal only, and only while standard error is still
// the stream that JOURNAL_STREAM names: a child that inherited the variable
// but writes elsewhere keeps the plain line.
TEST_F(LogTest, TheLevelIsWrittenOnlyWhenStandardErrorIsTheNamedJournalStream) {
    const struct {
        const char* name;
        const char* journalStream;
        bool journal;
    } cases[] = {
        {"unset", nullptr, false},
        {"this stream", "DEV:INO", true},
        {"another inode", "DEV:INO+1", false},
        {"another device", "DEV+1:INO", false},
        {"empty", "", false},
        {"device only", "DEV", false},
        {"no inode", "DEV:", false},
        {"text after it", "DEV:INOx", false},
        {"signed", "+DEV:INO", false},
        {"space before it", " DEV:INO", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = standardErrorOf(c.journalStream, [] { logError("it broke"); });
        const std::string head = c.journal ? kJournalHead : kPlainHead;
        EXPECT_TRUE(std::regex_match(err, std::regex(head + "it broke\n$"))) << err;
    }
}

TEST_F(LogTest, EachLevelHasItsJournalPriority) {
    setLogVerbose(true);
    const struct {
        void (*log)(std::string_view);
        const char* priority;
    } cases[] = {
        {logError, "<3>"}, {logWarning, "<4>"}, {logNotice, "<5>"},
        {logLine, "<6>"},  {logDebug, "<7>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standardErrorOf("DEV:INO", [&] { c.log("m"); }),
                  std::string(c.priority) + "platform_tests[" + kPid + "]: m\n");
    }
}

TEST_F(LogTest, DebugLinesOnlyWhenVerboseAndNeverWhenQuiet) {
    const auto debugLine = [] { return standardErrorOf(nullptr, [] { logDebug("detail"); }); };
    EXPECT_EQ(debugLine(), "");
    setLogVerbose(true);
    EXPECT_TRUE(std::regex_match(debugLine(), std::regex(kPlainHead + "detail\n$")));
    ::setenv("MOLETRAIL_LOG", "quiet", 1);
    EXPECT_EQ(debugLine(), "");
    ::unsetenv("MOLETRAIL_LOG");
    setLogVerbose(false);
    EXPECT_EQ(debugLine(), "");
}

}  // namespace
}  // namespace moletrail
