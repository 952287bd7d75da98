/*
 * Collects the process-level services the addon runs on. The logging calls end in vupslog, which
 * formats a message once and sends it to stderr, syslog or both as log_flags says; the fatal calls
 * may widen log_flags first and then exit. Allocation, account and chroot steps treat failure as
 * fatal, while pid files, timed I/O and variable lookups report it to the caller or the log and
 * return. Log settings and the variable list are plain globals without a lock, so callers must not
 * change them from several threads at once.
 */
#include "frame/common.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

int log_flags = LOGF_STDERR;
struct timeval log_time_origin = {0, 0};
driver_var *driver_vars = NULL;

namespace
{

// Last entry of the list, NULL exactly when driver_vars is NULL; with it var_register appends
// without walking the list.
driver_var *driver_vars_tail = NULL;

void write_time_stamp(void)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    // The first stamped message becomes the origin, so it shows zero elapsed time and later ones
    // count from it.
    if (log_time_origin.tv_sec == 0)
        log_time_origin = now;
    char stamp[64];
    format_time_stamp(stamp, sizeof stamp, &log_time_origin, &now);
    fputs(stamp, stderr);
}

[[noreturn]] void vfatal(int status, const char *fmt, va_list va, int use_errno)
{
    // The flags are widened before the write, so a destination reserved for fatal messages
    // receives this one too.
    if (log_flags & LOGF_STDERR_ON_FATAL)
        log_flags |= LOGF_STDERR;
    if (log_flags & LOGF_SYSLOG_ON_FATAL)
        log_flags |= LOGF_SYSLOG;
    vupslog(LOG_ERR, fmt, va, use_errno);
    exit(status);
}

// Builds "<dir>/<name>.pid" in buf; false when it would not fit.
bool pid_file_path(char *buf, size_t size, const char *name)
{
    int n = snprintf(buf, size, "%s/%s.pid", get_pid_dir(), name);
    // snprintf returns the length it wanted, without the NUL: a 512-byte buffer takes 511
    // characters, and a result of 512 already means a cut path.
    return n >= 0 && (size_t)n < size;
}

// select on the one descriptor for readability (or writability): 1 ready,
// 0 time limit reached, -1 error.
int wait_ready(int fd, long sec, long usec, bool for_write)
{
    // FD_SET with a descriptor outside 0..FD_SETSIZE-1 would touch memory beyond the set, so it is
    // refused before select.
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    struct timeval tv = {sec, usec};
    return select(fd + 1, for_write ? NULL : &fds, for_write ? &fds : NULL, NULL, &tv);
}

// Priorities 0 up to 7 - level pass; -1 for a level outside 0..7.
int syslog_mask_for_level(int level)
{
    if (level < 0 || level > 7)
        return -1;
    // Bit p of the mask lets priority p through, and a higher level lets fewer through. Level 0
    // gives (1 << 8) - 1 = 255, priorities 0 to 7; level 2 gives 63, priorities 0 to 5; level 7
    // gives 1, priority 0 alone.
    return (1 << (8 - level)) - 1;
}

} // namespace

int format_time_stamp(char *buf, size_t size, const struct timeval *origin,
                      const struct timeval *now)
{
    long sec = (long)(now->tv_sec - origin->tv_sec);
    long usec = (long)(now->tv_usec - origin->tv_usec);
    // From 10.900000 to 12.100000 the raw differences are 2 s and -800000 us; the borrow turns
    // them into 1 s and 200000 us, printed as 1.200000.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    return snprintf(buf, size, "%4.0f.%06ld\t", (double)sec, usec);
}

