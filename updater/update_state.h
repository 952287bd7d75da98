#pragma once

#include <string>

#include "paths.h"

// Process-wide state of one updater run. main sets it before the worker
// starts; afterwards only g_updateSucceeded changes, written by the worker and
// read by main after the join. The archive is g_archiveReader
// (archive/update_archive.h).

// The update directory; a relative one resolved once against the directory
// the updater started in.
extern const char *g_updateDir;
// The apply-to directory without one trailing '/'.
extern char g_applyToDir[kPathSize];
extern bool g_backgroundUpdate;
extern bool g_replaceRequest;
// Set when the action list finished with status 0, or a replace swap completed.
extern bool g_updateSucceeded;
// Descriptors holding this run's locks (flock), -1 when not held: the update
// directory's, held until the process ends or becomes the callback, and the
// installation's (for a replace request also its parent and the staging
// directory), released once the final status is written. Taken by main
// before anything changes (run_lock.h).
extern int g_updateDirLock;
extern int g_installLocks[3];

// The apply-to directory, which is the current one while the actions run,
// with every link resolved. False, with a log line, when it cannot be.
bool resolve_apply_to_dir(std::string *dir);
