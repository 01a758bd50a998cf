// ssh's output into its log: cut into lines however the pipe hands it over,
// without the lines that record where connections went, read to the end
// before ssh's end is told, and cut back while ssh runs. A shell stands for
// ssh.
#include "app/ssh_child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/model/uuid.h"
#include "platform/system/files.h"
#include "profiles/ssh_tunnel.h"
#include "support/run_loop.h"

namespace moletrail::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::runUntil;

constexpr const char* kDestination =
    "debug1: channel 2: new [direct-tcpip] (inactive timeout: 0) to example.org port 443";

TEST(SshOutputLinesTest, WholeLinesAreToldAndKeptButThoseNamingADestination) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // the last one ends the output
        std::vector<std::string> told;
        std::string kept;
    };
    const std::string longest(16 * 1024, 'x');
    const Case cases[] = {
        {"lines across pieces",
         {"Authenticated to ", "host\ndebug1: Ent", "ering interactive\n"},
         {"Authenticated to host", "debug1: Entering interactive"},
         "Authenticated to host\ndebug1: Entering interactive\n"},
        {"a destination is told, not kept",
         {std::string("one\n") + kDestination + "\ntwo\n"},
         {"one", kDestination, "two"},
         "one\ntwo\n"},
        {"the unfinished last line is kept, not told",
         {"one\nlast words"},
         {"one"},
         "one\nlast words\n"},
        {"an unfinished destination is not kept", {kDestination}, {}, ""},
        {"a line as long as ssh's longest is held for its end",
         {longest, "y\n"},
         {longest + "y"},
         longest + "y\n"},
        {"a longer one is cut", {longest + "y", "z\n"}, {"z"}, longest + "y\nz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SshOutputLines lines;
        std::vector<std::string> told;
        std::string kept;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            kept += lines.take(c.pieces[i], i + 1 == c.pieces.size(),
                               [&](std::string_view line) { told.emplace_back(line); });
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(kept, c.kept);
    }
}

class SshChildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("ssh-child-" + newUUIDString());
        fs::create_directories(directory_);
    }
    void TearDown() override {
        child_.reset();
        loop_.finishChildren(5s);
        fs::remove_all(directory_);
    }

    // An SshChild logging to a fresh file, its log cut back every `trimEvery`.
    SshChild& make(std::chrono::milliseconds trimEvery = SshChild::kTrimEvery) {
        child_ = std::make_unique<SshChild>(
            loop_, (directory_ / "ssh.log").string(),
            SshChild::Events{[this](std::string_view line) { told_.emplace_back(line); },
                             [this] {
                                 ++ended_;
                                 logAtEnd_ = readSshLog(child_->logPath());
                             }},
            trimEvery);
        return *child_;
    }
    static ChildOptions shell(const std::string& script) {
        ChildOptions command;
        command.program = "/bin/sh";
        command.arguments = {"-c", script};
        command.environment = currentEnvironment();
        return command;
    }
    void writeLog(const std::string& text) { std::ofstream(directory_ / "ssh.log") << text; }
    std::string log() const { return readSshLog((directory_ / "ssh.log").string()); }

    EventLoop loop_;
    fs::path directory_;
    std::unique_ptr<SshChild> child_;
    std::vector<std::string> told_;
    int ended_ = 0;
    std::string logAtEnd_;
};

// ssh's standard output and error both reach the log, which holds this
// ssh's words only; its last words are in the log when its end is told, so
// that they decide why it ended.
TEST_F(SshChildTest, ItsEndIsToldOnceItsLastWordsAreInTheLog) {
    SshChild& ssh = make();
    writeLog("before\n");
    ASSERT_TRUE(ssh.start(shell(std::string("echo out; printf 'err\\n") + kDestination +
                                "\\nlast words' >&2; exit 3")));
    EXPECT_NE(ssh.pid(), 0);
    runUntil(loop_, [&] { return ended_ > 0; });
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(logAtEnd_, "out\nerr\nlast words\n");
    EXPECT_EQ(told_, (std::vector<std::string>{"out", "err", kDestination}));
    EXPECT_EQ(ssh.pid(), 0);
    EXPECT_FALSE(ssh.running());
}

// The tunnel tells why ssh could not start from errno.
TEST_F(SshChildTest, AProgramThatCannotStartSaysWhy) {
    SshChild& ssh = make();
    ChildOptions missing;
    missing.program = (directory_ / "no-ssh").string();
    errno = 0;
    EXPECT_FALSE(ssh.start(missing));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ssh.pid(), 0);
    EXPECT_FALSE(ssh.running());
}

// A log past the limit is emptied while ssh runs, and ssh goes on writing
// at its new start; a smaller one is left as it is.
TEST_F(SshChildTest, ALargeLogIsEmptiedWhileSshRuns) {
    for (const bool large : {true, false}) {
        SCOPED_TRACE(large ? "large" : "small");
        const std::string earlier = large ? std::string(kSshLogLimit, 'x') + "\n" : "small\n";
        SshChild& ssh = make(20ms);
        ASSERT_TRUE(ssh.start(shell("sleep 0.3; echo after >&2; sleep 30")));
        std::ofstream(directory_ / "ssh.log", std::ios::app) << earlier;
        runUntil(loop_, [&] { return log().ends_with("after\n"); });
        EXPECT_EQ(fs::file_size(directory_ / "ssh.log"),
                  (large ? 0 : earlier.size()) + std::string("after\n").size());
        ssh.stop();
        runUntil(loop_, [&] { return !ssh.running(); });
    }
}

// Stopped, ssh's end is not told as its own: what waits for the end runs
// once it is gone, a start that waited for it first. A second stop forgets
// the start.
TEST_F(SshChildTest, AStoppedSshEndsWithoutTellingAndThenRunsWhatWaited) {
    SshChild& ssh = make();
    bool ranAtOnce = false;
    ssh.whenEnded([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);

    std::vector<std::string> order;
    ASSERT_TRUE(ssh.start(shell("exec sleep 30")));
    ssh.stop();
    EXPECT_TRUE(ssh.ending());
    EXPECT_TRUE(ssh.running());
    EXPECT_EQ(ssh.pid(), 0);
    ssh.startWhenEnded([&] { order.push_back("start"); });
    ssh.whenEnded([&] { order.push_back("then"); });
    runUntil(loop_, [&] { return !ssh.running(); });
    EXPECT_EQ(order, (std::vector<std::string>{"start", "then"}));
    EXPECT_EQ(ended_, 0);

    order.clear();
    ASSERT_TRUE(ssh.start(shell("exec sleep 30")));
    ssh.stop();
    ssh.startWhenEnded([&] { order.push_back("start"); });
    ssh.stop();
    ssh.whenEnded([&] { order.push_back("then"); });
    runUntil(loop_, [&] { return !ssh.running(); });
    EXPECT_EQ(order, std::vector<std::string>{"then"});
    EXPECT_EQ(ended_, 0);
}

}  // namespace
}  // namespace moletrail::app
