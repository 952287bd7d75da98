// Run-time library of the addon: logging, bounded string helpers,
// allocate-or-die, directories and pid files, process state, timed
// descriptor I/O and the driver variable list.
#ifndef UPS_FRAME_COMMON_H
#define UPS_FRAME_COMMON_H

#include <pwd.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>
#include <syslog.h>

#include "frame/globals.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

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

// Appends to the text in dst (which must be at most size - 1 characters).
// Returns the old length plus the full length the format wanted, so a
// result of size - 1 or more means the text was cut.
int snprintfcat(char *dst, size_t size, const char *fmt, ...) UPS_PRINTF(3, 4);
// Overwrites trailing occurrences of c with NUL; returns s (none for none).
char *trim_trailing(char *s, char c);
// First position in s that is not c (none for none).
char *skip_leading(const char *s, char c);
// Leading decimal part of text (as strtol reads it), pinned to the int
// range so that huge numbers cannot wrap around.
int decimal_int(const char *text);

void *alloc_or_die(size_t size);
void *calloc_or_die(size_t count, size_t size);
void *realloc_or_die(void *block, size_t size);
char *strdup_or_die(const char *text);

#define TAVO_CONFPATH_DEFAULT "/etc/tavo"
#define TAVO_STATEPATH_DEFAULT "/var/run/tavo"
#define TAVO_PIDPATH "/var/run/tavo"

const char *get_config_dir(void);
const char *get_state_dir(void);
const char *get_pid_dir(void);
// name is a path when it starts with "/", else "/var/run/tavo/<name>.pid".
void writepid(const char *name);
// Sends sig to the process named in the pid file; 0 or -1.
int signal_pid_file(const char *path, int sig);
int signal_driver(const char *name, int sig);

struct passwd *lookup_user(const char *name);
void drop_to_user(struct passwd *pw);
void enter_chroot(const char *path);
void go_background(void);

// One read (write) after select reports the descriptor ready within the
// limit; 0 on time-out, -1 on error (also for descriptors >= FD_SETSIZE).
ssize_t read_with_timeout(int fd, void *buf, size_t count, long sec, long usec);
ssize_t write_with_timeout(int fd, const void *buf, size_t count, long sec, long usec);

#define VARKIND_FLAG 1
#define VARKIND_VALUE 2

struct driver_var {
    int kind;
    char *name;
    char *value;
    char *desc;
    int found;
    struct driver_var *next;
};
typedef struct driver_var driver_var;

// Head of the variable list, in registration order.
extern driver_var *driver_vars;

void var_register(int kind, const char *name, const char *desc);
// Value of the first entry whose name matches without regard to case.
const char *var_get(const char *name);
// found field of the first matching entry; 0 when there is none.
int var_test(const char *name);
// First matching entry or none.
driver_var *var_find(const char *name);
// Gives the first matching entry a value (a copy; none for a bare flag) and
// marks it found. Returns 0, or -1 when no entry has that name.
int var_set(const char *name, const char *value);
// Frees every entry with its texts.
void var_free_all(void);

#ifdef __cplusplus
}
#endif

#endif
