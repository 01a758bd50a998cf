// A dead link noticed within seconds on the connections a process and the
// processes it started hold (an ssh, a ProxyJump's ssh, a relay's proxy
// command): once a connection has been silent for a second the kernel
// probes it every second, and it ends the connection when nothing came
// back for 3 s, probes or sent data alike (TCP_USER_TIMEOUT). The process
// then meets the connection's error as at any drop. The options are set from
// outside, on the processes' own sockets (pidfd_getfd, which the caller may
// use on its descendants): nothing but the kernel's probes goes to the
// peer, and no program's options change. Connections accepted on the
// processes' own listeners (a SOCKS port, local forwards) are left alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace moletrail {

struct DeadLinkWatch {
    int connections = 0;  // connections that now have the options
    std::string problem;  // why one could not be given them; "" when none
};

DeadLinkWatch watchForDeadLinks(pid_t root);

// After the network changed: whether the way of such a connection is gone,
// as when its link went down or its address was taken away: its local
// address is on no interface that is up, or no route leads from it to its
// peer any more. Says which, or none while every connection has its way.
std::optional<std::string> lostWay(pid_t root);

}  // namespace moletrail
