/*
 * Takes quoted path fields out of manifest text and puts plain paths into quotes. get_valid_path
 * draws its field through next_token, which edits the line in place, so the path it returns points
 * into the caller's text and lives only as long as that text.
 */
#include "manifest_fields.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

char *next_token(const char *delimiters, char **cursor)
{
    if (!cursor || !*cursor || !**cursor) {
        return nullptr;
    }
    char *p = *cursor + std::strspn(*cursor, delimiters);
    // The cursor is left on the final NUL, so further calls keep giving null.
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *token = p;
    p += std::strcspn(p, delimiters);
    if (*p) {
        *p = '\0';
        *cursor = p + 1;
    } else {
        *cursor = nullptr;
    }
    return token;
}

char *quote_path(const char *path)
{
    size_t length = std::strlen(path);
    char *quoted = static_cast<char *>(std::malloc(length + 3));
    if (!quoted) {
        return nullptr;
    }
    quoted[0] = '"';
    std::memcpy(quoted + 1, path, length);
    quoted[length + 1] = '"';
    quoted[length + 2] = '\0';
    return quoted;
}

char *get_valid_path(char **cursor, bool is_directory)
{
    char *path = next_token("\"", cursor);
    if (!path) {
        LOG("get_valid_path: unable to determine path: %s\n", cursor && *cursor ? *cursor : "");
        return nullptr;
    }
    if (path[0] == '/') {
        LOG("get_valid_path: path must be relative: %s\n", path);
        return nullptr;
    }
    if (is_directory) {
        size_t length = std::strlen(path);
        // A token has at least one character and a leading '/' was refused above, so the stripped
        // path is never empty: "a/" becomes "a".
        if (path[length - 1] != '/') {
            LOG("get_valid_path: directory paths must have a trailing forward slash: %s\n", path);
            return nullptr;
        }
        path[length - 1] = '\0';
    }
    // A match anywhere counts, so "a..b" is refused as well as "../a".
    if (std::strstr(path, "..")) {
        LOG("get_valid_path: paths must not contain '..': %s\n", path);
        return nullptr;
    }
    return path;
}
