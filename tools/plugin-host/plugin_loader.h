// Loading a media-server plug-in the way the server does: dlopen by path,
// entry points resolved by name, a plugin_info owned here with a log callback.
#pragma once

#include "sorbo_plugin.h"

#include <string>

struct loaded_plugin {
    std::string path;
    void *handle = nullptr;
    plugin_info *info = nullptr; // owned by the host, registered
};

// Prints the error and returns false when the plug-in cannot be loaded or registered.
bool load_plugin(const std::string &name, loaded_plugin &plugin);

// Calls unregister_sorbo_plugin, unloads the library and frees plugin_info.
void unload_plugin(loaded_plugin &plugin);

// Resolves one entry point by name; prints the error and returns null when missing.
void *plugin_entry_point(const loaded_plugin &plugin, const char *name);

template <class F> bool resolve_entry_point(const loaded_plugin &plugin, const char *name, F &fn)
{
    fn = reinterpret_cast<F>(plugin_entry_point(plugin, name));
    return fn != nullptr;
}
#define RESOLVE(plugin, entry, member) resolve_entry_point(plugin, #entry, member)

// Refuses a plug-in of another type than the command needs.
bool require_plugin_type(const loaded_plugin &plugin, PLUGIN_TYPE type);

const char *plugin_type_name(PLUGIN_TYPE type);

// How many messages the plug-ins have logged so far: a decoder reports its
// errors only through the log.
unsigned plugin_messages_logged();

// Prefixes the program's name; for the host's own errors.
void host_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
