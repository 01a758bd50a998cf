// A single-threaded event loop: descriptors that became readable (or
// writable), timers on the monotonic clock, and signals taken as events
// instead of interrupting the program. Nothing runs between events: a loop
// with nothing due sleeps in the kernel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace moletrail {

class EventLoop {
  public:
    using Callback = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Calls `callback` each time `fd` is readable (or, with `writable`,
    // writable), until unwatch(fd).
    void watch(int fd, Callback callback, bool writable = false);
    void unwatch(int fd);

    // Calls `callback` once, `delay` from now; cancel() before that stops it.
    TimerId after(Clock::duration delay, Callback callback);
    void cancel(TimerId timer);

    // Signals taken as events from now on (they are blocked for the
    // process; children start with them open again): a child ended; the
    // user or the system asks the program to end (SIGTERM, SIGINT); the
    // terminal hung up, or a reload was asked for (SIGHUP).
    void onChildEnded(Callback callback);
    void onTermination(Callback callback);
    void onHangup(Callback callback);

    // Runs until quit().
    void run();
    void quit() { running_ = false; }

  private:
    void onSignal(int signal, Callback callback);
    void dispatchSignals();

    struct Watch {
        Callback callback;
        bool writable = false;
    };
    std::map<int, Watch> watches_;
    struct Timer {
        Clock::time_point due;
        Callback callback;
    };
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    std::map<int, Callback> signals_;
    int signalFd_ = -1;
    bool running_ = false;
};

}  // namespace moletrail
