#include "update_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "actions.h"
#include "archive/update_archive.h"
#include "file_ops.h"
#include "file_tree.h"
#include "log.h"
#include "manifest.h"
#include "progress_ui.h"
#include "run_journal.h"
#include "run_lock.h"
#include "status.h"
#include "trusted_archive.h"
#include "update_state.h"

namespace
{

const char kArchiveFile[] = "update.upk";
const char kUpdatesSkipName[] = "updates/0";
const char kNoFallbackVariable[] = "OXA_NO_REPLACE_FALLBACK";

// Whether the directory `dir` holds nothing but the way down to the update
// directory and, in it, only the status file: what this run's "applying"
// made at the installation's place after an interrupted swap.
bool holds_only_the_status(const std::string &dir, const std::string &update_dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        return false;
    }
    bool only = true;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            only = false;
        } else if (dir == update_dir) {
            only = name == kStatusFileName && S_ISREG(st.st_mode);
        } else {
            only = S_ISDIR(st.st_mode) &&
                   (path == update_dir || update_dir.starts_with(path + "/")) &&
                   holds_only_the_status(path, update_dir);
        }
        if (!only) {
            break;
        }
    }
    closedir(d);
    return only;
}

// Swaps the staging directory of a background update into the place of the
// installation, moving the old one back when that fails.
int ReplaceInstallation(UpdateState *run)
{
    char install[kPathSize];
    if (!ComputeInstallDir(*run, install)) {
        return INSTALL_DIR_ERROR;
    }
    char tmpDir[kPathSize];
    char newDir[kPathSize];
    int rv = OK;
    if (std::snprintf(tmpDir, sizeof tmpDir, "%s.bak", install) >= kPathSize ||
        std::snprintf(newDir, sizeof newDir, "%s.bak/%s", install, kStagingName) >= kPathSize) {
        LOG("path too long: %s.bak/%s\n", install, kStagingName);
        return INSTALL_DIR_ERROR;
    }
    // A staging copy still inside tmpDir means an earlier swap was cut off
    // between its two moves: tmpDir then holds the only copy of the
    // installation and of the update, so it is moved back, never removed.
    // What stands at the installation's place may be only the status file
    // of this run (an update directory inside the installation); it goes,
    // and the final status is written anew.
    struct stat st;
    if (lstat(newDir, &st) == 0) {
        bool free = lstat(install, &st) != 0 && errno == ENOENT;
        if (!free && holds_only_the_status(install, run->updateDir)) {
            free = ensure_remove_recursive(install) == 0;
        }
        if (!free) {
            LOG("An interrupted swap left the installation in tmpDir (%s), and sourceDir (%s) "
                "is in the way; nothing is moved\n",
                tmpDir, install);
            return INSTALL_DIR_ERROR;
        }
        LOG("An interrupted swap left the installation in tmpDir (%s); moving it back\n", tmpDir);
        rv = rename_file(tmpDir, install, true);
        if (rv) {
            LOG("Moving tmpDir back to sourceDir failed, err: %d\n", rv);
            return rv;
        }
    }
    // A staging copy that a background update did not finish (killed while
    // copying or applying, or cut short while being removed) is no
    // installation: it is never swapped in.
    char staging[kPathSize];
    char marker[kPathSize];
    if (!compose_path(staging, install, kStagingName) ||
        !compose_path(marker, staging, kStagingCompleteName)) {
        LOG("path too long: %s/%s\n", install, kStagingName);
        return INSTALL_DIR_ERROR;
    }
    if (lstat(marker, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG("The staging directory (%s) holds no complete update; nothing is moved\n", staging);
        return STAGING_INCOMPLETE_ERROR;
    }
    ensure_remove_recursive(tmpDir);

    LOG("Begin moving sourceDir (%s) to tmpDir (%s)\n", install, tmpDir);
    rv = rename_file(install, tmpDir, true);
    if (rv) {
        LOG("Moving sourceDir to tmpDir failed, err: %d\n", rv);
        return rv;
    }

    LOG("Begin moving newDir (%s) to sourceDir (%s)\n", newDir, install);
    rv = rename_file(newDir, install, true);
    if (rv) {
        LOG("Moving newDir to sourceDir failed, err: %d\n", rv);
        LOG("Now, try to move tmpDir back to sourceDir\n");
        ensure_remove_recursive(install);
        int back = rename_file(tmpDir, install, true);
        if (back) {
            LOG("Moving tmpDir back to sourceDir failed, err: %d\n", back);
        }
        return rv;
    }

    // The marker belongs to the staging copy, not to the installation.
    char installed[kPathSize];
    if (compose_path(installed, install, kStagingCompleteName)) {
        unlink(installed);
    }
    LOG("Now, remove the tmpDir\n");
    int removed = ensure_remove_recursive(tmpDir);
    if (removed) {
        LOG("Removing tmpDir failed, err: %d\n", removed);
    }
    run->updateSucceeded = true;
    return OK;
}

// Fills the staging directory with a copy of the installation, leaving out
// the staging directory itself and the update's own directory.
int MakeStagingCopy(const UpdateState &run)
{
    char install[kPathSize];
    if (!ComputeInstallDir(run, install)) {
        return INSTALL_DIR_ERROR;
    }
    char skip[2][kPathSize];
    if (!compose_path(skip[0], install, kStagingName) ||
        !compose_path(skip[1], install, kUpdatesSkipName)) {
        LOG("path too long: %s/%s\n", install, kUpdatesSkipName);
        return INSTALL_DIR_ERROR;
    }
    int rv = ensure_copy_recursive(install, run.applyToDir, skip);
    // A marker copied from the installation (one a swap cut short left
    // there) does not say that this copy is complete.
    char marker[kPathSize];
    if (rv == OK && compose_path(marker, run.applyToDir, kStagingCompleteName)) {
        unlink(marker);
    }
    return rv;
}

// Marks the staging directory complete: the last thing a background update
// writes into it.
int MarkStagingComplete(const char *staging)
{
    char marker[kPathSize];
    if (!compose_path(marker, staging, kStagingCompleteName)) {
        return WRITE_ERROR;
    }
    static const char kText[] = "applied\n";
    int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_fully(fd, kText, sizeof kText - 1);
    if (fd >= 0 && close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        LOG("unable to mark the staging directory complete: %s, err: %d\n", marker, errno);
        return WRITE_ERROR;
    }
    return OK;
}

int ApplyArchive(UpdateState *run)
{
    char archive[kPathSize];
    if (!compose_path(archive, run->updateDir, kArchiveFile)) {
        LOG("path too long: %s/%s\n", run->updateDir, kArchiveFile);
        return READ_ERROR;
    }
    // What an interrupted run changed is put back first: that needs nothing
    // from the archive, which may since have been damaged or removed.
    int rv = RecoverInterruptedUpdate(run);
    if (rv) {
        return rv;
    }
    // Nothing is taken from an archive before its signatures are checked.
    rv = OpenTrustedArchive(&run->archive, archive, run->trustedKeysPath);
    if (rv) {
        return rv;
    }
    if (run->backgroundUpdate) {
        rv = MakeStagingCopy(*run);
        if (rv) {
            return rv;
        }
    }
    rv = ApplyManifest(run);
    if (rv == OK && run->backgroundUpdate) {
        rv = MarkStagingComplete(run->applyToDir);
        run->updateSucceeded = rv == OK;
    }
    run->archive.Close();
    return rv;
}

void FinishUpdate(UpdateState *run, int status)
{
    char install[kPathSize];
    bool stored;
    if (status == OK) {
        LOG("succeeded\n");
        stored =
            StoreUpdateStatus(run->updateDir, run->backgroundUpdate ? "applied\n" : "succeeded\n");
    } else if (run->replaceRequest && !std::getenv(kNoFallbackVariable) &&
               ComputeInstallDir(*run, install)) {
        char staging[kPathSize];
        if (compose_path(staging, install, kStagingName)) {
            RemoveStagingDir(staging);
        }
        stored = StoreUpdateStatus(run->updateDir, "pending");
        // putenv keeps the text itself, so it lives as long as the process.
        static char processUpdates[] = "OXA_PROCESS_UPDATES=";
        putenv(processUpdates);
    } else {
        stored = StoreFailedStatus(run->updateDir, status);
    }
    // The journal goes only once the outcome is on record: a run killed
    // before that leaves it, and the next run finishes or undoes this one
    // instead of applying the update again over a tree it already changed.
    if (stored) {
        JournalEnd(&run->journal);
    }
    UnlockInstallation(run);
    LOG("calling QuitProgressUI\n");
    QuitProgressUI(&run->progress);
}

} // namespace

