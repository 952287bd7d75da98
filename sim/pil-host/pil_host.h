#pragma once

// A stand-in for the plug-in interface library host: loads a plug-in module
// through libltdl, hands it a host-services table and records every call the
// plug-in makes into that table. One host is active at a time per process,
// since the callbacks carry no context of their own.
#include <ltdl.h>
#include <string>
#include <vector>

namespace pil_host
{

// Entries of the host-services table; slots count from 1.
inline constexpr int service_slots = 8;
inline constexpr int slot_add_plugin = 1;
inline constexpr int slot_add_interface = 3;
inline constexpr int slot_log_message = 6;

// The six entries a plug-in registers with add_plugin.
struct plugin_ops {
    const char *(*version_text)();
    int (*debug_level_get)();
    void (*debug_level_set)(int);
    const char *(*licence_name)();
    const char *(*licence_address)();
    void (*release)(void *);
};

using interface_close_fn = int (*)(void *interface, void *user_data);
using init_fn = int (*)(void *plugin, void *const *services, void *user_ptr);

struct call {
    int slot = 0;
    std::string name; // "add_plugin", "add_interface", "log_message" or "unused"
    void *plugin = nullptr;
    const plugin_ops *ops = nullptr;
    std::string type, interface_name;
    void *functions = nullptr;
    interface_close_fn close = nullptr;
    void **handle_slot = nullptr;
    void **services_slot = nullptr;
    void *user_data = nullptr;
    int level = 0;
    std::string format; // log_message's format, and its formatted text
    std::string text;
    int result = 0; // what the host answered
};

struct host {
    int add_interface_result = 0;
    std::vector<call> calls;
    lt_dlhandle module = nullptr;
    init_fn init = nullptr;
    // What the plug-in registered.
    const plugin_ops *ops = nullptr;
    interface_close_fn close = nullptr;
    void *interface_user_data = nullptr;
    // Tokens the host hands out: its plug-in handle and, through add_interface,
    // an interface handle and interface services.
    char plugin_token = 0;
    char interface_token = 0;
    char interface_services_token = 0;
    bool ltdl_ready = false;
};

// Loads module "name" from dir with lt_dlopenext and resolves
// "<name>_pil_plugin_init", which libltdl maps to the module-prefixed symbol.
bool load(host &h, const std::string &dir, const std::string &name, std::string *error);
// Calls the entry point with the host's plug-in handle and services table.
int init(host &h, void *user_ptr);
// Calls the close callback of the registered interface; -1 if none.
int close_interface(host &h);
// Calls the registered ops' release entry, if any.
void release(host &h);
// Unloads the module and shuts libltdl down again.
void unload(host &h);

// Calls the plug-in made into slots this host does not offer.
int unused_calls(const host &h);
std::string describe(const call &c);

} // namespace pil_host
