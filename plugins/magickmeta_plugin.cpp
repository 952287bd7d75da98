// Still-image metadata through MagickWand: kind, picture size and the EXIF date.
#include "magick_first_image.h"
#include "magick_wand_users.h"
#include "plugin_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

MagickWand *wand_of(plugin_info *plugin)
{
    return static_cast<MagickWand *>(plugin->user_data);
}

void release_wand(plugin_info *plugin)
{
    if (MagickWand *wand = wand_of(plugin)) {
        DestroyMagickWand(wand);
    }
    plugin->user_data = nullptr;
}

// A name handed to MagickReadImage is a command line of its own: a name that is not an
// existing file is read as "format:other-file", "file[crop]" or a frame list, so it can
// open another file or a part of one. The file is opened here, as named, and the library
// only reads it. Its extension, when a plain word, still tells the formats without a
// signature (TGA) apart. Only the first image is read, and it must be within the
// library's limits; one of no pixels (a JPEG cut before its frame header) is no image.
bool read_named_file(MagickWand *wand, const char *fileName)
{
    FILE *file = fopen(fileName, "rb");
    if (!file) {
        return false;
    }
    const char *base = strrchr(fileName, '/');
    const char *dot = strrchr(base ? base + 1 : fileName, '.');
    std::string hint = "image";
    if (dot && dot[1] && strlen(dot + 1) <= 8 &&
        std::all_of(dot + 1, dot + strlen(dot), [](unsigned char c) { return isalnum(c); })) {
        hint += dot;
    }
    hint += magick_first_image;
    MagickSetFilename(wand, hint.c_str());
    const bool read =
        MagickReadImageFile(wand, file) != MagickFalse && magick_first_image_fits(wand);
    fclose(file);
    return read;
}

} // namespace

extern "C" {

// The date the image carries, exactly as it carries it: when it was taken, else when it
// was digitised. With neither, date keeps what it held.
SORBO_EXPORT void magick_set_date(MagickWand *wand, char *date, size_t size)
{
    char *value = MagickGetImageProperty(wand, "exif:DateTimeOriginal");
    if (!value) {
        value = MagickGetImageProperty(wand, "exif:DateTimeDigitized");
    }
    if (!value) {
        return;
    }
    plugin_copy_text(date, size, value);
    MagickRelinquishMemory(value);
}

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "magickWand", PT_METADATA);
    magick_wand_join();
}

void unregister_sorbo_plugin(plugin_info *plugin)
{
    release_wand(plugin); // a wand must not outlive the library
    magick_wand_leave();
}

int32_t sorbo_metadata_file_open(plugin_info *plugin, const char *fileName)
{
    release_wand(plugin); // a host that forgot to close: do not leak the old image
    if (!fileName) {
        return -1;
    }
    MagickWand *wand = NewMagickWand();
    plugin->user_data = wand;
    if (!read_named_file(wand, fileName)) {
        release_wand(plugin);
        return -1;
    }
    return 0;
}

int32_t sorbo_metadata_read(plugin_info *plugin, metadata_t *metadata)
{
    MagickWand *wand = wand_of(plugin);
    if (!wand || !metadata) {
        return 0;
    }
    metadata->type = MD_IMAGE;
    metadata->width = static_cast<uint32_t>(MagickGetImageWidth(wand));
    metadata->height = static_cast<uint32_t>(MagickGetImageHeight(wand));
    magick_set_date(wand, metadata->date, sizeof metadata->date);
    return 0;
}

void sorbo_metadata_file_close(plugin_info *plugin)
{
    release_wand(plugin);
}
}
