#pragma once

#include "paths.h"

// The backup convention on which rollback rests: the backup of a path is
// "<path>.oxa-backup" beside it, made by moving the path there.

// Suffix that turns a path into the path of its backup.
inline constexpr char kBackupSuffix[] = ".oxa-backup";

// "<path>.oxa-backup", cut to kPathSize - 1 characters; false when it was cut.
bool backup_path(const char *path, char (&backup)[kPathSize]);

// Moves the path to its backup: rename_file's status.
int backup_create(const char *path);
// Moves the backup back over the path; a missing backup is logged and gives 0.
int backup_restore(const char *path);
// Deletes the backup when there is one: 0 or WRITE_ERROR.
int backup_delete(const char *path);
