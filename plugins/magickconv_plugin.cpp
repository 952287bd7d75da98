// Image scaling in memory through MagickWand: the image comes back in its own format,
// fitted within the requested width and height with its aspect ratio kept.
#include "magick_first_image.h"
#include "magick_wand_users.h"
#include "plugin_support.h"

#include <cstdio>

namespace
{

bool format_can_be_written(MagickWand *wand)
{
    char *format = MagickGetImageFormat(wand);
    if (!format) {
        return false;
    }
    ExceptionInfo *exception = AcquireExceptionInfo();
    const MagickInfo *info = GetMagickInfo(format, exception);
    DestroyExceptionInfo(exception);
    MagickRelinquishMemory(format);
    return info && GetImageEncoder(info);
}

// With the jpeg:size hint a JPEG is decoded already scaled, so the library's limits see
// the scaled size: a few hundred bytes claiming 65500x65500 would pass. A ping reads the
// frame header alone and gives the size the file claims. Pings are kept to JPEG: pinging
// a format whose reader reads another image itself (PCL) deadlocks the library.
bool jpeg_claim_fits(const unsigned char *bytes, size_t size)
{
    if (size < 3 || bytes[0] != 0xff || bytes[1] != 0xd8 || bytes[2] != 0xff) {
        return true;
    }
    MagickWand *probe = NewMagickWand();
    MagickSetFilename(probe, magick_first_image);
    const bool fits =
        MagickPingImageBlob(probe, bytes, size) != MagickFalse && magick_first_image_fits(probe);
    DestroyMagickWand(probe);
    return fits;
}

} // namespace

extern "C" {

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "magickWand", PT_TRANSCODER);
    magick_wand_join();
}

void unregister_sorbo_plugin(plugin_info *)
{
    magick_wand_leave();
}

int32_t sorbo_transcoder_transcode_image_mem(plugin_info *plugin, unsigned char **inBuffer,
                                             size_t inSize, unsigned char **outBuffer,
                                             size_t *outSize, int32_t width, int32_t height)
{
    // The geometry syntax would read "0x0" or a negative size as something else than
    // a size to fit within.
    if (width <= 0 || height <= 0 || !outBuffer || !outSize) {
        return -1;
    }

    // Only the first image is scaled (an animation's first frame), and only one within
    // the library's limits.
    const bool readable = inBuffer && *inBuffer && inSize > 0 && jpeg_claim_fits(*inBuffer, inSize);
    MagickWand *input = NewMagickWand();
    // A JPEG needs no more detail than twice the box: libjpeg may then decode it at a
    // reduced scale, which is most of the work saved. Other formats ignore the hint.
    char hint[32];
    snprintf(hint, sizeof hint, "%lldx%lld", 2LL * width, 2LL * height);
    MagickSetOption(input, "jpeg:size", hint);
    MagickSetFilename(input, magick_first_image);
    if (!readable || MagickReadImageBlob(input, *inBuffer, inSize) == MagickFalse ||
        !magick_first_image_fits(input)) {
        PLUGIN_LOG(plugin, "error reading image from buffer. size: %d", static_cast<int>(inSize));
        DestroyMagickWand(input);
        return -1;
    }

    char geometry[32];
    snprintf(geometry, sizeof geometry, "%dx%d", width, height);
    // No crop geometry at all: an empty text is parsed, fails, and leaves an error on the
    // image that makes the formats written through a scratch file (TIFF) give no bytes.
    MagickWand *scaled = MagickTransformImage(input, nullptr, geometry);
    DestroyMagickWand(input);
    if (!scaled) {
        return -1;
    }

    // Some formats can be read but not written (a font shown as a sample image);
    // asking the library for their bytes fails and loses its buffer.
    if (!format_can_be_written(scaled)) {
        DestroyMagickWand(scaled);
        return -1;
    }
    size_t length = 0;
    unsigned char *bytes = MagickGetImageBlob(scaled, &length);
    const int32_t result = bytes ? plugin_store_image(outBuffer, outSize, bytes, length) : -1;
    if (bytes) {
        MagickRelinquishMemory(bytes);
    }
    DestroyMagickWand(scaled);
    return result;
}

int32_t sorbo_transcoder_transcode_image_file(plugin_info *, const char *, const char *, int32_t,
                                              int32_t)
{
    return -1;
}
}
