// Still-image metadata through simage: kind and picture size, found by decoding.
#include "image_header.h"
#include "plugin_support.h"

#include <simage.h>

#include <cstdlib>
#include <cstring>

namespace
{

// simage has no limits of its own and decodes whatever size a header claims. These are
// the defaults of Debian's ImageMagick policy (/etc/ImageMagick-6/policy.xml), fixed
// here; the MagickWand plug-ins read the policy itself, so the two refuse the same
// pictures while that policy keeps its defaults.
constexpr picture_limits simage_limits = {16000, 16000, 128000000};

void release_name(plugin_info *plugin)
{
    free(plugin->user_data);
    plugin->user_data = nullptr;
}

} // namespace

extern "C" {

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "simage", PT_METADATA);
}

// A host that unloads with a file still open does not leak its name.
void unregister_sorbo_plugin(plugin_info *plugin)
{
    release_name(plugin);
}

// Only asks whether a loader claims the file; decoding waits for the read.
int32_t sorbo_metadata_file_open(plugin_info *plugin, const char *fileName)
{
    release_name(plugin); // a host that forgot to close: do not leak the old name
    if (!fileName || simage_check_supported(fileName) != 1) {
        return -1;
    }
    plugin->user_data = strdup(fileName);
    return plugin->user_data ? 0 : -1;
}

int32_t sorbo_metadata_read(plugin_info *plugin, metadata_t *metadata)
{
    const auto *fileName = static_cast<const char *>(plugin->user_data);
    if (!metadata) {
        return -1;
    }
    metadata->type = MD_IMAGE;
    if (!fileName) {
        return -1;
    }
    // The header first: it must give a size within the limits, and the file must be
    // whole where simage's loaders would otherwise spin or read past its end.
    picture_size claimed;
    if (!read_image_header(fileName, claimed) ||
        !picture_within(simage_limits, claimed.width, claimed.height)) {
        return -1;
    }
    int width = 0, height = 0, components = 0;
    unsigned char *pixels = simage_read_image(fileName, &width, &height, &components);
    if (!pixels) {
        return -1;
    }
    simage_free_image(pixels);
    metadata->width = static_cast<uint32_t>(width);
    metadata->height = static_cast<uint32_t>(height);
    return 0;
}

void sorbo_metadata_file_close(plugin_info *plugin)
{
    release_name(plugin);
}
}
