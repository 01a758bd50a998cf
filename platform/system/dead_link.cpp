#include "platform/system/dead_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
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
constexpr unsigned kDeadAfterMs = 3000;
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

bool setOptions(int fd) {
    const int on = 1, idle = kProbeAfterSeconds, every = kProbeEverySeconds;
    const unsigned deadAfter = kDeadAfterMs;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &deadAfter, sizeof deadAfter) == 0;
}

}  // namespace

DeadLinkWatch watchForDeadLinks(pid_t root) {
    DeadLinkWatch watch;
    const auto sockets = tcpSockets();
    if (!sockets) {
        watch.problem = "the kernel's table of TCP sockets cannot be read";
        return watch;
    }
    for (const pid_t pid : treeOf(root)) {
        const auto descriptors = socketDescriptorsOf(pid);
        // What the process accepted on its own listeners is a local client's.
        std::set<int> listening;
        for (const TcpSocket& socket : *sockets) {
            if (socket.state == TcpState::kListen && descriptors.contains(socket.inode)) {
                listening.insert(socket.localPort);
            }
        }
        Descriptor process;
        for (const TcpSocket& socket : *sockets) {
            if (socket.state != TcpState::kEstablished || listening.contains(socket.localPort)) {
                continue;
            }
            const auto found = descriptors.find(socket.inode);
            if (found == descriptors.end()) continue;
            if (!process) process.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            const Descriptor copy(
                process ? static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), found->second, 0))
                        : -1);
            if (!copy || !setOptions(copy.get())) {
                watch.problem = std::string("a socket of process ") + std::to_string(pid) +
                                " cannot be reached: " + std::strerror(errno);
                continue;
            }
            ++watch.connections;
        }
    }
    return watch;
}

}  // namespace moletrail
