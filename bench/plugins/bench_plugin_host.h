// The benchmark process as the media server: a plug-in loaded by path, registered
// with a quiet log callback, its entry points resolved by name.
#pragma once

#include "sorbo_plugin.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace bench
{

inline void ignore_plugin_log(void *, int32_t, const char *, int32_t, const char *, ...) {}

struct loaded_plugin {
    explicit loaded_plugin(const char *path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
            exit(1);
        }
        info.cb.log = ignore_plugin_log;
        entry<decltype(&register_sorbo_plugin)>("register_sorbo_plugin")(&info);
    }
    ~loaded_plugin()
    {
        entry<decltype(&unregister_sorbo_plugin)>("unregister_sorbo_plugin")(&info);
    }
    template <class F> F entry(const char *name)
    {
        void *symbol = dlsym(handle, name);
        if (!symbol) {
            fprintf(stderr, "missing entry point %s\n", name);
            exit(1);
        }
        return reinterpret_cast<F>(symbol);
    }
    void *handle = nullptr;
    plugin_info info{};
};

// What the plug-in prints to standard output goes to /dev/null meanwhile.
struct stdout_to_null {
    stdout_to_null()
    {
        fflush(stdout);
        saved = dup(1);
        FILE *null = fopen("/dev/null", "w");
        dup2(fileno(null), 1);
        fclose(null);
    }
    ~stdout_to_null()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    int saved;
};

} // namespace bench
