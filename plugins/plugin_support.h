// Helpers shared by the plug-ins; all hidden, none is an entry point.
#pragma once

#include "sorbo_plugin.h"

#include <cstdlib>
#include <cstring>

// Logs through the host at level 0 with this source file's name and line.
#define PLUGIN_LOG(plugin, ...)                                                                    \
    do {                                                                                           \
        if ((plugin)->cb.log)                                                                      \
            (plugin)->cb.log((plugin), 0, __FILE_NAME__, __LINE__, __VA_ARGS__);                   \
    } while (0)

// Copies at most size - 1 bytes and always terminates, so a long value is cut.
inline void plugin_copy_text(char *destination, size_t size, const char *text)
{
    if (size == 0)
        return;
    size_t length = strnlen(text, size - 1);
    memcpy(destination, text, length);
    destination[length] = '\0';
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
    if (!buffer || !size || !bytes || length == 0)
        return -1;
    void *block = realloc(*buffer, length);
    if (!block)
        return -1;
    memcpy(block, bytes, length);
    *buffer = static_cast<unsigned char *>(block);
    *size = length;
    return 0;
}
