/*
 * Checks reads and writes with a time limit, given as seconds and microseconds, by taking one pipe
 * through an empty wait, partial reads, end of file and closed descriptors.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "frame/timed_io.h"
#include "frame_runtime_fixture.h"

namespace
{

class frame_timed_io_test : public frame_runtime_test
{
};

TEST_F(frame_timed_io_test, timed_io)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char buf[16];
    // Nothing has been written yet, so the 20 ms run out. A time-out returns 0, the same as end of
    // file below.
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 0, 20000), 0);
    EXPECT_EQ(write_with_timeout(fds[1], "hello", 5, 1, 0), 5);
    EXPECT_EQ(read_with_timeout(fds[0], buf, 3, 1, 0), 3);
    EXPECT_EQ(memcmp(buf, "hel", 3), 0);
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 1, 0), 2);
    close(fds[1]);
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 1, 0), 0); // end of file
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 0, 1000), -1);
    // An fd_set has room for descriptors below FD_SETSIZE, so this one must be refused with -1.
    EXPECT_EQ(read_with_timeout(FD_SETSIZE, buf, sizeof buf, 0, 1000), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(write_with_timeout(-1, "x", 1, 0, 1000), -1);
}

} // namespace
