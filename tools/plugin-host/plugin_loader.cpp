/*
 * Finds a plug-in's shared library, registers it with a plugin_info that the host allocates, and
 * takes both down again. load_plugin() turns the name into a path, opens the library, resolves the
 * register and unregister functions and then registers; when it fails, the handle is null, so
 * unload_plugin() does nothing. Between the two calls, commands look up further entry points
 * through the open handle. Messages that plug-ins send to the log callback go to standard error
 * and are counted in one process-wide counter.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

unsigned messages_logged = 0;

void log_to_stderr(void *plugin, int32_t level, const char *file, int32_t line, const char *format,
                   ...)
{
    ++messages_logged;
    const auto *info = static_cast<const plugin_info *>(plugin);
    // The name is still empty when a plug-in logs before it has filled in its plugin_info, so
    // "plugin" stands in for it.
    fprintf(stderr, "%s: %s:%d: ", info && info->plugin_name[0] ? info->plugin_name : "plugin",
            file ? file : "?", line);
    if (level != 0) {
        fprintf(stderr, "[level %d] ", level);
    }
    char message[4096];
    va_list args;
    va_start(args, format);
    // A message longer than 4095 characters is cut, not overrun, and strlen below relies on the
    // NUL that vsnprintf writes.
    vsnprintf(message, sizeof message, format ? format : "", args);
    va_end(args);
    size_t length = strlen(message);
    fputs(message, stderr);
    if (length == 0 || message[length - 1] != '\n') {
        fputc('\n', stderr);
    }
}

// A bare file name is looked up in the installed plug-in directory beside this
// program, never in the working directory.
std::string plugin_path(const std::string &name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    char self[PATH_MAX];
    // readlink adds no NUL, so one byte is kept back for it. With the program at /opt/bin/host,
    // the erase below leaves /opt/bin, and the plug-in directory is appended to that.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return name;
    }
    self[length] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    return dir + "/" SORBO_PLUGIN_DIR_FROM_BIN "/" + name;
}

} // namespace

void host_error(const char *format, ...)
{
    fputs("sorbo-plugin-host: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

unsigned plugin_messages_logged()
{
    return messages_logged;
}

const char *plugin_type_name(PLUGIN_TYPE type)
{
    // There is no default case, so a compiler that checks enum switches can point out a type added
    // later; values outside the enum reach "unknown".
    switch (type) {
    case PT_NONE:
        return "PT_NONE";
    case PT_METADATA:
        return "PT_METADATA";
    case PT_AUDIO_DECODER:
        return "PT_AUDIO_DECODER";
    case PT_AUDIO_ENCODER:
        return "PT_AUDIO_ENCODER";
    case PT_TRANSCODER:
        return "PT_TRANSCODER";
    case PT_THREADED_TRANSCODER:
        return "PT_THREADED_TRANSCODER";
    case PT_DATABASE_CONNECTION:
        return "PT_DATABASE_CONNECTION";
    }
    return "unknown";
}

void *plugin_entry_point(const loaded_plugin &plugin, const char *name)
{
    dlerror();
    void *symbol = dlsym(plugin.handle, name);
    if (!symbol) {
        host_error("%s: missing entry point %s", plugin.path.c_str(), name);
    }
    return symbol;
}

bool load_plugin(const std::string &name, loaded_plugin &plugin)
{
    plugin.path = plugin_path(name);
    struct stat st;
    // Asking stat first gives the plain system reason for a missing file, before dlopen is tried.
    if (stat(plugin.path.c_str(), &st) != 0) {
        host_error("cannot load plug-in %s: %s", plugin.path.c_str(), strerror(errno));
        return false;
    }
    // Unregistration ends a plug-in's use; its code stays mapped, because the libraries
    // behind some plug-ins (ImageMagick with its OpenMP threads, FFmpeg) keep
    // process-wide state that unloading them from a running process would cut loose.
    plugin.handle = dlopen(plugin.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!plugin.handle) {
        host_error("cannot load plug-in %s: %s", plugin.path.c_str(), dlerror());
        return false;
    }
    decltype(&register_sorbo_plugin) reg;
    decltype(&unregister_sorbo_plugin) unreg;
    // Both functions are resolved before either is called, so a plug-in that could not be
    // unregistered is never registered.
    if (!resolve_entry_point(plugin, "register_sorbo_plugin", reg) ||
        !resolve_entry_point(plugin, "unregister_sorbo_plugin", unreg)) {
        dlclose(plugin.handle);
        plugin.handle = nullptr;
        return false;
    }
    plugin.info = static_cast<plugin_info *>(calloc(1, sizeof(plugin_info)));
    if (!plugin.info) {
        host_error("out of memory");
        dlclose(plugin.handle);
        plugin.handle = nullptr;
        return false;
    }
    // The callback is set before registration so that the plug-in can already log from there.
    // calloc has left every other member zero.
    plugin.info->cb.log = log_to_stderr;
    reg(plugin.info);
    return true;
}

void unload_plugin(loaded_plugin &plugin)
{
    if (!plugin.handle) {
        return;
    }
    // Unregistering comes first, while the library is open and plugin_info still exists; both are
    // given up only afterwards. Clearing the pointers makes a second call harmless.
    if (auto unreg = reinterpret_cast<decltype(&unregister_sorbo_plugin)>(
            dlsym(plugin.handle, "unregister_sorbo_plugin"))) {
        unreg(plugin.info);
    }
    dlclose(plugin.handle);
    free(plugin.info);
    plugin.handle = nullptr;
    plugin.info = nullptr;
}

bool require_plugin_type(const loaded_plugin &plugin, PLUGIN_TYPE type)
{
    if (plugin.info->plugin_type == type) {
        return true;
    }
    host_error("%s is a %s plug-in; this command needs %s", plugin.path.c_str(),
               plugin_type_name(plugin.info->plugin_type), plugin_type_name(type));
    return false;
}
