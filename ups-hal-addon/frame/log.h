// Logging of the addon: messages to standard error and/or syslog, debug
// messages by level with time stamps, and the fatal exits.
#ifndef UPS_FRAME_LOG_H
#define UPS_FRAME_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/time.h>
#include <syslog.h>

#include "frame/printf_check.h"

#ifdef __cplusplus
extern "C" {
#endif

// log_flags bits: where messages go.
#define LOGF_STDERR 1
#define LOGF_SYSLOG 2
#define LOGF_STDERR_ON_FATAL 4
#define LOGF_SYSLOG_ON_FATAL 8

// Message buffer size of vupslog; longer messages are cut.
#define UPS_LOG_BUFFER_SIZE 1024

extern int log_flags;
// Moment of the first time-stamped message; zero seconds means not yet set.
extern struct timeval log_time_origin;

// The one writer behind every logging call. use_errno appends ": " and the
// text of the current errno.
void vupslog(int priority, const char *fmt, va_list va, int use_errno);
void ups_log(int priority, const char *fmt, ...) UPS_PRINTF(2, 3);
void ups_log_errno(int priority, const char *fmt, ...) UPS_PRINTF(2, 3);
void ups_debug(int level, const char *fmt, ...) UPS_PRINTF(2, 3);
void ups_debug_errno(int level, const char *fmt, ...) UPS_PRINTF(2, 3);
// Hex dump of len bytes; a line is emitted once it is longer than 72
// characters, so none is longer than 75 (with a short label).
void ups_debug_hex(int level, const char *label, const void *buf, size_t len);
[[noreturn]] void ups_fatal(int status, const char *fmt, ...) UPS_PRINTF(2, 3);
// Appends the errno text when errno (read on entry) is above 0.
[[noreturn]] void ups_fatal_errno(int status, const char *fmt, ...) UPS_PRINTF(2, 3);
void init_syslog(const char *ident);
void enable_syslog(void);
// Writes "%4.0f.%06ld\t" for now - origin into buf, borrowing a second when
// now's microseconds are below the origin's. Returns what snprintf returns.
int format_time_stamp(char *buf, size_t size, const struct timeval *origin,
                      const struct timeval *now);

#ifdef __cplusplus
}
#endif

#endif
