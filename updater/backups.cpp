#include "backups.h"

#include "file_ops.h"
#include "log.h"
#include "status.h"

bool backup_path(const char *path, char (&backup)[kPathSize])
{
    int length = std::snprintf(backup, kPathSize, "%s%s", path, kBackupSuffix);
    return length >= 0 && length < kPathSize;
}

int backup_create(const char *path)
{
    char backup[kPathSize];
    // A cut name could be the file itself or a neighbour of it: moving the
    // file there would lose it or another file.
    if (!backup_path(path, backup)) {
        LOG("backup_create: backup file name too long: %s\n", path);
        return WRITE_ERROR;
    }
    return rename_file(path, backup, false);
}

int backup_restore(const char *path)
{
    char backup[kPathSize];
    // No backup can have been made under a name that does not fit.
    if (!backup_path(path, backup)) {
        LOG("backup_restore: backup file name too long: %s\n", path);
        return OK;
    }
    if (!entry_exists(backup)) {
        LOG("backup_restore: backup file doesn't exist: %s\n", backup);
        return OK;
    }
    return rename_file(backup, path, false);
}

int backup_delete(const char *path)
{
    char backup[kPathSize];
    if (!backup_path(path, backup)) {
        return OK;
    }
    if (entry_exists(backup) && ensure_remove(backup) != 0) {
        return WRITE_ERROR;
    }
    return OK;
}
