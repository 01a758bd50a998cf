// Changes of the network and of the machine's sleep, as the main
// application needs them to reconnect at once: a new address or default
// route (from the kernel's routing socket, no network manager needed), and
// a resume from suspend seen as a jump between the clock that counts
// suspended time and the one that does not.
#pragma once

#include <cstdint>
#include <map>

#include "platform/system/descriptor.h"

namespace moletrail {

class NetworkWatch {
  public:
    NetworkWatch();  // fd() is -1 when the routing socket cannot be opened
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

    int fd() const { return fd_.get(); }
    // Reads what the kernel sent; true when an address or a default route
    // appeared, or a link's carrier came up (what may make a server
    // reachable again).
    bool networkCameUp();

  private:
    Descriptor fd_;
    std::map<int, bool> linksRunning_;  // by interface index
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