bool StoreFailedStatus(const char *update_dir, int status)
{
    LOG("failed: %d\n", status);
    char text[32];
    std::snprintf(text, sizeof text, "failed: %d\n", status);
    return StoreUpdateStatus(update_dir, text);
}

bool names_staging_dir(const char *dir)
{
    std::string name = dir;
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    size_t slash = name.rfind('/');
    return strcasecmp(name.c_str() + (slash == std::string::npos ? 0 : slash + 1), kStagingName) ==
           0;
}

int RemoveStagingDir(const char *dir)
{
    char marker[kPathSize];
    if (compose_path(marker, dir, kStagingCompleteName)) {
        unlink(marker);
    }
    return ensure_remove_recursive(dir);
}

void RemoveStaleUpdateFiles(const char *update_dir)
{
    DIR *dir = opendir(update_dir);
    if (!dir) {
        return;
    }
    const size_t tempLength = sizeof kTemporaryStatusName - 1;
    const size_t tempPrefix = tempLength - std::strlen("XXXXXX");
    while (struct dirent *e = readdir(dir)) {
        bool removed = false;
        if (std::strlen(e->d_name) == tempLength &&
            std::strncmp(e->d_name, kTemporaryStatusName, tempPrefix) == 0) {
            removed = unlinkat(dirfd(dir), e->d_name, 0) == 0;
        } else {
            removed = RemoveStalePatchScratch(dirfd(dir), e->d_name);
        }
        if (removed) {
            LOG("removing what an interrupted run left: %s/%s\n", update_dir, e->d_name);
        }
    }
    closedir(dir);
}

