// The kernel's table of TCP sockets (/proc/net/tcp and tcp6, as seen from
// this process's network namespace), and the sockets among a process's
// descriptors: what tells whose a listener is, and which connections a
// process holds.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace moletrail {

enum class TcpState { kEstablished, kSynSent, kListen, kOther };

struct TcpSocket {
    // The addresses as the kernel keeps them: AF_INET (4 bytes used) or
    // AF_INET6, in network order.
    int family = 0;
    std::array<std::uint8_t, 16> localAddress{}, remoteAddress{};
    int localPort = 0;
    int remotePort = 0;
    TcpState state = TcpState::kOther;
    // Sent again without an answer, in a row: a connect's SYN, data, a
    // window probe.
    int retransmits = 0;
    // 0 for a socket being torn down: it matches no descriptor.
    std::uint64_t inode = 0;
};

// Every TCP socket of both families; none when a table cannot be read whole
// (a missing tcp6 table, with IPv6 switched off, has no sockets).
std::optional<std::vector<TcpSocket>> tcpSockets();

// The sockets among the open descriptors of `pid`, by inode, with their
// descriptor numbers: none for a process that has ended or whose
// descriptors we may not read.
std::unordered_map<std::uint64_t, int> socketDescriptorsOf(pid_t pid);

}  // namespace moletrail
