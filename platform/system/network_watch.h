// Changes of the network and of the machine's sleep, as the main
// application needs them to reconnect at once: a new address or default
// route, or one gone (from the kernel's routing socket, no network manager
// needed), and
// a resume from suspend seen as a jump between the clock that counts
// suspended time and the one that does not.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "platform/system/descriptor.h"

namespace moletrail {

class NetworkWatch {
  public:
    NetworkWatch();  // fd() is -1 when the routing socket cannot be opened
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

    int fd() const { return fd_.get(); }
    struct News {
        // An address or a default route appeared, or a link's carrier came
        // up: what may make a server reachable again.
        bool cameUp = false;
        // An address or a route went, or a link was taken down: what may
        // cut a connection's way. A carrier lost alone is not (a Wi-Fi
        // roam loses it for a moment).
        bool wentAway = false;
    };
    // Reads what the kernel sent.
    News read();

  private:
    Descriptor fd_;
    // By interface index: whether it is up, and whether it also runs (has
    // its carrier).
    std::map<int, std::pair<bool, bool>> links_;
};

class SuspendClock {
  public:
    SuspendClock();
    // True when the machine slept since the last call (or construction).
    bool resumedSinceLastLook();

  private:
    std::int64_t lastGapMs_;
};

}  // namespace moletrail