void vupslog(int priority, const char *fmt, va_list va, int use_errno)
{
    // Taken before any library call can change it: the appended text must describe the caller's
    // error, and the caller gets the same errno back at the end.
    int saved_errno = errno;
    char buf[UPS_LOG_BUFFER_SIZE];
    int ret = vsnprintf(buf, sizeof buf, fmt, va);
    if (ret < 0 || ret > (int)sizeof buf - 1)
        syslog(LOG_WARNING, "vupslog: vsnprintf needed more than %d bytes", (int)sizeof buf);
    // After a formatting error the buffer content is not reliable, and snprintfcat below needs a
    // terminated string to append to.
    if (ret < 0)
        buf[0] = '\0';
    if (use_errno)
        snprintfcat(buf, sizeof buf, ": %s", strerror(saved_errno));
    if (tavo_debug_level > 0)
        write_time_stamp();
    if (log_flags & LOGF_STDERR)
        fprintf(stderr, "%s\n", buf);
    if (log_flags & LOGF_SYSLOG)
        syslog(priority, "%s", buf);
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
    // Tested before any formatting, so a suppressed debug message costs only this comparison.
    if (tavo_debug_level < level)
        return;
    va_list va;
    va_start(va, fmt);
    vupslog(LOG_DEBUG, fmt, va, 0);
    va_end(va);
}

void ups_debug_errno(int level, const char *fmt, ...)
{
    if (tavo_debug_level < level)
        return;
    va_list va;
    va_start(va, fmt);
    vupslog(LOG_DEBUG, fmt, va, 1);
    va_end(va);
}

void ups_debug_hex(int level, const char *label, const void *buf, size_t len)
{
    if (tavo_debug_level < level)
        return;
    const unsigned char *bytes = (const unsigned char *)buf;
    char line[100];
    int n = snprintf(line, sizeof line, "%s: (%d bytes) =>", label, (int)len);
    for (size_t i = 0; i < len; i++) {
        // Checked before each byte adds its three characters: at 72 the line still grows to 75, at
        // 73 or more it is emitted and restarted empty. A label too long for the buffer also gives
        // n above 72, so the cut line goes out before anything is appended.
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
    // With errno at 0 the suffix is left out, so a failure that set no errno is not reported with
    // a misleading success text.
    int use_errno = errno > 0;
    va_list va;
    va_start(va, fmt);
    vfatal(status, fmt, va, use_errno);
}

void init_syslog(const char *ident)
{
    // openlog may keep the ident pointer instead of a copy, so the string must outlive all
    // logging. LOG_NDELAY opens the connection now rather than at the first message.
    openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    int mask = syslog_mask_for_level(tavo_log_level);
    if (mask < 0)
        ups_fatal(1, "Invalid log level threshold");
    setlogmask(mask);
}

void enable_syslog(void)
{
    log_flags |= LOGF_SYSLOG;
}

int snprintfcat(char *dst, size_t size, const char *fmt, ...)
{
    size_t len = strnlen(dst, size);
    if (len >= size) {
        // Checked in every build: a text without room for its NUL is a bug in
        // the caller, and appending to it would run past the buffer.
        fprintf(stderr, "snprintfcat: assertion \"len <= size\" failed\n");
        abort();
    }
    va_list va;
    va_start(va, fmt);
    // The last byte is held back for the NUL written below. With size 10 and 4 characters present,
    // vsnprintf gets 5 bytes and adds at most 4 characters; wanting 5 returns 9, which is size - 1
    // and signals the cut.
    int ret = vsnprintf(dst + len, size - 1 - len, fmt, va);
    va_end(va);
    dst[size - 1] = '\0';
    if (ret < 0)
        return ret;
    return (int)len + ret;
}

char *trim_trailing(char *s, char c)
{
    if (s == NULL)
        return NULL;
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == c)
        s[--len] = '\0';
    return s;
}

char *skip_leading(const char *s, char c)
{
    if (s == NULL)
        return NULL;
    while (*s != '\0' && *s == c)
        s++;
    return (char *)s;
}

