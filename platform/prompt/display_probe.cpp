#include "platform/prompt/display_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/system/fd_io.h"

namespace moletrail {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A connection begun without waiting: connected, or still connecting (TCP);
// none when it failed at once.
Descriptor startConnect(const sockaddr* address, socklen_t length, int family) {
    Descriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), address, length) != 0 && errno != EINPROGRESS) return {};
    return fd;
}

Descriptor connectUnix(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               path.size() + (abstract ? 0 : 1));
    return startConnect(reinterpret_cast<const sockaddr*>(&address), length, AF_UNIX);
}

Descriptor connectTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    Descriptor fd;
    for (addrinfo* a = found; a && !fd; a = a->ai_next) {
        fd = startConnect(a->ai_addr, a->ai_addrlen, a->ai_family);
    }
    ::freeaddrinfo(found);
    return fd;
}

DisplayQuestion waylandQuestion(const std::string& name) {
    std::string path = name;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return {};
        path = std::string(runtime) + "/" + name;
    }
    // wl_display (object 1) request 0, sync, with the new callback object 2:
    // the compositor answers with wl_callback.done.
    const std::uint32_t sync[] = {1, (12u << 16) | 0u, 2};
    return {connectUnix(path, false), std::string(reinterpret_cast<const char*>(sync), sizeof sync),
            ""};
}

DisplayQuestion x11Question(const std::string& name) {
    // [host]:display[.screen]
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos) return {};
    const std::string host = name.substr(0, colon);
    const int display = std::atoi(name.c_str() + colon + 1);
    if (display < 0 || display > 59535) return {};
    // The connection set-up with no authorisation, little-endian: any server
    // replies, with "Failed" at worst.
    const char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::string question(setup, sizeof setup);
    if (host.empty() || host == "unix") {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        Descriptor fd = connectUnix(socket, true);
        if (!fd) fd = connectUnix(socket, false);
        return {std::move(fd), std::move(question), ""};
    }
    return {connectTcp(host, 6000 + display), std::move(question), ""};
}

// Whether `fd` became ready for `events` before the deadline.
bool readyBefore(int fd, short events, Clock::time_point deadline) {
    pollfd waiting{fd, events, 0};
    int polled;
    while ((polled = ::poll(&waiting, 1, remainingMs(deadline))) < 0 && errno == EINTR) {
    }
    return polled == 1;
}

}  // namespace

DisplayQuestion openDisplayQuestion() {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        DisplayQuestion question = waylandQuestion(wayland);
        question.described = std::string("WAYLAND_DISPLAY=") + wayland;
        if (question.fd) return question;
    }
    if (const char* x11 = std::getenv("DISPLAY"); x11 && *x11) {
        DisplayQuestion question = x11Question(x11);
        question.described = std::string("DISPLAY=") + x11;
        return question;
    }
    return {};
}

bool connectionMade(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

DisplayProbe probeDisplay(std::chrono::milliseconds bound, std::string& described) {
    const auto deadline = Clock::now() + bound;
    const DisplayQuestion question = openDisplayQuestion();
    described = question.described;
    if (!question.fd) return DisplayProbe::kNone;
    if (!readyBefore(question.fd.get(), POLLOUT, deadline) || !connectionMade(question.fd.get())) {
        return DisplayProbe::kNone;
    }
    if (!writeAll(question.fd.get(), question.question)) return DisplayProbe::kSilent;
    return readyBefore(question.fd.get(), POLLIN, deadline) ? DisplayProbe::kAnswers
                                                            : DisplayProbe::kSilent;
}

}  // namespace moletrail
