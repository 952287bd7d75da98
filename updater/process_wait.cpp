#include "process_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

namespace
{

long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void give_up(pid_t pid)
{
    LOG("gave up waiting for process %d after %d seconds\n", static_cast<int>(pid),
        kProcessWaitSeconds);
}

// An ended process that its parent has not reaped yet still answers kill().
bool is_zombie(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *file = std::fopen(path, "re");
    if (!file) {
        return false;
    }
    char line[1024] = "";
    bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The name in parentheses may hold blanks; the state follows its ')'.
    const char *end = read ? std::strrchr(line, ')') : nullptr;
    return end && end[1] == ' ' && end[2] == 'Z';
}

} // namespace

void wait_for_process(pid_t pid)
{
    // An application that replaced itself with the updater (exec) names the
    // updater's own pid: it ends only after the update, so it is no wait.
    if (pid <= 0 || pid == getpid()) {
        return;
    }
    pid_t got;
    do {
        got = waitpid(pid, nullptr, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid || errno != ECHILD) {
        return;
    }
    // Not our child: it may be waiting for the updater itself (system(), a
    // shell waiting for its command), so the wait has an end.
    const long deadline = now_ms() + kProcessWaitSeconds * 1000L;
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd watch{fd, POLLIN, 0};
        bool ended = false;
        for (long left; !ended && (left = deadline - now_ms()) > 0;) {
            int ready = poll(&watch, 1, static_cast<int>(left));
            ended = ready > 0 || (ready < 0 && errno != EINTR);
        }
        if (!ended) {
            give_up(pid);
        }
        close(fd);
        return;
    }
    if (errno == ESRCH) {
        return;
    }
#endif
    while ((kill(pid, 0) == 0 || errno == EPERM) && !is_zombie(pid)) {
        if (now_ms() >= deadline) {
            give_up(pid);
            return;
        }
        usleep(100 * 1000);
    }
}
