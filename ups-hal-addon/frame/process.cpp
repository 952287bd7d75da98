/*
 * Prepares the process at start: finds an account, takes on its identity, enters a chroot and
 * detaches from the terminal, with failures being fatal. chroot needs root privileges, so
 * enter_chroot has to precede drop_to_user.
 */
#include "frame/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include "frame/log.h"

struct passwd *lookup_user(const char *name)
{
    errno = 0;
    struct passwd *pw = getpwnam(name);
    if (pw != NULL) {
        return pw;
    }
    // Name services report a missing entry with errno 0, ENOENT or ESRCH.
    if (errno == 0 || errno == ENOENT || errno == ESRCH) {
        ups_fatal(1, "user %s not found", name);
    }
    ups_fatal_errno(1, "getpwnam(%s)", name);
}

void drop_to_user(struct passwd *pw)
{
    if (geteuid() != 0 && getuid() != 0) {
        return;
    }
    // Regains an effective id of 0 when only the real one is root, as the calls below need it.
    if (getuid() == 0 && seteuid(0) != 0) {
        ups_fatal_errno(1, "getuid gave 0, but seteuid(0) failed");
    }
    // Groups change before the user id, because after setuid the process may no longer change
    // them.
    if (initgroups(pw->pw_name, pw->pw_gid) != 0) {
        ups_fatal_errno(1, "initgroups");
    }
    if (setgid(pw->pw_gid) != 0) {
        ups_fatal_errno(1, "setgid");
    }
    if (setuid(pw->pw_uid) != 0) {
        ups_fatal_errno(1, "setuid");
    }
}

void enter_chroot(const char *path)
{
    if (chdir(path) != 0) {
        ups_fatal_errno(1, "chdir(%s)", path);
    }
    if (chroot(path) != 0) {
        ups_fatal_errno(1, "chroot(%s)", path);
    }
    if (chdir("/") != 0) {
        ups_fatal_errno(1, "chdir(/)");
    }
    ups_debug(1, "chrooted into %s", path);
}

void go_background(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        ups_fatal_errno(1, "Unable to enter background");
    }
    log_flags &= ~LOGF_STDERR;
    log_flags |= LOGF_SYSLOG;
    close(0);
    close(1);
    close(2);
    if (pid != 0) {
        // _exit keeps the parent from flushing stdio buffers that the child also holds.
        _exit(0);
    }
    // With 0 to 2 closed, open returns 0 and the two dup calls fill 1 and 2.
    if (open("/dev/null", O_RDWR) != 0) {
        ups_fatal_errno(1, "open /dev/null");
    }
    if (dup(0) == -1) {
        ups_fatal_errno(1, "dup");
    }
    if (dup(0) == -1) {
        ups_fatal_errno(1, "dup");
    }
    setsid();
    ups_log(LOG_INFO, "Startup successful");
}
