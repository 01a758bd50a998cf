/*
 * Checks the owning descriptor wrapper Descriptor on real descriptors for /dev/null. Each test
 * hands a descriptor to a Descriptor, then uses fcntl to see whether that number is still open
 * after scope exit, release, move, move-assignment, self-move and reset. The last test checks
 * three things about openPipe: both ends are connected, both are close-on-exec, and closing the
 * write end lets the reader see end of file.
 */
#include "platform/system/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace moletrail {
namespace {

int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// F_GETFD fails on a number that names no open descriptor, so false here means the wrapper has
// closed it.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(DescriptorTest, ClosesWhatItHoldsExactlyOnce) {
    const int fd = openNull();
    ASSERT_GE(fd, 0);
    {
        const Descriptor owner(fd);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), fd);
    }
    EXPECT_FALSE(isOpen(fd));
    EXPECT_FALSE(Descriptor());
}

TEST(DescriptorTest, ReleaseHandsItOverOpen) {
    Descriptor owner(openNull());
    const int fd = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(isOpen(fd));
    ::close(fd);
}

TEST(DescriptorTest, MovingTransfersOwnershipAndAssigningClosesTheOldOne) {
    Descriptor first(openNull());
    const int fd = first.get();
    Descriptor second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);

    Descriptor third(openNull());
    const int replaced = third.get();
    third = std::move(second);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(isOpen(fd));

    Descriptor& same = third;
    third = std::move(same);  // a self-move neither closes nor loses it
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(isOpen(fd));
}

// A caller closes on its way out of a failure and then reports errno.
TEST(DescriptorTest, ResetClosesTheOldOneAndKeepsErrno) {
    Descriptor owner(openNull());
    const int old = owner.get();
    const int next = openNull();
    errno = ENOSPC;
    owner.reset(next);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(owner.get(), next);
    owner.reset();
    EXPECT_FALSE(isOpen(next));
}

TEST(DescriptorTest, PipeEndsAreConnectedAndCloseOnExec) {
    auto pipe = openPipe();
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(::fcntl(pipe->readEnd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pipe->writeEnd.get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::write(pipe->writeEnd.get(), "x", 1), 1);
    pipe->writeEnd.reset();
    char buffer[2];
    EXPECT_EQ(::read(pipe->readEnd.get(), buffer, sizeof buffer), 1);
    // This read returns 0 only because reset() above closed the one write end; while that end is
    // open, the reader would not see end of file.
    EXPECT_EQ(::read(pipe->readEnd.get(), buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace moletrail
