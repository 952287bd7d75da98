#pragma once

#include <cstddef>
#include <sys/types.h>

#include "file_helpers.h"

// The worker of one updater run: a replace request swaps the staging copy
// into place; a normal or background update checks the archive's signatures,
// makes the staging copy (background) and applies the manifest. Its outcome
// is the status file, the log and g_updateSucceeded. Ends with
// QuitProgressUI. The argument is ignored.
void *DoUpdate(void *argument);

// The installation directory: g_applyToDir in a normal update, its parent in
// a background update or a replace request. False when there is no parent.
bool ComputeInstallDir(char (&buffer)[kPathSize]);

// The temporary file the status is written to before it is renamed over
// the status file: the longest name the updater puts into the update
// directory.
inline constexpr char kTemporaryStatusName[] = ".update.status.XXXXXX";

// Replaces the status file "<update dir>/update.status" with the text (no
// terminator), through a temporary file renamed over it, so that a reader
// sees the old text or the new one. True when all of it was written.
bool StoreUpdateStatus(const char *text);

// The public keys that archives must be signed with: "<program>.keys"
// beside the program. Set by main before the worker starts.
extern char g_trustedKeysPath[kPathSize];

// "%s/%s" into a path buffer; false when the result would not fit, since a
// cut path names another file.
bool compose_path(char (&buffer)[kPathSize], const char *directory, const char *name);
