// The control socket's server on a real loop and socket: every complete
// request is carried out, the line limit holds however the bytes arrive,
// and watching clients get each change.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/run_loop.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/control_server.h"
#include "platform/model/uuid.h"
#include "platform/system/event_loop.h"

namespace moletrail::app {
namespace {

using testing_support::runUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the server's ControlTarget: every command that changes something appends its name
// to `commands`, and up, down and reconnect return no refusal, so every such request is accepted.
class CountingTarget : public ControlTarget {
  public:
    const TunnelStatus& status() const override { return status_; }
    std::vector<TunnelStatus> tunnels() const override { return {status_}; }
    std::optional<std::string> up(const std::vector<std::string>&) override {
        commands.push_back("up");
        return std::nullopt;
    }
    std::optional<std::string> down(const std::vector<std::string>&) override {
        commands.push_back("down");
        return std::nullopt;
    }
    std::optional<std::string> reconnect(const std::vector<std::string>&) override {
        commands.push_back("reconnect");
        return std::nullopt;
    }
    void quit() override { commands.push_back("quit"); }
    void useActivatedProfile() override { commands.push_back("use"); }
    void wake() override { commands.push_back("wake"); }
    void settingsChanged() override { commands.push_back("settings"); }
    void secretChanged() override { commands.push_back("secret"); }
    // In the order the server carried the commands out; status() and tunnels() add nothing, so
    // status requests never show here.
    std::vector<std::string> commands;
    // Public so a test can set the state the server reports before calling statusChanged().
    TunnelStatus status_;
};

// Each test gets a fresh directory, a listener on control.sock inside it and a ControlServer on
// `loop_` serving `target_`; the server only acts while a test runs the loop.
class ControlServerTest : public testing::Test {
  protected:
    void SetUp() override {
        // A UUID in the name keeps every test's socket path apart from any other run's.
        dir_ = fs::temp_directory_path() / ("control-" + newUUIDString());
        fs::create_directories(dir_);
        std::string problem;
        // On failure `problem` holds the reason, which the assertion prints before the test stops.
        auto listener = LocalListener::listenAt((dir_ / "control.sock").string(), problem);
        ASSERT_TRUE(listener) << problem;
        server_ = std::make_unique<ControlServer>(loop_, std::move(*listener), target_);
    }
    void TearDown() override {
        // The server goes first, before the directory holding its socket is removed.
        server_.reset();
        fs::remove_all(dir_);
    }
    // connect succeeds once the connection waits in the listen queue, before the loop has accepted
    // it.
    int connectClient() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir_ / "control.sock").string();
        // At most sun_path minus one byte is copied, so the zeroed address keeps its terminating
        // zero.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    // What the client received until the server closed or `limit` passed.
    std::string readAll(int fd, std::size_t until = std::string::npos) {
        std::string received;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        bool closed = false;
        runUntil(loop_, [&] {
            char buffer[4096];
            // Reads until read returns 0 (the server closed) or fails; with the default `until` of
            // npos, only a close ends the wait, while readAll(fd, 1) returns once any byte has
            // come and nothing more is ready.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                // A failed read here is mostly "nothing ready yet"; returning false lets the loop
                // run the server again before the next check.
                if (n < 0) return received.size() >= until;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            closed = true;
            return true;
        });
        return received;
    }
    // Each answer is one line ending in '\n', so this counts answers.
    static std::size_t lines(const std::string& text) {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path dir_;
    EventLoop loop_;
    CountingTarget target_;
    std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, EveryCompleteRequestIsCarriedOutAndAnsweredThoughTheClientClosedItsSide) {
    // Three answers leave at once; those of 1500 more fill the socket and
    // are still queued when the server reads the end of the requests.
    for (const std::size_t statuses : {0u, 1500u}) {
        // The fixture's target lives through both rounds.
        target_.commands.clear();
        const int fd = connectClient();
        std::string requests = R"({"command":"status"})"
                               "\n"
                               R"({"command":"down"})"
                               "\n"
                               R"({"command":"up"})"
                               "\n";
        for (std::size_t i = 0; i < statuses; ++i) requests += "{\"command\":\"status\"}\n";
        // The whole batch must go in one write, so the server finds every request already waiting.
        ASSERT_EQ(::write(fd, requests.data(), requests.size()),
                  static_cast<ssize_t>(requests.size()));
        ::shutdown(fd, SHUT_WR);
        // No limit is passed: this waits until the server closes, after it has answered everything
        // before the end of input.
        const std::string answers = readAll(fd);
        ::close(fd);
        // One answer per request: 3 lines in the first round, 1503 in the second.
        EXPECT_EQ(lines(answers), 3u + statuses) << statuses << " more statuses";
        // Status requests record nothing, and down before up shows the requests ran in the order
        // sent.
        EXPECT_EQ(target_.commands, (std::vector<std::string>{"down", "up"}));
    }
}

TEST_F(ControlServerTest, ALineOverTheLimitIsRefusedEvenWhenItArrivesAtOnce) {
    const int fd = connectClient();
    // One long request followed by a short one, in a single write: the long
    // one closes the connection, and nothing after it is carried out.
    std::string request = R"({"command":"down","pad":")" + std::string(200 * 1024, 'x') + "\"}\n";
    // The short request sits in the same buffer, right behind the long line.
    request += R"({"command":"up"})"
               "\n";
    // 200 KiB will not fit into the socket at once, and the loop runs only inside readAll, so the
    // sending happens on another thread. MSG_NOSIGNAL makes a send after the server's close fail
    // with an error instead of raising SIGPIPE, and that failure ends the thread.
    std::thread writer([&] {
        std::size_t written = 0;
        while (written < request.size()) {
            const ssize_t n =
                ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    });
    const std::string answers = readAll(fd);
    writer.join();
    ::close(fd);
    // No answer at all, and neither the down inside the long line nor the up after it reached the
    // target.
    EXPECT_EQ(answers, "");
    EXPECT_TRUE(target_.commands.empty());
}

TEST_F(ControlServerTest, AWatchingClientGetsTheStatusAndThenEachChangeInOrder) {
    const int fd = connectClient();
    const std::string watch = R"({"command":"watch"})"
                              "\n";
    ASSERT_EQ(::write(fd, watch.data(), watch.size()), static_cast<ssize_t>(watch.size()));
    // Waits only for the first answer, the status at the time of watching, which is the default
    // "stopped".
    std::string received = readAll(fd, 1);
    for (const TunnelState state :
         {TunnelState::kWaiting, TunnelState::kConnecting, TunnelState::kConnected}) {
        target_.status_.state = state;
        // Each call pushes the target's current status to watching clients, one line per change.
        server_->statusChanged();
    }
    // A client that only asks does not get the changes.
    const int other = connectClient();
    const std::string status = R"({"command":"status"})"
                               "\n";
    ASSERT_EQ(::write(other, status.data(), status.size()), static_cast<ssize_t>(status.size()));
    // Back to the default, so the watcher's last line is "stopped" again.
    target_.status_ = TunnelStatus{};
    server_->statusChanged();
    // The server never closes the watcher, so a byte count of at least 200, covering the four
    // change lines, ends the wait instead.
    received += readAll(fd, 200);
    std::vector<std::string> states;
    std::istringstream lines(received);
    for (std::string line; std::getline(lines, line);) {
        states.push_back(nlohmann::json::parse(line)["status"]["state"]);
    }
    // Five lines only: the other client's status request added none to the watcher.
    EXPECT_EQ(states, (std::vector<std::string>{"stopped", "waiting", "connecting", "connected",
                                                "stopped"}));
    ::shutdown(other, SHUT_WR);
    // The other client got just its own answer and none of the change pushed after it asked.
    EXPECT_EQ(this->lines(readAll(other)), 1u);
    ::close(other);
    ::close(fd);
}

TEST(EventLoopTest, HandlesEndTheirRegistrationAndChildrenAreEndedAndReaped) {
    EventLoop loop;
    std::vector<int> ran;
    // `kept` fires at 10 ms; the two 5 ms timers would run before it if either were still
    // registered, so a first entry of 1 shows both were removed.
    EventLoop::Handle kept = loop.after(10ms, [&] { ran.push_back(1); });
    {
        // This handle is destroyed at the end of the block, and that alone ends its timer.
        EventLoop::Handle dropped = loop.after(5ms, [&] { ran.push_back(2); });
    }
    EventLoop::Handle cancelled = loop.after(5ms, [&] { ran.push_back(3); });
    cancelled.cancel();
    EXPECT_TRUE(kept.active());
    runUntil(loop, [&] { return !ran.empty(); });
    EXPECT_EQ(ran, std::vector<int>{1});
    // A timer that has fired is no longer active.
    EXPECT_FALSE(kept.active());

    // A child that ends by itself reports its status; one whose owner goes
    // is ended, and reaped by the loop.
    const auto spawn = [](const char* seconds, int status) {
        // The child runs a shell that sleeps and exits with `status`; _exit(127) is reached only
        // when exec fails, and _exit skips the parent's copies of destructors and test state.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("sh", "sh", "-c",
                     (std::string("sleep ") + seconds + "; exit " + std::to_string(status)).c_str(),
                     nullptr);
            ::_exit(127);
        }
        return pid;
    };
    // -2 marks "not yet told"; the shell never exits with it.
    int status = -2;
    // While its owner lives, the child's exit code reaches the callback: 7 here.
    OwnedChild quick(loop, spawn("0", 7), [&](int code) { status = code; });
    runUntil(loop, [&] { return status != -2; });
    EXPECT_EQ(status, 7);

