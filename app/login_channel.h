// The private directory of one login attempt, and the socket in it on which
// askpass-helper reports what happens in the login (credentials/
// login_report.h). Made when an attempt starts; dropping it closes every
// askpass-helper's connection, which closes their dialogs, and removes the
// directory with the hand-over's lock files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "credentials/login_report.h"
#include "platform/system/event_loop.h"
#include "platform/system/local_socket.h"

namespace moletrail::app {

class LoginChannel {
  public:
    using Reported = std::function<void(const LoginReport&)>;

    // In the runtime directory, with `refused` (digests of refused stored
    // secrets) for askpass-helper to read. None, with the reason in
    // `problem`, when the directory or the socket cannot be made.
    static std::unique_ptr<LoginChannel> open(EventLoop& loop, const std::string& refused,
                                              Reported reported, std::string& problem);
    ~LoginChannel();
    LoginChannel(const LoginChannel&) = delete;
    LoginChannel& operator=(const LoginChannel&) = delete;

    const std::string& directory() const { return directory_; }
    // Reports are taken only from `ssh` and the processes it started
    // (askpass-helper, the jump host's ssh and its askpass-helper): any
    // other process of the user that connects is turned away.
    void trustDescendantsOf(pid_t ssh) { ssh_ = ssh; }
    // Takes the reports that have arrived now: askpass-helper writes its
    // report before it ends ssh, so they are read before ssh's end is judged.
    void drain();

  private:
    LoginChannel(EventLoop& loop, std::string directory, LocalListener listener, Reported reported);
    void accept();
    void read(int fd);

    struct Peer {
        std::unique_ptr<LineChannel> channel;
        EventLoop::Handle reading;
    };
    EventLoop& loop_;
    std::string directory_;
    std::optional<LocalListener> listener_;
    Reported reported_;
    pid_t ssh_ = 0;  // none yet: nobody is trusted
    EventLoop::Handle accepting_;
    std::map<int, Peer> peers_;
};

}  // namespace moletrail::app
