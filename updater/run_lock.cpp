#include "run_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"
#include "log.h"
#include "status.h"
#include "update_driver.h"
#include "update_state.h"

namespace
{

constexpr long kPollMilliseconds = 20;

enum class Lock { kHeld, kBusy, kMissing, kUnlockable };
enum Slot { kParentLock, kInstallLock, kStagingLock };

long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Takes an exclusive lock on the directory at `path`, waiting until
// `deadline`. A directory that was moved away while this waited is not the
// one at the path any more: the one there now is locked instead.
Lock lock_directory(const char *path, long deadline, int *fd_out)
{
    for (;;) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                return Lock::kMissing;
            }
            LOG("unable to open for locking: %s, err: %d\n", path, errno);
            return Lock::kUnlockable;
        }
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK || now_ms() >= deadline) {
                if (errno != EWOULDBLOCK) {
                    LOG("unable to lock: %s, err: %d\n", path, errno);
                }
                bool busy = errno == EWOULDBLOCK;
                close(fd);
                return busy ? Lock::kBusy : Lock::kUnlockable;
            }
            usleep(kPollMilliseconds * 1000);
        }
        struct stat held, there;
        if (fstat(fd, &held) == 0 && stat(path, &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino) {
            *fd_out = fd;
            return Lock::kHeld;
        }
        close(fd);
        if (now_ms() >= deadline) {
            return Lock::kBusy;
        }
    }
}

long deadline_from_now()
{
    return now_ms() + kLockWaitSeconds * 1000L;
}

// Locks into a slot of the installation's locks. False when the lock is
// held elsewhere.
bool lock_slot(int *locks, Slot slot, const char *path, long deadline, Lock *result)
{
    *result = lock_directory(path, deadline, &locks[slot]);
    if (*result == Lock::kBusy) {
        LOG("another updater is working on the installation: %s\n", path);
        return false;
    }
    return true;
}

void release(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The directory that holds `path` (absolute, as main made it); false for the root.
bool parent_of(const char *path, char (&parent)[kPathSize])
{
    std::snprintf(parent, kPathSize, "%s", path);
    char *slash = std::strrchr(parent, '/');
    if (!slash || slash == parent) {
        return false;
    }
    *slash = '\0';
    return true;
}

} // namespace

bool LockUpdateDir(UpdateState *run)
{
    char status[kPathSize];
    if (!compose_path(status, run->updateDir, kStatusFileName)) {
        return true;
    }
    // Without the directory there is nothing to lock, and the status file
    // could not be written anyway.
    ensure_parent_dir(status);
    return lock_directory(run->updateDir, deadline_from_now(), &run->updateDirLock) != Lock::kBusy;
}

int LockInstallation(UpdateState *run)
{
    char install[kPathSize];
    if (!ComputeInstallDir(*run, install) || !install[0]) {
        // Nothing to lock: such a run fails before it changes anything.
        return OK;
    }
    char parent[kPathSize];
    const bool hasParent = parent_of(install, parent);
    const long deadline = deadline_from_now();
    int *locks = run->installLocks;
    Lock result;
    if (run->replaceRequest) {
        char staging[kPathSize];
        if ((hasParent && !lock_slot(locks, kParentLock, parent, deadline, &result)) ||
            !lock_slot(locks, kInstallLock, install, deadline, &result) ||
            (compose_path(staging, install, kStagingName) &&
             !lock_slot(locks, kStagingLock, staging, deadline, &result))) {
            UnlockInstallation(run);
            return INSTALLATION_BUSY_ERROR;
        }
        return OK;
    }
    if (!lock_slot(locks, kInstallLock, install, deadline, &result)) {
        return INSTALLATION_BUSY_ERROR;
    }
    if (result != Lock::kMissing || !hasParent) {
        return OK;
    }
    // No installation: perhaps a replace request is between its two moves,
    // holding the parent. Once that is free, look again; a normal update
    // makes its apply-to directory here, under the parent's lock, so that no
    // other run can make and lock it meanwhile.
    bool free = lock_slot(locks, kParentLock, parent, deadline, &result) &&
                lock_slot(locks, kInstallLock, install, deadline, &result);
    if (free && result == Lock::kMissing && !run->backgroundUpdate && mkdir(install, 0755) == 0) {
        free = lock_slot(locks, kInstallLock, install, deadline, &result);
    }
    release(locks[kParentLock]);
    if (!free) {
        UnlockInstallation(run);
        return INSTALLATION_BUSY_ERROR;
    }
    return OK;
}

void UnlockInstallation(UpdateState *run)
{
    for (int &fd : run->installLocks) {
        release(fd);
    }
}
