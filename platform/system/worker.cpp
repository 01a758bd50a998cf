#include "platform/system/worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/system/descriptor.h"
#include "platform/system/log.h"

namespace moletrail {

namespace {

// How long the Worker's end waits for the jobs that must run to end.
constexpr std::chrono::seconds kEndWait{1};

}  // namespace

// What the thread and the loop share; the thread holds it too, so that a
// job left running after the Worker went has everything it touches.
struct Worker::Shared {
    struct Entry {
        unsigned long number;
        Job job;
        bool toEnd;
    };
    std::mutex mutex;
    std::condition_variable wake, ended;
    std::deque<Entry> jobs;
    std::deque<std::pair<unsigned long, EventLoop::Callback>> results;
    unsigned long droppedUpTo = 0;  // results of the jobs numbered so far are dropped
    bool closing = false;           // the Worker went: the thread ends once no job is left
    bool finished = false;
    bool running = false;       // a job runs now
    bool runningToEnd = false;  // and was given with runToEnd
    Descriptor done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread thread;

    void dropJobs() {
        std::erase_if(jobs, [](const Entry& entry) { return !entry.toEnd; });
    }

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return closing || !jobs.empty(); });
            if (jobs.empty()) break;
            Entry entry = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            runningToEnd = entry.toEnd;
            lock.unlock();
            EventLoop::Callback result = entry.job();
            entry.job = nullptr;
            lock.lock();
            running = false;
            if (closing) continue;
            results.emplace_back(entry.number, std::move(result));
            const std::uint64_t one = 1;
            if (::write(done.get(), &one, sizeof one) < 0) {
                logWarning("A finished job cannot be told to the loop");
            }
        }
        finished = true;
        ended.notify_all();
    }
};

Worker::Worker(EventLoop& loop) : shared_(std::make_shared<Shared>()) {
    if (!shared_->done) logWarning("No eventfd for the worker: its jobs' results never arrive");
    watch_ = loop.watch(shared_->done.get(), [this] { deliver(); });
    shared_->thread = std::thread([shared = shared_] { shared->serve(); });
}

Worker::~Worker() {
    watch_.cancel();
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    shared_->dropJobs();
    shared_->wake.notify_one();
    // Only what must be stored is waited for, and not for longer: a job
    // that waits on a service that never answers is left to it.
    const bool idle = !shared_->running && shared_->jobs.empty();
    const bool toEnd = shared_->runningToEnd || !shared_->jobs.empty();
    if (idle ||
        (toEnd && shared_->ended.wait_for(lock, kEndWait, [this] { return shared_->finished; }))) {
        lock.unlock();
        shared_->thread.join();
    } else {
        lock.unlock();
        shared_->thread.detach();
    }
}

void Worker::run(Job job) {
    give(std::move(job), false);
}

void Worker::runToEnd(Job job) {
    give(std::move(job), true);
}

void Worker::give(Job job, bool toEnd) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back({++given_, std::move(job), toEnd});
    shared_->wake.notify_one();
}

void Worker::cancel() {
    std::lock_guard lock(shared_->mutex);
    shared_->dropJobs();
    shared_->droppedUpTo = given_;
}

void Worker::deliver() {
    // A result may end the Worker (its owner stopped by what it learnt):
    // what follows holds the shared part itself and looks again each time.
    const std::shared_ptr<Shared> shared = shared_;
    std::uint64_t count = 0;
    if (::read(shared->done.get(), &count, sizeof count) < 0) return;
    std::deque<std::pair<unsigned long, EventLoop::Callback>> results;
    {
        std::lock_guard lock(shared->mutex);
        results.swap(shared->results);
    }
    for (auto& [number, result] : results) {
        bool dropped = false;
        {
            std::lock_guard lock(shared->mutex);
            dropped = shared->closing || number <= shared->droppedUpTo;
        }
        if (!dropped && result) result();
    }
}

}  // namespace moletrail
