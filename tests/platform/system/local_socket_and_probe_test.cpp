/*
 * Exercises the local control socket and the SOCKS5 probe. The socket tests run a server thread or
 * a forked child against exchangeLine. They check the socket's 0600 mode, an echoed line, the
 * absent flag for a missing socket, and the refusal of another user's connection. The probe tests
 * script a one-connection FakeSocksServer with a fixed reply and drive a SocksProbe with poll
 * until it stops being pending. They then compare its result with each scripted reply, and the
 * bytes it sent with the expected request.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/system/local_socket.h"
#include "platform/system/socks_probe.h"
#include "support/temporary_home.h"

namespace moletrail {
namespace {

TEST(LocalSocketTest, ALineGoesThereAndBackAndTheSocketIsPrivate) {
    testing_support::TemporaryHome home("socket");
    const std::string path = home.path().string() + "/control.sock";
    std::string problem;
    auto listener = LocalListener::listenAt(path, problem);
    ASSERT_TRUE(listener) << problem;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The server thread waits up to five seconds for the client, then reads until one whole line
    // arrives and answers it with an echo line; it ends early if the peer closes.
    std::thread server([&] {
        pollfd entry{listener->fd(), POLLIN, 0};
        ::poll(&entry, 1, 5000);
        LineChannel channel(listener->acceptSameUser());
        for (;;) {
            bool closed = false;
            const auto lines = channel.readLines(closed);
            if (!lines.empty()) {
                channel.writeLine("echo " + lines.front());
                return;
            }
            if (closed) return;
            pollfd client{channel.fd(), POLLIN, 0};
            ::poll(&client, 1, 5000);
        }
    });
    Problem exchangeProblem;
    const auto answer = exchangeLine(path, "hello", 5000, exchangeProblem);
    server.join();
    ASSERT_TRUE(answer) << exchangeProblem.detail;
    EXPECT_EQ(*answer, "echo hello");

    // With no socket at the path, exchangeLine fails and sets absent rather than reporting some
    // other failure.
    EXPECT_FALSE(exchangeLine(home.path().string() + "/none.sock", "x", 1000, exchangeProblem));
    EXPECT_TRUE(exchangeProblem.absent);
}

TEST(LocalSocketTest, AnotherUsersConnectionIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing_support::TemporaryHome home("socket");
    ::chmod(home.path().c_str(), 0755);
    const std::string path = home.path().string() + "/control.sock";
    std::string problem;
    auto listener = LocalListener::listenAt(path, problem);
    ASSERT_TRUE(listener) << problem;
    ::chmod(path.c_str(), 0666);  // as if the mode were lost: the credentials still count
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        Problem childProblem;
        ::_exit(exchangeLine(path, "status", 3000, childProblem) ? 1 : 0);
    }
    pollfd entry{listener->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    // The child runs as another user, so acceptSameUser refuses it with -1 even though mode 0666
    // let it connect; the child exits 0 only if exchangeLine got no answer.
    EXPECT_EQ(listener->acceptSameUser(), -1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer";
}

// A SOCKS5 server of one connection that answers as told.
class FakeSocksServer {
  public:
    explicit FakeSocksServer(std::string afterRequest) : afterRequest_(std::move(afterRequest)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket wakes an accept still waiting for a client that never
    // came, so join does not hang.
    ~FakeSocksServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string request;  // what the client sent, once served

  private:
    void serve() {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[64];
        // Nothing is answered until 13 bytes have arrived, so the probe must send greeting and
        // CONNECT without waiting for the method reply; a read of 0 or an error ends the loop
        // early.
        while (request.size() < 13) {  // greeting (3) + IPv4 CONNECT (10)
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // A text ending in "hold" is written without it, and the
        // connection held until the client gives up.
        const bool hold = afterRequest_.ends_with("hold");
        // For methodReply + "hold" (6 bytes), size is 2, so only the method reply is written.
        const std::size_t size = afterRequest_.size() - (hold ? 4 : 0);
        [[maybe_unused]] auto n = ::write(client, afterRequest_.data(), size);
        // Blocks until the probe's side sends or closes; probe.reset() in the test closes it.
        if (hold) n = ::read(client, buffer, sizeof buffer);
        ::close(client);
    }
    int fd_;
    int port_;
    std::string afterRequest_;
    std::thread thread_;
};

// Polls for the direction the probe wants next and advances it on each readiness. A poll that
// times out or fails returns kPending, which is how the held connection shows up.
SocksProbe::Result drive(SocksProbe& probe, int timeoutMs) {
    for (;;) {
        pollfd entry{probe.fd(), static_cast<short>(probe.wantsWrite() ? POLLOUT : POLLIN), 0};
        if (::poll(&entry, 1, timeoutMs) != 1) return SocksProbe::Result::kPending;
        const auto result = probe.advance();
        if (result != SocksProbe::Result::kPending) return result;
    }
}

TEST(SocksProbeTest, TellsAGrantFromAnUnansweredCloseAndAFailure) {
    using Result = SocksProbe::Result;
    const std::string methodReply("\x05\x00", 2);
    const std::string granted =
        methodReply + std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
    struct Case {
        const char* name;
        std::string afterRequest;
        Result expected;
    };
    const Case cases[] = {
        {"granted", granted, Result::kPassed},
        {"granted, the far end's banner along", granted + "SSH-2.0-x\r\n", Result::kPassed},
        // ssh's way of passing on the server's refusal of the channel.
        {"closed after the method reply", methodReply, Result::kClosedUnanswered},
        {"closed in the middle of the reply", methodReply + "\x05", Result::kFailed},
        {"the proxy's own refusal", std::string("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12),
         Result::kFailed},
        {"a proxy that wants a password", std::string("\x05\x02", 2), Result::kFailed},
        {"a closed connection", "", Result::kFailed},
        {"no answer from the far end", methodReply + "hold", Result::kPending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocksServer server(c.afterRequest);
        auto probe = SocksProbe::start(server.port());
        ASSERT_TRUE(probe);
        EXPECT_EQ(drive(*probe, 500), c.expected);
        if (c.expected == Result::kFailed) {
            EXPECT_FALSE(probe->problem().empty());
        }
        probe.reset();
        // greeting: version 5, one method, none; CONNECT to 127.0.0.1 at
        // port 0, which no server can connect
        if (c.expected != Result::kPending) {
            EXPECT_EQ(server.request,
                      std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x00", 13));
        }
    }
}

TEST(SocksProbeTest, NoProxyFails) {
    int port;
    {
        // The port is taken from a server that closes at the end of the block, so nothing listens
        // there and the probe's connection itself must fail.
        FakeSocksServer gone("");
        port = gone.port();
        ::close(::socket(AF_INET, SOCK_STREAM, 0));
    }
    auto probe = SocksProbe::start(port);
    ASSERT_TRUE(probe);
    EXPECT_EQ(drive(*probe, 2000), SocksProbe::Result::kFailed);
}

}  // namespace
}  // namespace moletrail
