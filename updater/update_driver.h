#pragma once

#include <cstddef>
#include <sys/types.h>

#include "paths.h"

struct UpdateState;

// The worker of one updater run, on the UpdateState that `run` points to: a
// replace request swaps the staging copy into place; a normal or background
// update checks the archive's signatures, makes the staging copy
// (background) and applies the manifest. Its outcome is the status file,
// the log and run->updateSucceeded. Ends with QuitProgressUI.
void *DoUpdate(void *run);

// The installation directory: the apply-to directory in a normal update, its
// parent in a background update or a replace request. False when there is
// no parent.
bool ComputeInstallDir(const UpdateState &run, char (&buffer)[kPathSize]);

// The status file in the update directory.
inline constexpr char kStatusFileName[] = "update.status";
// The staging directory of a background update, inside the installation.
inline constexpr char kStagingName[] = "updated";
// Written last into the staging directory by a background update that
// ended "applied"; a replace request swaps in only a staging directory that
// holds it, and removes it from the installation right after the swap.
inline constexpr char kStagingCompleteName[] = ".update-staged";

// Whether the last component of `dir` names the staging directory "updated"
// (in any letter case, as the staging copy's skip list compares it).
bool names_staging_dir(const char *dir);

// Removes a staging directory: its completion marker first, so that a
// removal cut short never leaves a part that passes for complete. The
// result of ensure_remove_recursive.
int RemoveStagingDir(const char *dir);

// Removes what killed runs leave in the update directory: temporary status
// files and private scratch directories. Run while holding the update
// directory's lock, so none of them can belong to a live run.
void RemoveStaleUpdateFiles(const char *update_dir);

// Logs "failed: <status>" and stores it as the status: StoreUpdateStatus's result.
bool StoreFailedStatus(const char *update_dir, int status);

// The temporary file the status is written to before it is renamed over
// the status file: the longest name the updater puts into the update
// directory.
inline constexpr char kTemporaryStatusName[] = ".update.status.XXXXXX";

// Replaces the status file "<update dir>/update.status" with the text (no
// terminator), through a temporary file renamed over it, so that a reader
// sees the old text or the new one. True when all of it was written.
bool StoreUpdateStatus(const char *update_dir, const char *text);