int decimal_int(const char *text)
{
    // Text without leading digits gives 0. Where long has 64 bits, "5000000000" is read in full
    // and then pinned to INT_MAX.
    long value = strtol(text, NULL, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

void *alloc_or_die(size_t size)
{
    // malloc(0) may return NULL without having failed, so at least one byte is requested and NULL
    // can only mean exhaustion.
    void *p = malloc(size ? size : 1);
    if (p == NULL)
        ups_fatal_errno(1, "%s", "Out of memory");
    return p;
}

void *calloc_or_die(size_t count, size_t size)
{
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (p == NULL)
        ups_fatal_errno(1, "%s", "Out of memory");
    return p;
}

void *realloc_or_die(void *block, size_t size)
{
    void *p = realloc(block, size ? size : 1);
    if (p == NULL)
        ups_fatal_errno(1, "%s", "Out of memory");
    return p;
}

char *strdup_or_die(const char *text)
{
    char *p = strdup(text);
    if (p == NULL)
        ups_fatal_errno(1, "%s", "Out of memory");
    return p;
}

const char *get_config_dir(void)
{
    const char *dir = getenv("TAVO_CONFPATH");
    return dir ? dir : TAVO_CONFPATH_DEFAULT;
}

const char *get_state_dir(void)
{
    const char *dir = getenv("TAVO_STATEPATH");
    return dir ? dir : TAVO_STATEPATH_DEFAULT;
}

const char *get_pid_dir(void)
{
    return TAVO_PIDPATH;
}

void writepid(const char *name)
{
    char path[512];
    // A negative snprintf result becomes a huge size_t in the cast, so an error counts as not
    // fitting.
    bool fits = name[0] == '/' ? (size_t)snprintf(path, sizeof path, "%s", name) < sizeof path
                               : pid_file_path(path, sizeof path, name);
    if (!fits) {
        // A cut path would name some other file.
        errno = ENAMETOOLONG;
        ups_log_errno(LOG_NOTICE, "writepid: fopen %s", path);
        return;
    }
    // Keeps group and others from getting write permission on the new file. The mask belongs to
    // the whole process, so it is restored on both the success and the failure path.
    mode_t old_mask = umask(022);
    FILE *f = fopen(path, "w");
    if (f == NULL) {
        ups_log_errno(LOG_NOTICE, "writepid: fopen %s", path);
    } else {
        fprintf(f, "%d\n", (int)getpid());
        // The pid may still sit in the stdio buffer, so a full disk can show up only when fclose
        // writes it out.
        if (fclose(f) != 0)
            ups_log_errno(LOG_NOTICE, "writepid: fclose %s", path);
    }
    umask(old_mask);
}

int signal_pid_file(const char *path, int sig)
{
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        ups_log_errno(LOG_NOTICE, "fopen %s", path);
        return -1;
    }
    char line[512];
    int result = -1;
    if (fgets(line, sizeof line, f) == NULL) {
        ups_log(LOG_NOTICE, "Failed to read pid from %s", path);
    } else {
        // strtol sets ERANGE on overflow but never clears errno, so an older value must not be
        // left to be mistaken for it.
        errno = 0;
        long value = strtol(line, NULL, 10);
        if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
            // Would wrap into some other (possibly negative, i.e. group) pid.
            ups_log(LOG_NOTICE, "Failed to read pid from %s", path);
        } else if (value < 2) {
            // kill treats 0 and negative numbers as process groups, and 1 is init. A line without
            // a number parses as 0 and ends here as well.
            ups_log(LOG_NOTICE, "Ignoring invalid pid number %d", (int)value);
        } else if (kill((pid_t)value, 0) != 0 || kill((pid_t)value, sig) != 0) {
            perror("kill");
        } else {
            result = 0;
        }
    }
    fclose(f);
    return result;
}

int signal_driver(const char *name, int sig)
{
    char path[512];
    if (!pid_file_path(path, sizeof path, name)) {
        errno = ENAMETOOLONG;
        ups_log_errno(LOG_NOTICE, "fopen %s", path);
        return -1;
    }
    return signal_pid_file(path, sig);
}

struct passwd *lookup_user(const char *name)
{
    // getpwnam returns NULL both for an unknown name and for a failed lookup; errno tells them
    // apart only if cleared first. The result is never NULL but lies in static storage that a
    // later passwd lookup may overwrite.
    errno = 0;
    struct passwd *pw = getpwnam(name);
    if (pw != NULL)
        return pw;
    if (errno == 0)
        ups_fatal(1, "user %s not found", name);
    ups_fatal_errno(1, "getpwnam(%s)", name);
}

void drop_to_user(struct passwd *pw)
{
    // Without root as real or effective user there is nothing to drop, and the process keeps its
    // current account.
    if (geteuid() != 0 && getuid() != 0)
        return;
    if (getuid() == 0 && seteuid(0) != 0)
        ups_fatal_errno(1, "getuid gave 0, but seteuid(0) failed");
    // Groups must change while the process is still root. Once setuid has given up the privilege,
    // initgroups and setgid would fail, so setuid comes last.
    if (initgroups(pw->pw_name, pw->pw_gid) != 0)
        ups_fatal_errno(1, "initgroups");
    if (setgid(pw->pw_gid) != 0)
        ups_fatal_errno(1, "setgid");
    if (setuid(pw->pw_uid) != 0)
        ups_fatal_errno(1, "setuid");
}

