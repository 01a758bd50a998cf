#include "platform/system/listener_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace moletrail {
namespace {

// A TCP socket on the loopback address of `family`, closed with the object:
// a listener (port 0 takes a free one), or a client of the listener at port
// `connectTo`.
class Listener {
  public:
    struct Options {
        int port = 0;
        bool reusePort = false;
        int connectTo = 0;
    };
    Listener(int family, Options options) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) return;
        const int on = 1;
        if (options.reusePort) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        const auto port =
            htons(static_cast<std::uint16_t>(options.connectTo ? options.connectTo : options.port));
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            v6.sin6_port = port;
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4.sin_port = port;
            length = sizeof v4;
        }
        auto* const generic = reinterpret_cast<sockaddr*>(&address);
        const bool set = options.connectTo
                             ? ::connect(fd_, generic, length) == 0
                             : ::bind(fd_, generic, length) == 0 && ::listen(fd_, 4) == 0;
        if (!set || ::getsockname(fd_, generic, &length) != 0) {
            close();
            return;
        }
        // Both families keep the port at the same offset.
        port_ = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    int port_ = 0;
};

// A forked process that runs `setUp`, reports its result (negative for a
// failure), and then waits in pause() until the object kills it by its PID.
class PausedChild {
  public:
    explicit PausedChild(const std::function<int()>& setUp = [] { return 0; }) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            const int result = setUp();
            if (::write(ends[1], &result, sizeof result) != sizeof result) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ends[1]);
        if (pid_ > 0 && ::read(ends[0], &result_, sizeof result_) != sizeof result_) result_ = -1;
        ::close(ends[0]);
    }
    ~PausedChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PausedChild(const PausedChild&) = delete;
    PausedChild& operator=(const PausedChild&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return pid_ > 0 && result_ >= 0; }
    int result() const { return result_; }

  private:
    pid_t pid_ = -1;
    int result_ = -1;
};

// Listens on `port` in a child until it is killed, and gives the child's
// port. The listener is never closed on purpose: the child does not return
// from pause().
int listenUntilKilled(int family, Listener::Options options) {
    const auto* listener = new Listener(family, options);
    return listener->ok() ? listener->port() : -1;
}

// The PID of a process that has ended and been reaped.
pid_t endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

bool switchToNobody() {
    return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
}

class ListenerOwnerByFamily : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!Listener(GetParam(), {}).ok()) GTEST_SKIP() << "no loopback address in this family";
    }
};

INSTANTIATE_TEST_SUITE_P(Families, ListenerOwnerByFamily, testing::Values(AF_INET, AF_INET6),
                         [](const auto& row) { return row.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(ListenerOwnerByFamily, OwnListenerIsOursOnlyForTheProcessHoldingIt) {
    const PausedChild bystander;  // forked first, so it holds no socket
    ASSERT_TRUE(bystander.ready());
    Listener listener(GetParam(), {});
    ASSERT_TRUE(listener.ok());

    EXPECT_EQ(listenerOwner(::getpid(), listener.port()), ListenerOwner::kOurs);
    EXPECT_EQ(listenerOwner(bystander.pid(), listener.port()), ListenerOwner::kOther);
    EXPECT_EQ(listenerOwner(endedPid(), listener.port()), ListenerOwner::kOther);

    const int port = listener.port();
    listener.close();
    EXPECT_EQ(listenerOwner(::getpid(), port), ListenerOwner::kNone);
}

TEST_P(ListenerOwnerByFamily, ConnectionsOnAPortAreNoListeners) {
    const Listener listener(GetParam(), {});
    ASSERT_TRUE(listener.ok());
    // Left unaccepted: the server's end of it has no descriptor anywhere yet.
    const Listener client(GetParam(), {.connectTo = listener.port()});
    ASSERT_TRUE(client.ok());

    EXPECT_EQ(listenerOwner(::getpid(), listener.port()), ListenerOwner::kOurs);
    EXPECT_EQ(listenerOwner(::getpid(), client.port()), ListenerOwner::kNone);
    EXPECT_EQ(listenerOwner(endedPid(), client.port()), ListenerOwner::kNone);
}

TEST_P(ListenerOwnerByFamily, APortSharedWithAnotherProcessIsNotOurs) {
    Listener ours(GetParam(), {.reusePort = true});
    ASSERT_TRUE(ours.ok());
    const int port = ours.port();
    // The child drops its inherited copy of ours: each process holds one.
    const PausedChild other([&] {
        ours.close();
        return listenUntilKilled(GetParam(), {.port = port, .reusePort = true});
    });
    ASSERT_TRUE(other.ready());

    EXPECT_EQ(listenerOwner(::getpid(), port), ListenerOwner::kOther);
    EXPECT_EQ(listenerOwner(other.pid(), port), ListenerOwner::kOther);
}

TEST(ListenerOwnerTest, AListenerOnTheOtherFamilyOfThePortIsNotOurs) {
    const Listener ours(AF_INET, {});
    ASSERT_TRUE(ours.ok());
    if (!Listener(AF_INET6, {}).ok()) GTEST_SKIP() << "IPv6 is off";
    const PausedChild other([&] { return listenUntilKilled(AF_INET6, {.port = ours.port()}); });
    ASSERT_TRUE(other.ready());
    EXPECT_EQ(listenerOwner(::getpid(), ours.port()), ListenerOwner::kOther);
}

TEST(ListenerOwnerTest, PortsNothingCanListenOnHaveNoListener) {
    for (const int port : {0, -1, 65536, 1 << 20}) {
        EXPECT_EQ(listenerOwner(::getpid(), port), ListenerOwner::kNone) << port;
    }
}

TEST(ListenerOwnerTest, AnotherUsersListenerIsNotOursAndOursIsNotTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

    const PausedChild nobody([] { return switchToNobody() ? listenUntilKilled(AF_INET, {}) : -1; });
    ASSERT_TRUE(nobody.ready());
    EXPECT_EQ(listenerOwner(::getpid(), nobody.result()), ListenerOwner::kOther);
    EXPECT_EQ(listenerOwner(nobody.pid(), nobody.result()), ListenerOwner::kOurs);

    // As the other user, our descriptors cannot be read: our listener cannot
    // be told apart from anyone else's.
    const Listener ours(AF_INET, {});
    ASSERT_TRUE(ours.ok());
    const pid_t asker = ::fork();
    if (asker == 0) {
        if (!switchToNobody()) ::_exit(100);
        ::_exit(static_cast<int>(listenerOwner(::getppid(), ours.port())));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ListenerOwner::kOther));
    EXPECT_EQ(listenerOwner(::getpid(), ours.port()), ListenerOwner::kOurs);
}

}  // namespace
}  // namespace moletrail
