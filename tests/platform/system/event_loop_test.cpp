// The loop ends with a failure status when GLib reports a fault of its own
// loop, instead of going on (or spinning) as if nothing happened.
#include "platform/system/event_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace moletrail {
namespace {

TEST(EventLoopFailureTest, AFaultOfTheLoopEndsItWithAFailureStatus) {
    EventLoop loop;
    EventLoop::Handle quit = loop.after(std::chrono::milliseconds(1), [&] { loop.quit(0); });
    EXPECT_EQ(loop.run(), 0);
    // Removing a source that does not exist is such a fault (a critical of
    // GLib's own domain).
    EventLoop::Handle fault =
        loop.after(std::chrono::milliseconds(1), [] { g_source_remove(G_MAXUINT - 1); });
    EventLoop::Handle giveUp = loop.after(std::chrono::seconds(5), [&] { loop.quit(0); });
    EXPECT_EQ(loop.run(), 1);
}

// A failure found before the loop runs (a foreground connection that cannot
// start) ends it as soon as it runs.
TEST(EventLoopFailureTest, AQuitBeforeRunIsKept) {
    EventLoop loop;
    loop.quit(3);
    EventLoop::Handle giveUp = loop.after(std::chrono::seconds(5), [&] { loop.quit(0); });
    EXPECT_EQ(loop.run(), 3);
}

}  // namespace
}  // namespace moletrail
