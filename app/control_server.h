// The control socket's server: accepts clients of the same user, carries
// out every complete request line (also those sent just before the client
// closed its side) and answers each, and sends each watching client a line
// at every change. Nothing here waits on a client: answers are queued and
// written as the socket takes them, and a client that lets its queue grow
// past a bound is dropped.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "app/control_protocol.h"
#include "platform/system/event_loop.h"
#include "platform/system/local_socket.h"

namespace moletrail::app {

class ControlServer {
  public:
    static constexpr std::size_t kMaxQueued = 1u << 20;
    // Far above the tray, a window and a few commands at once. When all are
    // taken, the client that has said nothing for longest (a second at
    // least, and not watching) makes room; without one, the next client is
    // told so and closed.
    static constexpr std::size_t kMaxClients = 64;

    ControlServer(EventLoop& loop, LocalListener listener, ControlTarget& target);
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // A tunnel's status changed: every watching client is told.
    void statusChanged();

  private:
    struct Client {
        std::unique_ptr<LineChannel> channel;
        EventLoop::Handle reading;
        EventLoop::Handle writing;
        std::string queued;
        bool watching = false;
        bool finished = false;  // closed its side: close once answered
        bool spoke = false;     // sent a request
        EventLoop::Clock::time_point since;
    };

    void accept();
    // No descriptor is left for the next client: accepting rests a moment
    // rather than spin on a socket that stays readable.
    void restAccepting();
    // Drops the client that has been silent longest, when one may go.
    bool makeRoom();
    void serve(int fd);
    void queue(int fd, const std::string& line);
    void flush(int fd);

    EventLoop& loop_;
    LocalListener listener_;
    ControlTarget& target_;
    pid_t pid_;
    EventLoop::Handle accepting_;
    EventLoop::Handle resting_;
    bool rested_ = false;  // said that accepting rests, and accepted nobody since
    std::map<int, Client> clients_;
};

}  // namespace moletrail::app
