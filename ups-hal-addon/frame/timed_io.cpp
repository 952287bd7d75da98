/*
 * Puts a select with a time limit in front of a single read or write, and passes a time-out or
 * error straight back without touching the data.
 */
#include "frame/timed_io.h"

#include <errno.h>
#include <sys/select.h>
#include <unistd.h>

namespace
{

// select on the one descriptor for readability (or writability): 1 ready,
// 0 time limit reached, -1 error.
int wait_ready(int fd, long sec, long usec, bool for_write)
{
    // FD_SET on a descriptor outside this range would write beyond the fd_set.
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    struct timeval tv = {sec, usec};
    // select wants the highest descriptor plus one: 6 for fd 5.
    return select(fd + 1, for_write ? NULL : &fds, for_write ? &fds : NULL, NULL, &tv);
}

} // namespace

ssize_t read_with_timeout(int fd, void *buf, size_t count, long sec, long usec)
{
    int ready = wait_ready(fd, sec, usec, false);
    return ready <= 0 ? ready : read(fd, buf, count);
}

ssize_t write_with_timeout(int fd, const void *buf, size_t count, long sec, long usec)
{
    int ready = wait_ready(fd, sec, usec, true);
    return ready <= 0 ? ready : write(fd, buf, count);
}
