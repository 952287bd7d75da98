// The simage image metadata plug-in opening and reading a file of any bytes: the header
// check that stands before simage's loaders, then the loaders themselves.
#include "registered_plugin.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

std::string scratch_dir;

void remove_scratch()
{
    unlink((scratch_dir + "/image.tga").c_str());
    rmdir(scratch_dir.c_str());
}

// One file in a private directory, named .tga: simage knows TGA by its name alone and
// the other formats by their bytes, so every loader can be reached.
const std::string &image_path()
{
    static const std::string path = [] {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-simage-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            abort();
        }
        scratch_dir = pattern;
        atexit(remove_scratch);
        return scratch_dir + "/image.tga";
    }();
    return path;
}

} // namespace

// libgif, and simage's PNG loader, do not free what they hold when they give up on a
// damaged file (simage 1.8); the plug-in never sees those blocks. Nothing wider: the
// pixels simage hands to the plug-in must still be freed by it.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libgif.so\nleak:simage_png_load\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(image_path().c_str(), "wb");
    if (!file) {
        return 0;
    }
    const bool written = fwrite(data, 1, size, file) == size;
    if (fclose(file) != 0 || !written) {
        return 0;
    }
    plugin_info *info = registered_plugin();
    if (sorbo_metadata_file_open(info, image_path().c_str()) == 0) {
        metadata_t metadata;
        memset(&metadata, 0, sizeof metadata);
        const int32_t read = sorbo_metadata_read(info, &metadata);
        if (metadata.type != MD_IMAGE) {
            abort(); // the kind is written whether or not the read succeeds
        }
        // A picture read is one within the limits: 16000 on a side, 128 million pixels.
        if (read == 0 &&
            (metadata.width == 0 || metadata.height == 0 || metadata.width > 16000 ||
             metadata.height > 16000 || uint64_t{metadata.width} * metadata.height > 128000000)) {
            abort();
        }
        sorbo_metadata_file_close(info);
    }
    if (info->user_data) {
        abort(); // nothing is held after a close or a refused open
    }
    return 0;
}
