/*
 * Finds the run-time directories, records this process in a pid file and signals other processes
 * through theirs. The configuration and state directories can be changed through the environment;
 * the pid directory is fixed. signal_driver builds a path from a name and leaves the checks and
 * the sending to signal_pid_file. Failures are reported without ending the process, and writepid
 * gives its caller no result.
 */
#include "frame/pid_files.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/log.h"

namespace
{

// Builds "<dir>/<name>.pid" in buf; false when it would not fit.
bool pid_file_path(char *buf, size_t size, const char *name)
{
    int n = snprintf(buf, size, "%s/%s.pid", get_pid_dir(), name);
    // A length equal to size leaves no room for the NUL, so with 512 bytes the longest accepted
    // path has 511 characters.
    return n >= 0 && static_cast<size_t>(n) < size;
}

} // namespace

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
    bool fits = name[0] == '/'
                    ? static_cast<size_t>(snprintf(path, sizeof path, "%s", name)) < sizeof path
                    : pid_file_path(path, sizeof path, name);
    if (!fits) {
        // A cut path would name some other file.
        errno = ENAMETOOLONG;
        ups_log_errno(LOG_NOTICE, "writepid: fopen %s", path);
        return;
    }
    // A newly created file gets mode 0644 whatever mask the caller had; the old mask is put back
    // below.
    mode_t old_mask = umask(022);
    FILE *f = fopen(path, "w");
    if (f == NULL) {
        ups_log_errno(LOG_NOTICE, "writepid: fopen %s", path);
    } else {
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        // The number may still be buffered until now, so a full disk can first show up here.
        if (fclose(f) != 0) {
            ups_log_errno(LOG_NOTICE, "writepid: fclose %s", path);
        }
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
        // strtol leaves errno alone on success, so an older ERANGE would be mistaken for an
        // overflow.
        errno = 0;
        long value = strtol(line, NULL, 10);
        if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
            // Would wrap into some other (possibly negative, i.e. group) pid.
            ups_log(LOG_NOTICE, "Failed to read pid from %s", path);
        } else if (value < 2) {
            // kill treats 0 and negative numbers as groups or as many processes, and 1 is init. A
            // line without a number parses as 0 and ends here too.
            ups_log(LOG_NOTICE, "Ignoring invalid pid number %d", static_cast<int>(value));
        } else if (kill(static_cast<pid_t>(value), 0) != 0 ||
                   kill(static_cast<pid_t>(value), sig) != 0) {
            // Signal 0 probes first without delivering anything; a stale pid typically fails there
            // with ESRCH.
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
