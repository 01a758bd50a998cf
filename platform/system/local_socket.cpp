/*
 * Unix stream sockets for the main application's local requests. LocalListener binds a path open
 * to its owner only and accepts only peers with the same user id. LineChannel frames
 * newline-terminated lines over a descriptor, keeping partial input in pending_ between calls.
 * Clients connect through connectTo, then either streamLines, which sends one request and hands
 * each reply line to a callback, or exchangeLine, which waits up to a timeout for the first reply
 * line.
 */
#include "platform/system/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/system/descriptor.h"

namespace moletrail {

namespace {

bool addressFor(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null: with Linux's 108-byte sun_path, a
    // 107-character path fits and a 108-character one is refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// -1 (no limit) for the time_point's maximum.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to 2^30 ms so the cast to poll's int cannot overflow; a deadline already past gives
    // 0, so poll returns at once.
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready > 0) return true;
        // Only EINTR retries, with the timeout worked out again from the deadline; a timeout or
        // any other error reports not ready.
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::optional<LocalListener> LocalListener::listenAt(const std::string& path,
                                                     std::string& problem) {
    sockaddr_un address;
    if (!addressFor(path, address)) {
        problem = "the socket path " + path + " is too long";
        return std::nullopt;
    }
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        problem = std::string("cannot make a socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    ::unlink(path.c_str());
    // Closed to others from the start, not after a chmod.
    const mode_t mask = ::umask(0177);
    const bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Kept so the message names bind's own error; when bind succeeded, listen's errno is reported
    // instead.
    const int bindError = errno;
    ::umask(mask);
    if (!bound || ::listen(fd.get(), 16) != 0) {
        problem = "cannot listen at " + path + ": " + std::strerror(bound ? errno : bindError);
        return std::nullopt;
    }
    return LocalListener(std::move(fd), path);
}

LocalListener::~LocalListener() {
    // A moved-from listener holds nothing, and the path is no longer its own.
    if (fd_) ::unlink(path_.c_str());
}

int LocalListener::acceptSameUser(pid_t* peerPid) {
    // The accepted socket stays owned until the credential check passes, so a refused peer is
    // closed on return and only an accepted one is handed out raw.
    Descriptor fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the peer's credentials from when it connected; a failed query or another
    // user id is refused with -1, the same as a failed accept.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::getuid()) {
        return -1;
    }
    if (peerPid) *peerPid = peer.pid;
    return fd.release();
}

// Drains the socket until it would block, then splits pending_ at newlines. `closed` is set at end
// of file, on a read error, and when a line or the unterminated rest exceeds maxLine, which also
// drops all buffered input; complete lines found before an overlong one are still returned.
std::vector<std::string> LineChannel::readLines(bool& closed, std::size_t maxLine) {
    std::vector<std::string> lines;
    closed = false;
    // Reading stops once pending_ holds more than maxLine plus one buffer, e.g. 1,024 + 4,096 =
    // 5,120 bytes, which bounds one call's memory.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            // The rest waits for the next call, once these lines are served.
            if (pending_.size() > maxLine + sizeof buffer) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN only means no more data for now and leaves the channel open; a read of zero bytes
        // means the peer closed.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        // Example with maxLine 10: "abc\n" yields "abc", while an 11-character line closes the
        // channel.
        if (end - start > maxLine) {
            closed = true;
            pending_.clear();
            return lines;
        }
        lines.push_back(pending_.substr(start, end - start));
    }
    // Only the unterminated tail stays for the next call.
    pending_.erase(0, start);
    if (pending_.size() > maxLine) {
        closed = true;
        pending_.clear();
    }
    return lines;
}

// Sends what it can without blocking and erases the sent prefix from the caller's buffer. True
// means everything went or the socket is full with the rest kept in `pending`; false means the
// send failed. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
bool LineChannel::writeSome(std::string& pending) {
    while (!pending.empty()) {
        const ssize_t n =
            ::send(fd_.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pending.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

bool LineChannel::writeLine(const std::string& line) {
    const std::string whole = line + '\n';
    // A three-second deadline across all waits bounds the call; whenever send would block, it
    // polls for POLLOUT instead of failing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::size_t written = 0;
    while (written < whole.size()) {
        const ssize_t n =
            ::send(fd_.get(), whole.data() + written, whole.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd_.get(), POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// A connected, non-blocking client socket to `path`; -1 with the reason.
int connectTo(const std::string& path, Problem& problem) {
    sockaddr_un address;
    if (!addressFor(path, address)) {
        problem = {"the socket path " + path + " is too long"};
        return -1;
    }
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        problem = {std::string("cannot make a socket: ") + std::strerror(errno)};
        return -1;
    }
    // connect runs on a socket that is still blocking, so it completes before the socket is
    // switched to nonblocking.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // ENOENT (no socket file) and ECONNREFUSED (a file with no listener) become notThere, kept
        // apart from other failures.
        problem = errno == ENOENT || errno == ECONNREFUSED
                      ? Problem::notThere("nothing listens at " + path)
                      : Problem{"cannot connect to " + path + ": " + std::strerror(errno)};
        return -1;
    }
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    return fd.release();
}

}  // namespace

Descriptor connectLocal(const std::string& path, Problem& problem) {
    Descriptor fd(connectTo(path, problem));
    // connectTo leaves the socket nonblocking; F_SETFL with 0 clears every status flag again, so
    // the caller gets a blocking descriptor.
    if (fd) ::fcntl(fd.get(), F_SETFL, 0);
    return fd;
}

bool streamLines(const std::string& path, const std::string& line,
                 const std::function<bool(const std::string&)>& onLine, Problem& problem) {
    const int fd = connectTo(path, problem);
    if (fd < 0) return false;
    LineChannel channel(fd);
    if (!channel.writeLine(line)) {
        problem = {"the main application did not take the request"};
        return false;
    }
    const auto forever = std::chrono::steady_clock::time_point::max();
    // With no deadline, waitFor fails only on a poll error; otherwise the loop ends once readLines
    // reports the peer closed, and lines read in that same call are still delivered.
    for (bool closed = false; !closed && waitFor(fd, POLLIN, forever);) {
        for (const auto& received : channel.readLines(closed)) {
            // A false from onLine ends the stream early and still counts as success.
            if (!onLine(received)) return true;
        }
    }
    return true;
}

std::optional<std::string> exchangeLine(const std::string& path, const std::string& line,
                                        int timeoutMs, Problem& problem) {
    const int fd = connectTo(path, problem);
    if (fd < 0) return std::nullopt;
    // Taken before the request is written, so time spent in writeLine's own wait comes out of
    // timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    LineChannel channel(fd);
    if (!channel.writeLine(line)) {
        problem = {"the main application did not take the request"};
        return std::nullopt;
    }
    while (waitFor(fd, POLLIN, deadline)) {
        bool closed = false;
        auto lines = channel.readLines(closed);
        // Only the first reply line is returned; further lines read in the same call are
        // discarded.
        if (!lines.empty()) return lines.front();
        if (closed) break;
    }
    // The clock picks the reason: no time left means a timeout, otherwise the peer closed or poll
    // failed.
    problem = {remainingMs(deadline) == 0 ? "the main application did not answer in time"
                                          : "the main application closed the connection"};
    return std::nullopt;
}

}  // namespace moletrail
