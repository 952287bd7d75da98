// The transcoder's in-memory path: two bytes choose the box, the rest is the image.
#include "registered_plugin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Small boxes keep each run quick; 0 tries the refusal of an empty box.
    const int32_t width = data[0] % 65;
    const int32_t height = data[1] % 65;
    auto *image = static_cast<unsigned char *>(malloc(size - 2 ? size - 2 : 1));
    memcpy(image, data + 2, size - 2);
    unsigned char *out = nullptr;
    size_t out_size = 0;
    if (sorbo_transcoder_transcode_image_mem(registered_plugin(), &image, size - 2, &out, &out_size,
                                             width, height) == 0 &&
        (!out || out_size == 0)) {
        abort(); // success must deliver bytes
    }
    free(out);
    free(image);
    return 0;
}
