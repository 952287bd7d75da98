#pragma once

#include "paths.h"

// Whole trees: removing one, and copying files, links and trees with their
// modes (the staging copy of a background update).

// Removes a file or a whole tree: 0, -1, or an entry's result. A path that
// does not exist gives -1 without a message.
int ensure_remove_recursive(const char *path);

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
