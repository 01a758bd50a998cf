#include "platform/system/listener_owner.h"

#include "platform/system/socket_table.h"

namespace moletrail {

ListenerOwner listenerOwner(pid_t pid, int port) {
    if (port <= 0 || port > 65535) return ListenerOwner::kNone;
    const auto sockets = tcpSockets();
    // A table that cannot be read hides its listeners: they count as
    // unknown.
    if (!sockets) return ListenerOwner::kOther;
    const auto ours = socketDescriptorsOf(pid);
    bool any = false;
    for (const TcpSocket& socket : *sockets) {
        if (socket.state != TcpState::kListen || socket.localPort != port) continue;
        any = true;
        // A listener whose inode is unreadable or 0 (a socket being torn
        // down) matches no descriptor, so it counts as someone else's.
        if (!ours.contains(socket.inode)) return ListenerOwner::kOther;
    }
    return any ? ListenerOwner::kOurs : ListenerOwner::kNone;
}

}  // namespace moletrail
