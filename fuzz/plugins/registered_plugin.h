// The plug-in a fuzz target drives, registered once for the whole run as a host would,
// with a log callback that drops the messages.
#pragma once

#include "sorbo_plugin.h"

#include <cstdlib>

inline void fuzz_ignore_log(void *, int32_t, const char *, int32_t, const char *, ...) {}

inline plugin_info *registered_plugin()
{
    static plugin_info *info = [] {
        auto *p = static_cast<plugin_info *>(calloc(1, sizeof(plugin_info)));
        p->cb.log = fuzz_ignore_log;
        register_sorbo_plugin(p);
        return p;
    }();
    return info;
}
