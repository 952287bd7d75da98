/*
 * Looks up a list of keys in one section of an ini file and copies their values into fixed-size
 * buffers. The whole file is loaded into one heap buffer and cut up in place, so section names,
 * keys and values are pointers into it until a match is copied out. ReadWindowStrings runs this
 * lookup for the progress window's two texts.
 */
#include "ini_strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "manifest_fields.h"
#include "status.h"

namespace
{

const char kDefaultSection[] = "Strings";

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A header is "[name]" followed only by blanks; "[name" without ']' runs to
// the end of the line. Anything else after ']', or an empty name, makes the
// line a header of no section we could want: null.
const char *section_name(char *line)
{
    char *start = line + 1;
    char *close = std::strchr(start, ']');
    if (close) {
        for (const char *p = close + 1; *p; ++p) {
            if (!is_blank(*p)) {
                return nullptr;
            }
        }
        *close = '\0';
    }
    return *start ? start : nullptr;
}

} // namespace

int ReadIniValues(const char *path, const char *keys, int keyCount, char (*values)[kIniValueSize],
                  const char *section)
{
    if (!section) {
        section = kDefaultSection;
    }

    FILE *file = std::fopen(path, "rb");
    if (!file) {
        return READ_ERROR;
    }
    // A directory opens too, but has no size to read.
    struct stat st;
    // Stays -1 for anything but a regular file, so that case leaves through the same READ_ERROR as
    // an empty file.
    long size = -1;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
        std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    if (size <= 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return READ_ERROR;
    }
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!text) {
        std::fclose(file);
        return UI_MEMORY_ERROR;
    }
    size_t got = std::fread(text, 1, static_cast<size_t>(size), file);
    std::fclose(file);
    if (got != static_cast<size_t>(size)) {
        std::free(text);
        return READ_ERROR;
    }
    text[size] = '\0';

    int found = 0;
    bool inSection = false;
    char *cursor = text;
    while (char *line = next_token("\r\n", &cursor)) {
        if (line[0] == ';' || line[0] == '#') {
            continue;
        }
        while (is_blank(*line)) {
            ++line;
        }
        if (*line == '[') {
            const char *name = section_name(line);
            // Any other header, malformed ones included, ends the section; a later header with the
            // wanted name resumes it.
            inSection = name && std::strcmp(name, section) == 0;
            continue;
        }
        if (!inSection) {
            continue;
        }
        char *equals = std::strchr(line, '=');
        if (!equals) {
            continue;
        }
        *equals = '\0';
        // Blanks around '=' are kept: "Title =x" has the key "Title " and does not match "Title".
        const char *value = equals + 1;
        const char *key = keys;
        // With "Title\0Info\0", adding 5 + 1 moves from "Title" to "Info" as i becomes 1, so i
        // also picks the value's buffer.
        for (int i = 0; i < keyCount && *key; ++i, key += std::strlen(key) + 1) {
            if (std::strcmp(key, line) == 0) {
                // A repeated key overwrites the earlier value and is counted again.
                std::snprintf(values[i], kIniValueSize, "%s", value);
                ++found;
                break;
            }
        }
    }
    std::free(text);
    return found == keyCount ? OK : PARSE_ERROR;
}

int ReadWindowStrings(const char *path, WindowStrings *strings)
{
    // Zeroed so that a key not found, or a failed read, yields an empty text: both are copied out
    // whatever the result.
    char values[2][kIniValueSize] = {};
    int rv = ReadIniValues(path, "Title\0Info\0", 2, values, kDefaultSection);
    std::snprintf(strings->title, sizeof strings->title, "%s", values[0]);
    std::snprintf(strings->info, sizeof strings->info, "%s", values[1]);
    return rv;
}
