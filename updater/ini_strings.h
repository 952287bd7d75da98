#pragma once

// Texts of the progress window, read from an ini file beside the program.

// Every ini value lives in a buffer of this size: at most 599 characters.
inline constexpr int kIniValueSize = 600;

struct WindowStrings {
    char title[kIniValueSize];
    char info[kIniValueSize];
};

// Reads the values of the keys in `keys` (NUL-terminated texts packed back to
// back, ending with an empty text) from `section` ("Strings" when null).
// Gives 0 when as many key lines were found as there are keys, 5 when not,
// 6 when the file cannot be read or is empty, 10 when out of memory.
int ReadIniValues(const char *path, const char *keys, int keyCount, char (*values)[kIniValueSize],
                  const char *section);

// "Title" and "Info" of the section "Strings"; gives ReadIniValues' result.
int ReadWindowStrings(const char *path, WindowStrings *strings);
