// Local TCP ports.
#pragma once

namespace moletrail {

// Whether something accepts connections on 127.0.0.1:port.
bool localPortAccepts(int port);
// Whether the port can be bound (on 127.0.0.1, or on every interface).
bool localPortFree(int port, bool allInterfaces);

}  // namespace moletrail
