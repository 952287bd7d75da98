#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

// Every path the updater composes lives in a buffer of this size; a longer
// result is cut to kPathSize - 1 characters without an error.
inline constexpr int kPathSize = 1024;

// Suffix that turns a path into the path of its backup.
inline constexpr char kBackupSuffix[] = ".oxa-backup";

// Splits text in place: skips leading delimiters, NUL-terminates the token
// and moves *cursor past the one delimiter that ended it (or to null at the
// end of the text). Gives null when no token is left.
char *next_token(const char *delimiters, char **cursor);

// A new heap text holding the path in double quotes; null on allocation
// failure. The caller frees it.
char *quote_path(const char *path);

// Reads one double-quoted path field of a manifest line. Rejects absolute
// paths and any "..", and for a directory requires a trailing '/' (which it
// removes). Logs the reason and gives null on rejection.
char *get_valid_path(char **cursor, bool is_directory);

// Adds the owner-write bit when it is clear; failures are ignored.
void ensure_owner_writable(const char *path);

// Opens a stream; for any mode that can write, forces the file's mode word
// to `mode` and gives null if that cannot be done.
FILE *open_file_with_mode(const char *path, const char *mode_text, mode_t mode);

// Creates a new file for writing and reading with the permission bits of
// `mode`; nothing may be at the name yet, not even a symbolic link. Null when
// it cannot be created.
FILE *create_file_with_mode(const char *path, mode_t mode);

// Writes all of `size` bytes to the descriptor, going on after short writes
// and interruptions. False on a write error.
bool write_fully(int fd, const void *data, size_t size);

// Creates every missing parent directory of the path (mode 0755).
// 0, or WRITE_ERROR with a log line.
int ensure_parent_dir(const char *path);
// The same, appending each directory it creates to *created.
int ensure_parent_dir(const char *path, std::vector<std::string> *created);

// Removes one file or empty directory: the raw result (0 or -1).
int ensure_remove(const char *path);

// Removes a file or a whole tree: 0, -1, or an entry's result. A path that
// does not exist gives -1 without a message.
int ensure_remove_recursive(const char *path);

// Renames, replacing the destination. With `is_directory` only regular files
// and directories are accepted. 0, READ_ERROR, WRITE_ERROR or UNEXPECTED_FILE_ERROR.
int rename_file(const char *source, const char *destination, bool is_directory);

// "<path>.oxa-backup", cut to kPathSize - 1 characters; false when it was cut.
bool backup_path(const char *path, char (&backup)[kPathSize]);

// Moves the path to its backup: rename_file's status.
int backup_create(const char *path);
// Moves the backup back over the path; a missing backup is logged and gives 0.
int backup_restore(const char *path);
// Deletes the backup when there is one: 0 or WRITE_ERROR.
int backup_delete(const char *path);

// Copies a symbolic link as a link: 0 or READ_ERROR.
int ensure_copy_symlink(const char *source, const char *destination);

// Copies one file with its mode word (links as links), reading the source
// as it is: its mode is never changed. A status, or -1 when the mode cannot
// be set at the end.
int ensure_copy(const char *source, const char *destination);

// Copies a tree; source children whose path equals one of the two skip paths
// (skip_list holds exactly two), regardless of case, are left out.
int ensure_copy_recursive(const char *source, const char *destination,
                          const char skip_list[][kPathSize]);
