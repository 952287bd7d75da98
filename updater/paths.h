#pragma once

#include <cstdio>

// Every path the updater composes lives in a buffer of this size; a longer
// result is cut to kPathSize - 1 characters without an error.
inline constexpr int kPathSize = 1024;

// "<directory>/<name>" into a path buffer; false when the result would not
// fit, since a cut path names another file.
inline bool compose_path(char (&buffer)[kPathSize], const char *directory, const char *name)
{
    int length = std::snprintf(buffer, kPathSize, "%s/%s", directory, name);
    return length >= 0 && length < kPathSize;
}