void *DoUpdate(void *argument)
{
    auto *run = static_cast<UpdateState *>(argument);
    FinishUpdate(run, run->replaceRequest ? ReplaceInstallation(run) : ApplyArchive(run));
    return nullptr;
}

bool ComputeInstallDir(const UpdateState &run, char (&buffer)[kPathSize])
{
    std::snprintf(buffer, kPathSize, "%s", run.applyToDir);
    if (!run.backgroundUpdate && !run.replaceRequest) {
        return true;
    }
    char *slash = std::strrchr(buffer, '/');
    if (!slash) {
        return false;
    }
    if (slash[1] == '\0') {
        *slash = '\0';
        slash = std::strrchr(buffer, '/');
        if (!slash) {
            return false;
        }
    }
    *slash = '\0';
    return true;
}

bool StoreUpdateStatus(const char *update_dir, const char *text)
{
    char path[kPathSize];
    char temporary[kPathSize];
    if (!compose_path(path, update_dir, kStatusFileName) ||
        !compose_path(temporary, update_dir, kTemporaryStatusName)) {
        return false;
    }
    if (ensure_parent_dir(path) != OK) {
        return false;
    }
    int fd = mkstemp(temporary);
    if (fd < 0) {
        return false;
    }
    // What the file had when it was rewritten in place: readable by all.
    bool ok = fchmod(fd, 0644) == 0 && write_fully(fd, text, std::strlen(text)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temporary, path) != 0) {
        unlink(temporary);
        return false;
    }
    return true;
}
