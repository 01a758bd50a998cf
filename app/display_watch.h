// Whether a dialog can be shown, found without holding up the loop: a look
// connects to the display named in the environment, asks the display server
// one question of its own protocol and waits on the loop, a bounded time,
// for any reply. A display that accepts connections and never answers costs
// the loop nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/supervisor.h"
#include "platform/system/descriptor.h"
#include "platform/system/event_loop.h"

namespace moletrail::app {

class DisplayWatch {
  public:
    // `cameUp` runs when a display answers that did not at the last look.
    DisplayWatch(EventLoop& loop, Duration bound, std::function<void()> cameUp);
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    // What the last look found; false before the first has ended.
    bool answers() const { return answers_; }
    // Starts a look unless one runs; `then` runs once it has ended (at once
    // when it ends without waiting).
    void look(std::function<void()> then = {});

  private:
    void ask();
    void finish(bool answered);

    EventLoop& loop_;
    Duration bound_;
    std::function<void()> cameUp_;
    bool answers_ = false;
    bool looking_ = false;
    std::string described_;
    Descriptor fd_;
    std::string question_;
    EventLoop::Handle watch_;
    EventLoop::Handle timer_;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace moletrail::app
