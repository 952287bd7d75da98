// One read or write on a descriptor, bounded in time.
#ifndef UPS_FRAME_TIMED_IO_H
#define UPS_FRAME_TIMED_IO_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// One read (write) after select reports the descriptor ready within the
// limit; 0 on time-out, -1 on error (also for descriptors >= FD_SETSIZE).
ssize_t read_with_timeout(int fd, void *buf, size_t count, long sec, long usec);
ssize_t write_with_timeout(int fd, const void *buf, size_t count, long sec, long usec);

#ifdef __cplusplus
}
#endif

#endif
