// The MagickWand image metadata plug-in opening and reading a file of any bytes.
#include "registered_plugin.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The bytes as a file with a plain path, in memory.
    const int fd = memfd_create("fuzz-image", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    plugin_info *info = registered_plugin();
    if (sorbo_metadata_file_open(info, path) == 0) {
        metadata_t metadata;
        memset(&metadata, 0, sizeof metadata);
        if (sorbo_metadata_read(info, &metadata) != 0 || metadata.type != MD_IMAGE ||
            strnlen(metadata.date, sizeof metadata.date) == sizeof metadata.date) {
            abort(); // reading an opened image always succeeds and terminates the date
        }
        sorbo_metadata_file_close(info);
    }
    if (info->user_data) {
        abort(); // nothing is held after a close or a refused open
    }
    close(fd);
    return 0;
}
