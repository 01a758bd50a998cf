// Test support: running an event loop until something has happened.
#pragma once

#include <chrono>
#include <functional>

#include "platform/system/event_loop.h"

namespace moletrail::testing_support {

// Runs the loop until `done` holds or `limit` passed, looking every 5 ms.
inline void runUntil(EventLoop& loop, const std::function<bool()>& done,
                     EventLoop::Clock::duration limit = std::chrono::seconds(10)) {
    const auto end = EventLoop::Clock::now() + limit;
    std::function<void()> look;
    EventLoop::Handle tick;
    look = [&] {
        if (done() || EventLoop::Clock::now() > end) {
            loop.quit();
            return;
        }
        tick = loop.after(std::chrono::milliseconds(5), look);
    };
    tick = loop.after(std::chrono::milliseconds(0), look);
    loop.run();
}

}  // namespace moletrail::testing_support
