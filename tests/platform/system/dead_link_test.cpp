// The connections a process made get the dead-link options; those it
// accepted on its own listener stay as they were.
#include "platform/system/dead_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/descriptor.h"

namespace moletrail {
namespace {

unsigned userTimeoutOf(int pidfd, int fd) {
    const Descriptor copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)));
    unsigned timeout = 0;
    socklen_t length = sizeof timeout;
    if (!copy || ::getsockopt(copy.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length) != 0) {
        ADD_FAILURE() << "descriptor " << fd << " cannot be looked at";
    }
    return timeout;
}

// A listener on a free loopback port, whose address it gives; -1 when none
// can be made.
int loopbackListener(int backlog, sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return listener;
}

TEST(LinkWatchTest, ConnectionsMadeAreWatchedThoseAcceptedAreNotAndLossLengthensTheBound) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A listener, a connection made to it, and the one it accepted.
        sockaddr_in address{};
        const int listener = loopbackListener(1, address);
        if (listener < 0) ::_exit(1);
        const int made = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(made, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        const int accepted = ::accept(listener, nullptr, nullptr);
        const int fds[2] = {made, accepted};
        if (::write(report[1], fds, sizeof fds) != sizeof fds) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    int fds[2] = {-1, -1};
    ASSERT_EQ(::read(report[0], fds, sizeof fds), static_cast<ssize_t>(sizeof fds));
    ::close(report[0]);

    LinkWatch watch(child, false);
    EXPECT_EQ(watch.problem(), "");
    EXPECT_EQ(watch.connections(), 1);
    const Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(pidfd);
    EXPECT_EQ(userTimeoutOf(pidfd.get(), fds[0]), LinkWatch::kDeadAfterMs);
    EXPECT_EQ(userTimeoutOf(pidfd.get(), fds[1]), 0u);
    // A loopback connection loses nothing.
    EXPECT_FALSE(watch.lossSeen());
    watch.setLossy(true);
    EXPECT_EQ(userTimeoutOf(pidfd.get(), fds[0]), LinkWatch::kLossyMs);
    watch.setLossy(false);
    EXPECT_EQ(userTimeoutOf(pidfd.get(), fds[0]), LinkWatch::kDeadAfterMs);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A listener whose one place in its queue is taken drops every further
// SYN, as a link that drops everything does: the second connect is sent
// again after a second, and only then counts as unanswered.
TEST(ConnectUnansweredTest, AConnectSentAgainWithoutAnAnswerCounts) {
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sockaddr_in address{};
        if (loopbackListener(0, address) < 0) ::_exit(1);
        const int queued = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(1);
        }
        char go;
        if (::write(toParent[1], "1", 1) != 1 || ::read(toChild[0], &go, 1) != 1) ::_exit(1);
        const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::pause();
        ::_exit(0);
    }
    char ready;
    ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
    // Only a connection that was answered.
    EXPECT_FALSE(connectUnanswered(child));
    ASSERT_EQ(::write(toChild[1], "1", 1), 1);
    bool unanswered = false;
    for (int look = 0; look < 50 && !unanswered; ++look) {
        ::usleep(100 * 1000);
        unanswered = connectUnanswered(child);
        // Not before the kernel sent the SYN again, a second after the first.
        if (look < 5) {
            EXPECT_FALSE(unanswered) << "at look " << look;
        }
    }
    EXPECT_TRUE(unanswered);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (const int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

}  // namespace
}  // namespace moletrail
