// Work that may block, done beside the loop: a keychain service that shows
// an unlock prompt or never answers, a display that accepts connections and
// stays silent. A Worker runs its jobs one after another on a thread of its
// own, in the order given, and hands each job's result back on the loop, so
// the loop goes on answering while a job waits.
#pragma once

#include <functional>
#include <memory>

#include "platform/system/event_loop.h"

namespace moletrail {

class Worker {
  public:
    // Runs on the worker's thread; what it returns runs on the loop. A job
    // owns what it reads (copies, never references to the loop's objects).
    using Job = std::function<EventLoop::Callback()>;

    explicit Worker(EventLoop& loop);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Drops the results and the jobs not begun, but for those given with
    // runToEnd, which are waited for (a second at most) before a job that
    // still waits is left to end on its own.
    ~Worker();

    void run(Job job);
    // A job that runs even when cancel() or the Worker's end comes before it
    // begins (storing what must not be lost); its result may be dropped.
    void runToEnd(Job job);
    // The results of every job given so far never reach the loop, and the
    // jobs not begun never run (but for those given with runToEnd).
    void cancel();

  private:
    struct Shared;
    void give(Job job, bool toEnd);
    void deliver();

    std::shared_ptr<Shared> shared_;
    EventLoop::Handle watch_;
    unsigned long given_ = 0;
};

}  // namespace moletrail
