// Local TCP ports.
#pragma once

namespace moletrail {

// Whether something accepts connections on 127.0.0.1:port.
bool localPortAccepts(int port);
// Whether the port can be bound (on 127.0.0.1, or on every interface): 0
// when it can, else the error of the bind (EADDRINUSE, EACCES for a port
// below 1024 without the privilege, EADDRNOTAVAIL, ...).
int localPortBindError(int port, bool allInterfaces);

}  // namespace moletrail
