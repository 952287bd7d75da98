#pragma once

#include <set>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "paths.h"
#include "progress_ui.h"
#include "run_journal.h"

// The private directory of a run's scratch patch files (actions.h), made by
// the first PatchFile Prepare and removed with the action queue.
struct PatchScratchDir {
    // Every scratch file is reached through this descriptor, never by name.
    int fd = -1;
    char path[kPathSize] = "";
};

// Everything one updater run reads and changes. main makes it, fills in the
// command line, takes the locks and hands it to the worker as DoUpdate's
// argument, from where each step gets what it needs. Only the log is shared
// otherwise (log.h).
//
// Threads: main writes the command-line part before the worker starts, and
// after that only reads it. The worker owns the archive, the journal and the
// action queue's bookkeeping. `progress` is shared with the window on the
// main thread (progress_ui.h). `updateSucceeded` is written by the worker
// and read by main after the join.
struct UpdateState {
    UpdateState() = default;
    UpdateState(const UpdateState &) = delete;
    UpdateState &operator=(const UpdateState &) = delete;

    // The update directory, resolved once against the directory the updater
    // started in (it changes into the apply-to directory later).
    char updateDir[kPathSize] = "";
    // The apply-to directory without one trailing '/'.
    char applyToDir[kPathSize] = "";
    bool backgroundUpdate = false;
    bool replaceRequest = false;
    // The public keys that archives must be signed with: "<program>.keys"
    // beside the program; empty when there are none, which trusts nothing.
    char trustedKeysPath[kPathSize] = "";

    // Descriptors holding this run's locks (flock), -1 when not held: the
    // update directory's, held until the process ends or becomes the
    // callback, and the installation's (for a replace request also its
    // parent and the staging directory), released once the final status is
    // written. Taken by main before anything changes (run_lock.h).
    int updateDirLock = -1;
    int installLocks[3] = {-1, -1, -1};

    // The archive being applied, open from the signature check until the
    // action list has run.
    UpdateArchive archive;
    // The journal of a run in place, and what the recovery before it found.
    RunJournal journal;

    // The action queue's bookkeeping (actions.h). Patch numbers are handed
    // out in queue order by PatchFile::Prepare.
    int nextPatchNumber = 0;
    // The backups the actions have made, each under the place where its path
    // really lives, so that two spellings of one file count as one.
    std::set<std::string> runBackups;
    // The directories the actions created for new files, in the order made:
    // a failed run removes them again, deepest first.
    std::vector<std::string> runCreatedDirs;
    PatchScratchDir patchScratch;

    ProgressState progress;

    // Set when the action list finished with status 0, or a replace swap
    // completed; decides the exit status.
    bool updateSucceeded = false;
};

// The apply-to directory, which is the current one while the actions run,
// with every link resolved. False, with a log line, when it cannot be.
bool resolve_apply_to_dir(std::string *dir);
