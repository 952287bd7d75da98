#pragma once

// Reading the fields of a manifest line: the in-place tokenizer, quoting a
// path as a field, and the one check every path of a manifest passes.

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
