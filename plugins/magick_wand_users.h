// Shared start and stop of MagickWand for the plug-ins that use it.
//
// The library is one per process: MagickWandGenesis starts it once, and one call of
// MagickWandTerminus shuts it down for every user in the process (a wand made before
// the shut-down aborts the process when it is destroyed after it). So each plug-in
// counts itself as a user in the library's own registry, which every plug-in in the
// process sees, and only the last one to leave shuts the library down.
#pragma once

#include <wand/MagickWand.h>

#include <cstdio>
#include <cstdlib>

inline constexpr const char magick_users_key[] = "sorbo-plugins:magick-wand-users";

inline long magick_users_count()
{
    ExceptionInfo *exception = AcquireExceptionInfo();
    auto *value =
        static_cast<char *>(GetImageRegistry(StringRegistryType, magick_users_key, exception));
    DestroyExceptionInfo(exception);
    const long users = value ? strtol(value, nullptr, 10) : 0;
    if (value) {
        DestroyString(value);
    }
    return users;
}

inline void magick_users_store(long users)
{
    char text[24];
    snprintf(text, sizeof text, "%ld", users);
    ExceptionInfo *exception = AcquireExceptionInfo();
    SetImageRegistry(StringRegistryType, magick_users_key, text, exception);
    DestroyExceptionInfo(exception);
}

// At registration.
inline void magick_wand_join()
{
    const bool started_by_others = IsMagickWandInstantiated() != MagickFalse;
    MagickWandGenesis();
    long users = magick_users_count();
    if (users == 0 && started_by_others) {
        users = 1; // whoever started it without counting stops it too
    }
    magick_users_store(users + 1);
}

// At unregistration, after the plug-in has destroyed its wands.
inline void magick_wand_leave()
{
    const long users = magick_users_count();
    if (users > 1) {
        magick_users_store(users - 1);
    } else {
        MagickWandTerminus();
    }
}
