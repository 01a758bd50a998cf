#include "platform/system/dead_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/system/descriptor.h"
#include "platform/system/files.h"
#include "platform/system/socket_table.h"

namespace moletrail {

namespace {

// Silent this long, a connection is probed, and probed again as long; with
// nothing back for kDeadAfterMs it is ended. A stall shorter than 2 s (a
// Wi-Fi roam) ends nothing.
constexpr int kProbeAfterSeconds = 1;
constexpr int kProbeEverySeconds = 1;
// Deeper than ssh, its ProxyJump ssh and their relays nest.
constexpr int kMaxDepth = 8;

// The process and its descendants, from each one's list of children
// (/proc/PID/task/TID/children).
std::vector<pid_t> treeOf(pid_t root) {
    std::vector<pid_t> tree{root};
    std::vector<pid_t> level{root};
    for (int depth = 0; depth < kMaxDepth && !level.empty(); ++depth) {
        std::vector<pid_t> next;
        for (const pid_t pid : level) {
            const std::string path =
                "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
            const auto children = readWholeFile(path, 64 * 1024);
            if (!children || children->status != ReadStatus::kRead) continue;
            std::istringstream words(std::string(children->bytes.begin(), children->bytes.end()));
            for (pid_t child = 0; words >> child;) next.push_back(child);
        }
        tree.insert(tree.end(), next.begin(), next.end());
        level = std::move(next);
    }
    return tree;
}

bool setOptions(int fd, unsigned deadAfterMs) {
    const int on = 1, idle = kProbeAfterSeconds, every = kProbeEverySeconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &deadAfterMs, sizeof deadAfterMs) == 0;
}

Descriptor processOf(pid_t pid) {
    return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// A copy of descriptor `fd` of the process, for a moment: held longer, it
// would keep the connection open after the process closed it.
Descriptor borrow(const Descriptor& process, int fd) {
    return Descriptor(process ? static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0))
                              : -1);
}

// The connections the tree made: in each process, the established sockets
// other than those accepted on its own listeners.
struct Made {
    pid_t pid;
    int fd;
    TcpSocket socket;
};
std::vector<Made> connectionsMadeBy(pid_t root, const std::vector<TcpSocket>& sockets) {
    std::vector<Made> made;
    for (const pid_t pid : treeOf(root)) {
        const auto descriptors = socketDescriptorsOf(pid);
        std::set<int> listening;
        for (const TcpSocket& socket : sockets) {
            if (socket.state == TcpState::kListen && descriptors.contains(socket.inode)) {
                listening.insert(socket.localPort);
            }
        }
        for (const TcpSocket& socket : sockets) {
            if (socket.state != TcpState::kEstablished || listening.contains(socket.localPort)) {
                continue;
            }
            const auto found = descriptors.find(socket.inode);
            if (found != descriptors.end()) made.push_back({pid, found->second, socket});
        }
    }
    return made;
}

// A socket address of `family` for `bytes` and `port`.
sockaddr_storage socketAddress(int family, const std::array<std::uint8_t, 16>& bytes, int port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&v4.sin_addr, bytes.data(), 4);
        std::memcpy(&address, &v4, sizeof v4);
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&v6.sin6_addr, bytes.data(), 16);
        std::memcpy(&address, &v6, sizeof v6);
    }
    return address;
}

std::string textOf(int family, const std::array<std::uint8_t, 16>& bytes) {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(family, bytes.data(), text, sizeof text);
    return text;
}

// The addresses on the interfaces that are up.
std::set<std::pair<int, std::array<std::uint8_t, 16>>> addressesUp() {
    std::set<std::pair<int, std::array<std::uint8_t, 16>>> up;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return up;
    for (const ifaddrs* each = all; each; each = each->ifa_next) {
        if (!each->ifa_addr || !(each->ifa_flags & IFF_UP)) continue;
        std::array<std::uint8_t, 16> bytes{};
        const int family = each->ifa_addr->sa_family;
        if (family == AF_INET) {
            sockaddr_in v4;
            std::memcpy(&v4, each->ifa_addr, sizeof v4);
            std::memcpy(bytes.data(), &v4.sin_addr, 4);
        } else if (family == AF_INET6) {
            sockaddr_in6 v6;
            std::memcpy(&v6, each->ifa_addr, sizeof v6);
            std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        } else {
            continue;
        }
        up.insert({family, bytes});
    }
    ::freeifaddrs(all);
    return up;
}

