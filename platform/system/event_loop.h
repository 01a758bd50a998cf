// The main application's one loop: GLib's main context, so that D-Bus (the
// desktop module's GDBus calls and signals) runs on the same thread as the
// tunnels, the control socket and the watchers, and nothing waits on
// another thread. Every registration is a Handle that ends it when dropped:
// an owner never has to remember to cancel a timer or unwatch a descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

struct _GSource;
struct _GMainLoop;

namespace moletrail {

class EventLoop {
  public:
    using Callback = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // A registration with the loop; dropping it (or cancel()) ends it. A
    // one-shot timer's handle stays valid, and harmless, after it ran.
    class Handle {
      public:
        Handle() = default;
        explicit Handle(_GSource* source) : source_(source) {}
        Handle(Handle&& other) noexcept : source_(other.source_) { other.source_ = nullptr; }
        Handle& operator=(Handle&& other) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { cancel(); }
        void cancel();
        // Lets go without ending the registration: it runs its course (a
        // child watch until the child ends).
        void release();
        // Still registered: not cancelled, and (for a timer) not run yet.
        bool active() const;

      private:
        _GSource* source_ = nullptr;
    };

    // The loop runs on the thread-default main context of the thread that
    // makes it (GLib's global default context for the main thread).
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // `callback` each time `fd` is readable (or, with `writable`, writable),
    // and also when it is closed by the peer or in error.
    [[nodiscard]] Handle watch(int fd, Callback callback, bool writable = false);
    // `callback` once, `delay` from now, on the monotonic clock.
    [[nodiscard]] Handle after(Clock::duration delay, Callback callback);
    // SIGTERM, SIGINT or SIGHUP taken as an event instead of ending the
    // program.
    [[nodiscard]] Handle onSignal(int signal, Callback callback);
    // `callback(status)` once the child `pid` ended (exit status, or -1 for
    // a signal); the loop reaps it.
    [[nodiscard]] Handle onChildEnded(pid_t pid, std::function<void(int)> callback);

    // Runs until quit(); returns quit's status.
    int run();
    void quit(int status = 0);
    // After run(): lets the children being ended (see OwnedChild) end, for
    // at most `limit`, so that none outlives the program.
    void finishChildren(Clock::duration limit);

  private:
    friend class OwnedChild;
    _GMainLoop* loop_;
    int status_ = 0;
    bool quitAsked_ = false;
    int endingChildren_ = 0;
};

// A child process owned by an object: `onEnd(status)` when it ends by
// itself. end() ends it (SIGTERM, SIGKILL after a grace period) without
// waiting, and calls `afterwards` once it is gone; dropping it ends it too
// and leaves the loop to reap it.
class OwnedChild {
  public:
    OwnedChild(EventLoop& loop, pid_t pid, std::function<void(int)> onEnd);
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild();
    pid_t pid() const { return pid_; }
    bool running() const;
    void end(std::function<void()> afterwards = {});

    static constexpr std::chrono::milliseconds kGrace{3000};

  private:
    struct State;
    EventLoop& loop_;
    pid_t pid_;
    std::shared_ptr<State> state_;
    EventLoop::Handle watch_;
};

}  // namespace moletrail