void enter_chroot(const char *path)
{
    if (chdir(path) != 0)
        ups_fatal_errno(1, "chdir(%s)", path);
    if (chroot(path) != 0)
        ups_fatal_errno(1, "chroot(%s)", path);
    if (chdir("/") != 0)
        ups_fatal_errno(1, "chdir(/)");
    ups_debug(1, "chrooted into %s", path);
}

void go_background(void)
{
    pid_t pid = fork();
    if (pid < 0)
        ups_fatal_errno(1, "Unable to enter background");
    // Both processes run these lines. Logging moves to syslog before descriptor 2 closes, so the
    // failures below can still be reported.
    log_flags &= ~LOGF_STDERR;
    log_flags |= LOGF_SYSLOG;
    close(0);
    close(1);
    close(2);
    // _exit skips stdio flushing and atexit handlers, which the child also inherited and would
    // otherwise run a second time. The child has a new pid, so a pid file must be written after
    // this call.
    if (pid != 0)
        _exit(0);
    // open returns the lowest free descriptor, which is 0 after the closes; the two dup calls then
    // fill 1 and 2.
    if (open("/dev/null", O_RDWR) != 0)
        ups_fatal_errno(1, "open /dev/null");
    if (dup(0) == -1)
        ups_fatal_errno(1, "dup");
    if (dup(0) == -1)
        ups_fatal_errno(1, "dup");
    setsid();
    ups_log(LOG_INFO, "Startup successful");
}

ssize_t read_with_timeout(int fd, void *buf, size_t count, long sec, long usec)
{
    // A result of 0 can mean the time limit or, from read itself, end of file. The single read may
    // also return fewer than count bytes.
    int ready = wait_ready(fd, sec, usec, false);
    return ready <= 0 ? ready : read(fd, buf, count);
}

ssize_t write_with_timeout(int fd, const void *buf, size_t count, long sec, long usec)
{
    int ready = wait_ready(fd, sec, usec, true);
    return ready <= 0 ? ready : write(fd, buf, count);
}

void var_register(int kind, const char *name, const char *desc)
{
    // calloc leaves value NULL and found 0. Names are not checked for duplicates: a second entry
    // of the same name is appended, but lookups stop at the first.
    driver_var *var = (driver_var *)calloc_or_die(1, sizeof *var);
    var->kind = kind;
    var->name = strdup_or_die(name);
    var->desc = strdup_or_die(desc ? desc : "");
    if (driver_vars_tail == NULL)
        driver_vars = var;
    else
        driver_vars_tail->next = var;
    driver_vars_tail = var;
}

driver_var *var_find(const char *name)
{
    for (driver_var *var = driver_vars; var != NULL; var = var->next)
        if (strcasecmp(var->name, name) == 0)
            return var;
    return NULL;
}

const char *var_get(const char *name)
{
    driver_var *var = var_find(name);
    // NULL stands for an unknown name as well as for an entry without a value; var_test shows
    // whether the entry was set.
    return var ? var->value : NULL;
}

int var_test(const char *name)
{
    driver_var *var = var_find(name);
    return var ? var->found : 0;
}

int var_set(const char *name, const char *value)
{
    driver_var *var = var_find(name);
    if (var == NULL)
        return -1;
    // Pointers that var_get returned earlier for this entry become invalid here.
    free(var->value);
    var->value = value ? strdup_or_die(value) : NULL;
    var->found = 1;
    return 0;
}

void var_free_all(void)
{
    driver_var *var = driver_vars;
    while (var != NULL) {
        driver_var *next = var->next;
        free(var->name);
        free(var->value);
        free(var->desc);
        free(var);
        var = next;
    }
    // Both ends are reset together, so a later var_register starts a new list instead of linking
    // to freed memory.
    driver_vars = NULL;
    driver_vars_tail = NULL;
}
