// Reading images for the MagickWand plug-ins: the first image of a file, and only one
// within ImageMagick's resource policy. The library checks its width and height limits
// only against the pixels it decodes, and lets a larger area spill to disk; the plug-ins
// refuse every picture beyond the policy.
#pragma once

#include "plugin_support.h"

#include <wand/MagickWand.h>

// Added to the name the library is given, so that it reads the first image of a file of
// several (an animation's first frame, a document's first page, an icon's first size):
// that is the picture a media server shows, and the others would be decoded for nothing.
inline constexpr const char magick_first_image[] = "[0]";

inline picture_limits magick_policy_limits()
{
    return {MagickGetResourceLimit(WidthResource), MagickGetResourceLimit(HeightResource),
            MagickGetResourceLimit(AreaResource)};
}

// Whether the wand's first image has pixels and a size within the policy. After a read
// the wand points at its last image, so it is moved back to the first.
inline bool magick_first_image_fits(MagickWand *wand)
{
    if (MagickGetNumberImages(wand) == 0) {
        return false;
    }
    MagickResetIterator(wand);
    return picture_within(magick_policy_limits(), MagickGetImageWidth(wand),
                          MagickGetImageHeight(wand));
}