    const pid_t slow = spawn("100", 0);
    bool told = false;
    {
        // The owner is gone at the end of this block, long before the 100-second sleep ends.
        OwnedChild owned(loop, slow, [&](int) { told = true; });
    }
    // Ends the orphaned child and reaps it within 5 s; its callback is not run, since its owner
    // has already been destroyed.
    loop.finishChildren(5s);
    EXPECT_FALSE(told);
    // waitpid fails because nothing is left to reap, and kill fails because no such process
    // exists.
    EXPECT_EQ(::waitpid(slow, nullptr, WNOHANG), -1) << "the loop reaped it";
    EXPECT_EQ(::kill(slow, 0), -1);
}

TEST_F(ControlServerTest, ClientsAreCappedAndSilentOnesMakeRoomForOnesThatAsk) {
    std::vector<int> silent;
    for (std::size_t i = 0; i < ControlServer::kMaxClients; ++i) {
        silent.push_back(connectClient());
        // The server takes them as they come: the listen queue is short.
        runUntil(
            loop_, [] { return false; }, 2ms);
    }
    // All taken by clients that have not been silent for a second yet: the
    // next one is told so and closed.
    const int early = connectClient();
    // A refused client gets one answer with ok false and then a close, which is what ends this
    // wait.
    const std::string refused = readAll(early);
    EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
    // The refusal names the cap of 64 clients.
    EXPECT_NE(refused.find("64 control clients already"), std::string::npos) << refused;
    ::close(early);

    // A second on, the longest silent one goes for a client that asks.
    runUntil(
        loop_, [] { return false; }, 1100ms);
    const int asking = connectClient();
    const std::string request = "{\"command\":\"status\"}\n";
    ASSERT_EQ(::write(asking, request.data(), request.size()), ssize_t(request.size()));
    // The server keeps this client open, so the wait ends once the answer has arrived.
    const std::string answer = readAll(asking, 1);
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    std::size_t dropped = 0;
    for (const int fd : silent) {
        char byte;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // A read of 0 means the server closed that client; a still-open one has nothing to read
        // and fails instead.
        if (::read(fd, &byte, 1) == 0) ++dropped;
        ::close(fd);
    }
    // Exactly one silent client made room for the client that asked.
    EXPECT_EQ(dropped, 1u);
    ::close(asking);
}

}  // namespace
}  // namespace moletrail::app
