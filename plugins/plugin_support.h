// Helpers shared by the plug-ins; all hidden, none is an entry point.
#pragma once

#include "sorbo_plugin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Logs through the host at level 0 with this source file's name and line.
#define PLUGIN_LOG(plugin, ...)                                                                    \
    do {                                                                                           \
        if ((plugin)->cb.log)                                                                      \
            (plugin)->cb.log((plugin), 0, __FILE_NAME__, __LINE__, __VA_ARGS__);                   \
    } while (0)

// Where to cut a text that goes on past length bytes so that no UTF-8 character is
// split: before the lead byte of a sequence that the cut would leave unfinished. Bytes
// that are no part of a UTF-8 sequence are cut where the room ends.
inline size_t utf8_whole_length(const char *text, size_t length)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t continuations = 0;
    while (continuations < length && continuations < 3 &&
           (byte(length - 1 - continuations) & 0xc0) == 0x80) {
        ++continuations;
    }
    if (continuations == length) {
        return length;
    }
    const size_t lead_at = length - 1 - continuations;
    const unsigned char lead = byte(lead_at);
    const size_t sequence = lead >= 0xc2 && lead <= 0xdf   ? 2
                            : lead >= 0xe0 && lead <= 0xef ? 3
                            : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                           : 0;
    return sequence > continuations + 1 ? lead_at : length;
}

// Copies at most size - 1 bytes and always terminates. A longer value is cut after its
// last whole character that fits: hosts put these fields into XML, where a split
// UTF-8 sequence makes the whole document invalid.
inline void plugin_copy_text(char *destination, size_t size, const char *text)
{
    if (size == 0) {
        return;
    }
    size_t length = strnlen(text, size - 1);
    if (text[length] != '\0') {
        length = utf8_whole_length(text, length);
    }
    memcpy(destination, text, length);
    destination[length] = '\0';
}

// The largest picture an image plug-in decodes.
struct picture_limits {
    uint64_t width;
    uint64_t height;
    uint64_t area; // width times height
};

// A picture of no pixels is no picture either.
inline bool picture_within(const picture_limits &limits, uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && width <= limits.width && height <= limits.height &&
           height <= limits.area / width;
}

inline constexpr const char plugin_author_name[] = "The Sorbo media server developers";

// Writes what registration sets and nothing else: the version fields stay the host's.
inline void plugin_set_identity(plugin_info *info, const char *name, PLUGIN_TYPE type)
{
    plugin_copy_text(info->plugin_name, sizeof info->plugin_name, name);
    plugin_copy_text(info->plugin_author, sizeof info->plugin_author, plugin_author_name);
    info->plugin_type = type;
}

// Hands an image result to the host: its block (null or from malloc) is resized to
// exactly length bytes and the bytes copied in. When the block cannot be resized the
// host keeps its pointer and size as they were, so nothing of its is lost.
inline int32_t plugin_store_image(unsigned char **buffer, size_t *size, const void *bytes,
                                  size_t length)
{
    if (!buffer || !size || !bytes || length == 0) {
        return -1;
    }
    void *block = realloc(*buffer, length);
    if (!block) {
        return -1;
    }
    memcpy(block, bytes, length);
    *buffer = static_cast<unsigned char *>(block);
    *size = length;
    return 0;
}
