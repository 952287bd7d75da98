// Video thumbnails through libffmpegthumbnailer: a JPEG still of the file, delivered in
// the host's image buffer. Offers no metadata fields.
#include "local_media_input.h"
#include "plugin_support.h"

#include <libffmpegthumbnailer/imagetypes.h>
#include <libffmpegthumbnailer/videothumbnailer.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace
{

// What user_data holds from open to close.
struct thumb_file {
    char *file_name;
};

constexpr int default_thumbnail_size = 160;
constexpr int jpeg_quality = 8;

void release_file(plugin_info *plugin)
{
    if (auto *file = static_cast<thumb_file *>(plugin->user_data)) {
        free(file->file_name);
        free(file);
    }
    plugin->user_data = nullptr;
}

} // namespace

extern "C" {

// The thumbnail of fileName, width pixels on its longer side (160 when width is 0);
// height is not used, the aspect ratio is kept. mimeType is left alone: the bytes are
// always a JPEG image.
SORBO_EXPORT int32_t read_image(const char *fileName, char **, unsigned char **buffer, size_t *size,
                                int32_t width, int32_t)
{
    if (!fileName || width < 0) {
        return -1;
    }
    // The thumbnailer opens the file itself: when a seek fails (a clip of a second or
    // less) or a frame cannot be scaled, it closes its input and opens it again, which a
    // context handed to it cannot survive.
    //
    // Smart frame selection decodes a set of frames to pick the best; it gives up on a
    // file that has fewer (a clip under a second or so, a still, a song's cover art),
    // which then gets the single frame taken without it, at the same size and quality.
    std::vector<uint8_t> jpeg;
    for (const bool smart : {true, false}) {
        try {
            ffmpegthumbnailer::VideoThumbnailer thumbnailer(
                width == 0 ? default_thumbnail_size : width, false, true, jpeg_quality, smart);
            thumbnailer.generateThumbnail(local_media_url(fileName), Jpeg, jpeg);
        } catch (const std::exception &) {
            jpeg.clear();
        }
        if (!jpeg.empty()) {
            break;
        }
    }
    if (jpeg.empty()) {
        return -1;
    }
    return plugin_store_image(buffer, size, jpeg.data(), jpeg.size());
}

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "ffmpegthumbnailer", PT_METADATA);
}

// A host that unloads with a file still open does not leak it.
void unregister_sorbo_plugin(plugin_info *plugin)
{
    release_file(plugin);
}

int32_t sorbo_metadata_file_open(plugin_info *plugin, const char *fileName)
{
    release_file(plugin); // a host that forgot to close: do not leak the old name
    if (!fileName) {
        return -1;
    }
    auto *file = static_cast<thumb_file *>(malloc(sizeof(thumb_file)));
    char *copy = strdup(fileName);
    if (!file || !copy) {
        free(file);
        free(copy);
        return -1;
    }
    file->file_name = copy;
    plugin->user_data = file;
    return 0;
}

int32_t sorbo_metadata_read(plugin_info *, metadata_t *)
{
    return -1;
}

int32_t sorbo_metadata_read_image(plugin_info *plugin, char **mimeType, unsigned char **buffer,
                                  size_t *size, int32_t width, int32_t height)
{
    const auto *file = static_cast<const thumb_file *>(plugin->user_data);
    if (!file) {
        return -1;
    }
    return read_image(file->file_name, mimeType, buffer, size, width, height);
}

void sorbo_metadata_file_close(plugin_info *plugin)
{
    release_file(plugin);
}
}
