// Jobs that block run beside the loop: the loop goes on, results come back
// on it in order, and results nobody wants any more never run.
#include "platform/system/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace moletrail {
namespace {

using std::chrono::milliseconds;

TEST(WorkerTest, TheLoopGoesOnWhileAJobWaitsAndResultsComeInOrder) {
    EventLoop loop;
    Worker worker(loop);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string seen;
    worker.run([released, &seen] {
        released.wait();
        return EventLoop::Callback([&seen] { seen += "first "; });
    });
    worker.run([&seen] { return EventLoop::Callback([&seen] { seen += "second"; }); });
    // The loop answers while the first job waits; only then is it let go.
    EventLoop::Handle tick = loop.after(milliseconds(20), [&] {
        seen += "tick ";
        release.set_value();
    });
    EventLoop::Handle end = loop.after(milliseconds(5000), [&] { loop.quit(1); });
    EventLoop::Handle poll;
    std::function<void()> look = [&] {
        if (seen == "tick first second") return loop.quit(0);
        poll = loop.after(milliseconds(5), look);
    };
    look();
    EXPECT_EQ(loop.run(), 0) << seen;
}

TEST(WorkerTest, CancelDropsResultsAndTheJobsNotBegunButThoseToRunToTheirEnd) {
    EventLoop loop;
    Worker worker(loop);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    bool ran = false, later = false;
    worker.run([released, &started] {
        started.set_value();
        released.wait();
        return EventLoop::Callback([] { ADD_FAILURE() << "a cancelled result ran"; });
    });
    bool queuedJobRan = false;
    worker.run([&queuedJobRan] {
        queuedJobRan = true;
        return EventLoop::Callback();
    });
    bool stored = false;
    worker.runToEnd([&stored] {
        stored = true;
        return EventLoop::Callback([] { ADD_FAILURE() << "a cancelled result ran"; });
    });
    started.get_future().wait();
    worker.cancel();
    release.set_value();
    worker.run([&ran] { return EventLoop::Callback([&ran] { ran = true; }); });
    EventLoop::Handle end = loop.after(milliseconds(5000), [&] { loop.quit(1); });
    EventLoop::Handle poll;
    std::function<void()> look = [&] {
        if (ran) {
            later = true;
            return loop.quit(0);
        }
        poll = loop.after(milliseconds(5), look);
    };
    look();
    EXPECT_EQ(loop.run(), 0);
    EXPECT_TRUE(later);
    EXPECT_FALSE(queuedJobRan);
    EXPECT_TRUE(stored);
}

// What must be stored is stored though its owner goes first.
TEST(WorkerTest, AJobToRunToItsEndRunsThoughTheWorkerGoesBeforeItBegins) {
    EventLoop loop;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool stored = false;
    {
        Worker worker(loop);
        worker.run([released] {
            released.wait();
            return EventLoop::Callback();
        });
        worker.runToEnd([&stored] {
            stored = true;
            return EventLoop::Callback();
        });
        release.set_value();
    }
    EXPECT_TRUE(stored);
}

// An owner that goes while its job waits on a service that never answers
// is not held by it.
TEST(WorkerTest, AWorkerGoesAtOnceWhileItsJobStillWaits) {
    EventLoop loop;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::promise<void> started;
    const auto before = std::chrono::steady_clock::now();
    {
        Worker worker(loop);
        worker.run([released, &started] {
            started.set_value();
            released.wait();
            return EventLoop::Callback([] { ADD_FAILURE() << "a result outlived its worker"; });
        });
        started.get_future().wait();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    release->set_value();
    // The job ends on its own; its result finds no loop to run on.
    std::this_thread::sleep_for(milliseconds(50));
}

}  // namespace
}  // namespace moletrail