// Whether a route leads from the socket's local address to its peer: a
// datagram socket bound there connects (no packet is sent).
bool routeLeads(const TcpSocket& socket) {
    const Descriptor probe(::socket(socket.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return true;  // nothing to tell by
    const sockaddr_storage local = socketAddress(socket.family, socket.localAddress, 0);
    const sockaddr_storage remote =
        socketAddress(socket.family, socket.remoteAddress, socket.remotePort);
    const socklen_t length = socket.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), length) == 0 &&
           ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&remote), length) == 0;
}

}  // namespace

LinkWatch::LinkWatch(pid_t root, bool lossy) : lossy_(lossy) {
    const auto sockets = tcpSockets();
    if (!sockets) {
        problem_ = "the kernel's table of TCP sockets cannot be read";
        return;
    }
    for (const Made& made : connectionsMadeBy(root, *sockets)) {
        Descriptor process = processOf(made.pid);
        const Descriptor copy = borrow(process, made.fd);
        if (!copy || !setOptions(copy.get(), deadAfterMs())) {
            problem_ = "a socket of process " + std::to_string(made.pid) +
                       " cannot be reached: " + std::strerror(errno);
            continue;
        }
        connections_.push_back({std::move(process), made.fd, 0, false});
    }
    lossSeen();
}

// Loss shows as waiting that ended well: a probe or resent data
// unanswered at one look and answered by a later one. A dead link's waiting
// never ends, so its first seconds never count as loss.
bool LinkWatch::lossSeen() {
    bool seen = false;
    for (Connection& connection : connections_) {
        const Descriptor copy = borrow(connection.process, connection.fd);
        tcp_info info{};
        socklen_t length = sizeof info;
        if (!copy || ::getsockopt(copy.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
        const bool waiting = info.tcpi_probes > 0 || info.tcpi_retransmits > 0;
        if (connection.waiting && !waiting) seen = true;
        if (!waiting && info.tcpi_total_retrans > connection.retransmitted) seen = true;
        connection.waiting = waiting;
        if (!waiting) connection.retransmitted = info.tcpi_total_retrans;
    }
    return seen;
}

bool LinkWatch::answerAwaited() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection& connection) { return connection.waiting; });
}

void LinkWatch::setLossy(bool lossy) {
    if (lossy == lossy_) return;
    lossy_ = lossy;
    for (const Connection& connection : connections_) {
        const Descriptor copy = borrow(connection.process, connection.fd);
        if (copy) setOptions(copy.get(), deadAfterMs());
    }
}

std::optional<std::string> lostWay(pid_t root) {
    const auto sockets = tcpSockets();
    if (!sockets) return std::nullopt;
    const auto made = connectionsMadeBy(root, *sockets);
    if (made.empty()) return std::nullopt;
    const auto up = addressesUp();
    for (const Made& each : made) {
        const TcpSocket& socket = each.socket;
        const std::string local = textOf(socket.family, socket.localAddress);
        if (!up.contains({socket.family, socket.localAddress})) {
            return "the address " + local + " the connection went out from is gone";
        }
        if (!routeLeads(socket)) {
            return "no route leads from " + local + " to " +
                   textOf(socket.family, socket.remoteAddress) + " any more";
        }
    }
    return std::nullopt;
}

bool connectUnanswered(pid_t root) {
    const auto sockets = tcpSockets();
    if (!sockets) return false;
    for (const pid_t pid : treeOf(root)) {
        const auto descriptors = socketDescriptorsOf(pid);
        for (const TcpSocket& socket : *sockets) {
            if (socket.state == TcpState::kSynSent && socket.retransmits > 0 &&
                descriptors.contains(socket.inode)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace moletrail
