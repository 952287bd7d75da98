#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

// Operations on one file-system entry at a time: making files with their
// mode, parent directories, removing and renaming. Each reports a failure by
// its result and one line in the log.

// The entry itself exists: a symbolic link counts, whether or not its
// target does.
bool entry_exists(const char *path);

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

// Renames, replacing the destination. With `is_directory` only regular files
// and directories are accepted. 0, READ_ERROR, WRITE_ERROR or UNEXPECTED_FILE_ERROR.
int rename_file(const char *source, const char *destination, bool is_directory);
