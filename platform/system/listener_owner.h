// Whether a local TCP listener belongs to a given process. That something
// answers on the tunnel's SOCKS port proves little: ssh binds the port only
// after it has logged in, and until then any local user may bind it (on any
// local address, in either family) and answer SOCKS in its place.
#pragma once

#include <sys/types.h>

namespace moletrail {

enum class ListenerOwner {
    kNone,   // nothing listens on the port
    kOurs,   // every listener on the port is held by the process
    kOther,  // at least one is not, or cannot be told apart
};

// Who listens on TCP `port` (IPv4 and IPv6, any local address) as seen from
// this process's network namespace. A process that has ended holds nothing;
// neither does one whose descriptors we may not read (another user's).
ListenerOwner listenerOwner(pid_t pid, int port);

}  // namespace moletrail
