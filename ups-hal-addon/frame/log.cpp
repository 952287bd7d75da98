/*
 * Formats messages and writes them to standard error, syslog or both, as the bits of log_flags
 * select. The logging calls all end in vupslog: debug calls first drop messages above
 * tavo_debug_level, and fatal calls pass through vfatal, which may switch on further outputs
 * before it writes and exits. init_syslog limits the priorities syslog accepts, but messages go
 * there only once LOGF_SYSLOG is set.
 */
#include "frame/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>

#include "frame/globals.h"
#include "frame/text.h"

int log_flags = LOGF_STDERR;
struct timeval log_time_origin = {0, 0};

namespace
{

void write_time_stamp(void)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    // The first stamp sets the origin, so it shows zero and later ones count from it.
    if (log_time_origin.tv_sec == 0) {
        log_time_origin = now;
    }
    char stamp[64];
    format_time_stamp(stamp, sizeof stamp, &log_time_origin, &now);
    fputs(stamp, stderr);
}

[[noreturn]] void vfatal(int status, const char *fmt, va_list va, int use_errno)
{
    if (log_flags & LOGF_STDERR_ON_FATAL) {
        log_flags |= LOGF_STDERR;
    }
    if (log_flags & LOGF_SYSLOG_ON_FATAL) {
        log_flags |= LOGF_SYSLOG;
    }
    vupslog(LOG_ERR, fmt, va, use_errno);
    exit(status);
}

// Priorities 0 up to 7 - level pass; -1 for a level outside 0..7.
int syslog_mask_for_level(int level)
{
    if (level < 0 || level > 7) {
        return -1;
    }
    // Level 0 gives 255, letting priorities 0 to 7 through; level 3 gives 31, for 0 to 4; level 7
    // gives 1, for emergencies only. A higher level thus means less output, the reverse of
    // tavo_debug_level.
    return (1 << (8 - level)) - 1;
}

} // namespace

int format_time_stamp(char *buf, size_t size, const struct timeval *origin,
                      const struct timeval *now)
{
    long sec = (now->tv_sec - origin->tv_sec);
    long usec = (now->tv_usec - origin->tv_usec);
    // From 10.900000 to 12.100000 the differences are 2 and -800000; borrowing turns them into 1
    // and 200000.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    return snprintf(buf, size, "%4.0f.%06ld\t", static_cast<double>(sec), usec);
}

void vupslog(int priority, const char *fmt, va_list va, int use_errno)
{
    // Saved before formatting and output can change it, and restored at the end so that callers
    // can still test errno after logging.
    int saved_errno = errno;
    char buf[UPS_LOG_BUFFER_SIZE];
    int ret = vsnprintf(buf, sizeof buf, fmt, va);
    // vsnprintf returns the length the full text needs: 1023 fits with its NUL, 1024 is already
    // cut.
    if (ret < 0 || ret > static_cast<int>(sizeof buf) - 1) {
        syslog(LOG_WARNING, "vupslog: vsnprintf needed more than %d bytes",
               static_cast<int>(sizeof buf));
    }
    if (ret < 0) {
        buf[0] = '\0';
    }
    if (use_errno) {
        snprintfcat(buf, sizeof buf, ": %s", strerror(saved_errno));
    }
    if (tavo_debug_level > 0) {
        write_time_stamp();
    }
    if (log_flags & LOGF_STDERR) {
        fprintf(stderr, "%s\n", buf);
    }
    if (log_flags & LOGF_SYSLOG) {
        syslog(priority, "%s", buf);
    }
    errno = saved_errno;
}

void ups_log(int priority, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    vupslog(priority, fmt, va, 0);
    va_end(va);
}

void ups_log_errno(int priority, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    vupslog(priority, fmt, va, 1);
    va_end(va);
}

void ups_debug(int level, const char *fmt, ...)
{
    if (tavo_debug_level < level) {
        return;
    }
    va_list va;
    va_start(va, fmt);
    vupslog(LOG_DEBUG, fmt, va, 0);
    va_end(va);
}

void ups_debug_errno(int level, const char *fmt, ...)
{
    if (tavo_debug_level < level) {
        return;
    }
    va_list va;
    va_start(va, fmt);
    vupslog(LOG_DEBUG, fmt, va, 1);
    va_end(va);
}

void ups_debug_hex(int level, const char *label, const void *buf, size_t len)
{
    if (tavo_debug_level < level) {
        return;
    }
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    char line[100];
    int n = snprintf(line, sizeof line, "%s: (%d bytes) =>", label, static_cast<int>(len));
    for (size_t i = 0; i < len; i++) {
        // Checked before appending, so the byte that passes the limit stays on its line.
        // Continuation lines carry bytes without the label.
        if (n > 72) {
            ups_debug(level, "%s", line);
            line[0] = '\0';
        }
        n = snprintfcat(line, sizeof line, " %02x", bytes[i]);
    }
    ups_debug(level, "%s", line);
}

void ups_fatal(int status, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    vfatal(status, fmt, va, 0);
}

void ups_fatal_errno(int status, const char *fmt, ...)
{
    // With errno at 0 the message goes out without an error text that would mean nothing.
    int use_errno = errno > 0;
    va_list va;
    va_start(va, fmt);
    vfatal(status, fmt, va, use_errno);
}

void init_syslog(const char *ident)
{
    // LOG_NDELAY connects immediately, so the connection already exists if a later chroot hides
    // the log socket.
    openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    int mask = syslog_mask_for_level(tavo_log_level);
    if (mask < 0) {
        ups_fatal(1, "Invalid log level threshold");
    }
    setlogmask(mask);
}

void enable_syslog(void)
{
    log_flags |= LOGF_SYSLOG;
}
