// The login channel on a real loop and socket: it takes reports only from
// the attempt's ssh and what that ssh started, however deep, and turns any
// other process of the user away before it reads a byte of it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/run_loop.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/login_channel.h"
#include "platform/model/uuid.h"
#include "platform/system/event_loop.h"

namespace moletrail::app {
namespace {

using testing_support::runUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection to the channel's socket; -1 when none can be made.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What askpass-helper does: connect, wait for the channel's byte, report.
// Returns 0 when it was taken.
int reportAsHelper(const std::string& path, const std::string& line) {
    const int fd = connectTo(path);
    char accepted = 0;
    if (fd < 0 || ::read(fd, &accepted, 1) != 1 || accepted != kLoginAccepted) return 1;
    const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    return written ? 0 : 1;
}

// A process standing for ssh: it starts `depth` processes, one below the
// other, and the last reports as askpass-helper does. Returns its pid.
pid_t startSshWithHelper(const std::string& path, const std::string& line, int depth) {
    const pid_t ssh = ::fork();
    if (ssh != 0) return ssh;
    pid_t below = 0;
    for (int level = 0; level < depth; ++level) {
        below = ::fork();
        if (below != 0) {
            int status = 0;
            ::waitpid(below, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
    }
    ::_exit(reportAsHelper(path, line));
}

class LoginChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_ = fs::temp_directory_path() / ("login-channel-" + newUUIDString());
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) oldRuntime_ = old;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        std::string problem;
        channel_ = LoginChannel::open(
            loop_, "", [this](const LoginReport& report) { reports_.push_back(report); }, problem);
        ASSERT_TRUE(channel_) << problem;
        socket_ = (fs::path(channel_->directory()) / kLoginSocketName).string();
    }
    void TearDown() override {
        channel_.reset();
        if (oldRuntime_) {
            ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        fs::remove_all(runtime_);
    }

    // Whether the peer on `fd` was closed without the channel's byte (reset,
    // when what it wrote was never read).
    bool turnedAway(int fd) {
        char byte = 0;
        runUntil(loop_, [&] {
            pollfd ready{fd, POLLIN, 0};
            return ::poll(&ready, 1, 0) == 1;
        });
        return ::read(fd, &byte, 1) <= 0;
    }

    EventLoop loop_;
    fs::path runtime_;
    std::optional<std::string> oldRuntime_;
    std::unique_ptr<LoginChannel> channel_;
    std::string socket_;
    std::vector<LoginReport> reports_;
};

TEST_F(LoginChannelTest, TakesReportsFromItsSshAndWhatItStartedOnly) {
    // Before ssh runs, nobody is trusted.
    const int early = connectTo(socket_);
    ASSERT_GE(early, 0);
    EXPECT_TRUE(turnedAway(early));
    ::close(early);

    // askpass-helper below ssh, and below the jump host's ssh below it.
    for (const int depth : {1, 3}) {
        SCOPED_TRACE(depth);
        reports_.clear();
        const pid_t ssh = startSshWithHelper(socket_, "cancelled\n", depth);
        channel_->trustDescendantsOf(ssh);
        int status = -1;
        runUntil(loop_, [&] {
            channel_->drain();
            return ::waitpid(ssh, &status, WNOHANG) == ssh;
        });
        channel_->drain();
        EXPECT_EQ(status, 0);
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].event, LoginReport::Event::kCancelled);
    }

    // The same user's process outside ssh: closed unheard, its answer never
    // taken for the person's, while ssh itself is heard.
    reports_.clear();
    const pid_t ssh = startSshWithHelper(socket_, "cancelled\n", 0);
    channel_->trustDescendantsOf(ssh);
    const int outsider = connectTo(socket_);
    ASSERT_GE(outsider, 0);
    const std::string forged = "answered remember 6576696c\n";
    ASSERT_EQ(::write(outsider, forged.data(), forged.size()), ssize_t(forged.size()));
    EXPECT_TRUE(turnedAway(outsider));
    ::close(outsider);
    int status = -1;
    runUntil(loop_, [&] { return ::waitpid(ssh, &status, WNOHANG) == ssh; });
    channel_->drain();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].event, LoginReport::Event::kCancelled);
}

}  // namespace
}  // namespace moletrail::app
