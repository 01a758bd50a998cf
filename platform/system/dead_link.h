// A dead link noticed within seconds on the connections a process and the
// processes it started hold (an ssh, a ProxyJump's ssh, a relay's proxy
// command): once a connection has been silent for a second the kernel
// probes it every second, and it ends the connection when nothing came
// back for 3 s, probes or sent data alike (TCP_USER_TIMEOUT; longer on a
// link that loses packets). The process
// then meets the connection's error as at any drop. The options are set from
// outside, on the processes' own sockets (pidfd_getfd, which the caller may
// use on its descendants): nothing but the kernel's probes goes to the
// peer, and no program's options change. Connections accepted on the
// processes' own listeners (a SOCKS port, local forwards) are left alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/descriptor.h"

namespace moletrail {

// The connections of one ssh's process tree, given the options when made.
// A link that loses packets (a probe or resent data that got its answer
// after all) would be taken for dead by so short a bound: looked at every
// second, such a connection gets kLossyMs instead, as long as the caller
// keeps saying the link is lossy.
class LinkWatch {
  public:
    static constexpr unsigned kDeadAfterMs = 3000;
    static constexpr unsigned kLossyMs = 12000;

    explicit LinkWatch(pid_t root, bool lossy);
    int connections() const { return static_cast<int>(connections_.size()); }
    // Why a connection could not be given the options; "" when none.
    const std::string& problem() const { return problem_; }
    // Whether a connection showed loss since the last look.
    bool lossSeen();
    // Whether a connection waited for an answer (a probe, resent data) at
    // the last look: when the connection ends so, the kernel ended it for
    // want of one.
    bool answerAwaited() const;
    // The bound for every connection: kLossyMs or kDeadAfterMs.
    void setLossy(bool lossy);
    unsigned deadAfterMs() const { return lossy_ ? kLossyMs : kDeadAfterMs; }

  private:
    struct Connection {
        Descriptor process;  // a pidfd: the pid may be another's later
        int fd;
        std::uint32_t retransmitted;  // in all, as of the last look
        bool waiting;                 // a probe or resent data was unanswered
    };
    std::vector<Connection> connections_;
    std::string problem_;
    bool lossy_;
};

// After the network changed: whether the way of such a connection is gone,
// as when its link went down or its address was taken away: its local
// address is on no interface that is up, or no route leads from it to its
// peer any more. Says which, or none while every connection has its way.
std::optional<std::string> lostWay(pid_t root);

// Whether a connect of the process tree waits for its peer's first answer
// after the kernel had to send it again: while a link drops everything, a
// connect's tries come 1, 2, 4 and 8 s apart, so one made during it is
// answered seconds after the link came back, where a new one would be at
// once.
bool connectUnanswered(pid_t root);

}  // namespace moletrail
