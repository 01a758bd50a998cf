/*
 * Probes the display named by WAYLAND_DISPLAY or DISPLAY: it connects to the server's socket,
 * sends one protocol request and waits for any reply. probeDisplay computes a single deadline and
 * passes it down, so every connect attempt and the final wait share one time budget; host name
 * resolution is not bounded by it. connectBounded does the non-blocking connect for Unix and TCP
 * sockets, and askAndWait writes the question and polls for readability. No connection maps to
 * kNone, and a connection with no reply in time maps to kSilent.
 */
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

#include "platform/system/descriptor.h"
#include "platform/system/fd_io.h"

namespace moletrail {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout waits forever. Past the deadline, poll only checks
// and returns at once.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects without blocking beyond the deadline; none on failure.
Descriptor connectBounded(const sockaddr* address, socklen_t length, int family,
                          Clock::time_point deadline) {
    // Non-blocking, so connect returns EINPROGRESS instead of waiting without a bound.
    Descriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), address, length) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd waiting{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // poll reports writability once the connect settles, and SO_ERROR then gives its outcome.
        // A timeout or a refused connection yields no descriptor.
        if (::poll(&waiting, 1, remainingMs(deadline)) != 1 ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return {};
        }
    }
    return fd;
}

Descriptor connectUnix(const std::string& path, bool abstract, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // An abstract name starts with a zero byte, which address{} already holds at index 0, so the
    // name is copied after it. A path needs room for its terminating zero.
    if (path.size() + offset >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // For "/tmp/.X11-unix/X0" (17 characters), the abstract length is offset + 1 + 17 with no
    // terminator, and the path length is offset + 17 + 1.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               path.size() + (abstract ? 0 : 1));
    return connectBounded(reinterpret_cast<const sockaddr*>(&address), length, AF_UNIX, deadline);
}

Descriptor connectTcp(const std::string& host, int port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    Descriptor fd;
    // Tries each resolved address in turn until one connects. All of them share the deadline, so a
    // slow first address can leave no time for the rest.
    for (addrinfo* a = found; a && !fd; a = a->ai_next) {
        fd = connectBounded(a->ai_addr, a->ai_addrlen, a->ai_family, deadline);
    }
    ::freeaddrinfo(found);
    return fd;
}

// Sends `question` and waits for the first byte of any reply.
DisplayProbe askAndWait(const Descriptor& fd, std::string_view question,
                        Clock::time_point deadline) {
    // Without a connection, the result is kNone so that probeDisplay can fall through. A failed
    // write after connecting is kSilent.
    if (!fd) return DisplayProbe::kNone;
    if (!writeAll(fd.get(), question)) return DisplayProbe::kSilent;
    pollfd waiting{fd.get(), POLLIN, 0};
    // poll also returns 1 on hang-up or error, so a server that closes the connection counts as
    // answering. Nothing is read.
    return ::poll(&waiting, 1, remainingMs(deadline)) == 1 ? DisplayProbe::kAnswers
                                                           : DisplayProbe::kSilent;
}

DisplayProbe probeWayland(const std::string& name, Clock::time_point deadline) {
    std::string path = name;
    // A relative name is resolved inside XDG_RUNTIME_DIR. Without that variable the result is
    // kNone, and probeDisplay then tries DISPLAY.
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return DisplayProbe::kNone;
        path = std::string(runtime) + "/" + name;
    }
    // wl_display (object 1) request 0, sync, with the new callback object 2:
    // the compositor answers with wl_callback.done.
    const std::uint32_t sync[] = {1, (12u << 16) | 0u, 2};
    return askAndWait(connectUnix(path, false, deadline),
                      std::string_view(reinterpret_cast<const char*>(sync), sizeof sync), deadline);
}

DisplayProbe probeX11(const std::string& name, Clock::time_point deadline) {
    // [host]:display[.screen]
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos) return DisplayProbe::kNone;
    const std::string host = name.substr(0, colon);
    const int display = std::atoi(name.c_str() + colon + 1);
    // 6000 + 59535 = 65535, the largest TCP port. A display number atoi cannot read comes out as
    // 0.
    if (display < 0 || display > 59535) return DisplayProbe::kNone;
    // The connection set-up with no authorisation, little-endian: any server
    // replies, with "Failed" at worst.
    const char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string_view question(setup, sizeof setup);
    // Local displays try the abstract socket first, then the file of the same name.
    if (host.empty() || host == "unix") {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        Descriptor fd = connectUnix(socket, true, deadline);
        if (!fd) fd = connectUnix(socket, false, deadline);
        return askAndWait(fd, question, deadline);
    }
    return askAndWait(connectTcp(host, 6000 + display, deadline), question, deadline);
}

}  // namespace

DisplayProbe probeDisplay(std::chrono::milliseconds bound, std::string& described) {
    const auto deadline = Clock::now() + bound;
    // Wayland comes first, and only kNone falls through, so a silent Wayland server is reported as
    // it is. If it falls through, `described` is overwritten with the X11 name.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        described = std::string("WAYLAND_DISPLAY=") + wayland;
        const DisplayProbe result = probeWayland(wayland, deadline);
        if (result != DisplayProbe::kNone) return result;
    }
    if (const char* x11 = std::getenv("DISPLAY"); x11 && *x11) {
        described = std::string("DISPLAY=") + x11;
        return probeX11(x11, deadline);
    }
    // With neither variable set, `described` is left unchanged.
    return DisplayProbe::kNone;
}

}  // namespace moletrail
