// What an image file's header says of its picture, read without decoding it, for the
// formats simage decodes.
#pragma once

#include <cstdint>

struct picture_size {
    uint64_t width = 0;
    uint64_t height = 0;
};

// The picture size the header of fileName gives. False when the file is none of the
// formats simage decodes (PNG, JPEG, GIF, TIFF, SGI, PIC, TGA), has no size, or is cut
// where simage's loader would read past its end or spin for ever: a PNG whose chunks do
// not reach IEND inside the file, a run-length TGA whose packets end early, a GIF with a
// graphic control extension too short for its fields.
bool read_image_header(const char *fileName, picture_size &size);
