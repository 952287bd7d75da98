// A minimal plug-in for a libltdl-based plug-in interface library: it
// registers itself and one "test" interface, logging each step through the
// host, and calls nothing but the host's callback table.
#include <cstdint>

namespace
{

const char *const plugin_name = "test";
const char *const interface_type = "test";
const int log_level = 4;

// The host finds these functions by position, so their order is part of the interface and the
// initializer of ops must follow it.
struct plugin_ops {
    const char *(*version_text)();
    int (*debug_level_get)();
    void (*debug_level_set)(int);
    const char *(*licence_name)();
    const char *(*licence_address)();
    void (*release)(void *);
};

using interface_close_fn = int (*)(void *interface, void *user_data);

// The host's table of pointer-sized entries; only slots 1, 3 and 6 are used.
struct host_services {
    int (*add_plugin)(void *plugin, const plugin_ops *ops);
    // The unused slots hold their places in the table. Without them add_interface and log_message
    // would be read from the wrong offsets.
    void *slot2;
    int (*add_interface)(void *plugin, const char *type, const char *name, void *functions,
                         interface_close_fn close, void **interface_handle,
                         void **interface_services, void *user_data);
    void *slot4;
    void *slot5;
    void (*log_message)(int level, const char *format, ...);
};

// Null until the entry point stores the host's table; interface_close relies on it later.
const host_services *host;
void *plugin_handle;
int debug_level;
void *interface_handle;
void *interface_services;
// Both entries stay null: the interface offers no functions, but the host still gets a valid table
// address.
void *interface_functions[2];

const char *version_text()
{
    return "1.0";
}
int debug_level_get()
{
    return debug_level;
}
void debug_level_set(int level)
{
    debug_level = level;
}
const char *licence_name()
{
    return "lgpl";
}
const char *licence_address()
{
    return "https://www.gnu.org/licenses/lgpl.html";
}
void release(void *) {}

const plugin_ops ops = {
    version_text, debug_level_get, debug_level_set, licence_name, licence_address, release,
};

int interface_close(void *, void *)
{
    host->log_message(log_level, "In Ifclose (test plugin)");
    return 0;
}

} // namespace

// C linkage keeps the name unmangled and default visibility keeps it exported. libltdl builds such
// names from the module name, _LTX_ and the symbol asked for.
extern "C" __attribute__((visibility("default"))) int
test_LTX_test_pil_plugin_init(void *plugin, const host_services *services, void *user_ptr)
{
    plugin_handle = plugin;
    // Has to come before the first log_message call, which already goes through host.
    host = services;
    // The casts give the variadic call the unsigned long that %lx expects; a pointer of 0x1f is
    // logged as 1f.
    host->log_message(log_level, "Plugin %s: user_ptr = %lx", plugin_name,
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(user_ptr)));
    host->log_message(log_level, "Registering ourselves as a plugin");
    host->add_plugin(plugin_handle, &ops);
    host->log_message(log_level, "Registering our interfaces");
    // The handle and services addresses point at globals, so they stay valid after this function
    // returns. The host's result is passed on unchanged as the result of the entry point.
    int result =
        host->add_interface(plugin_handle, interface_type, plugin_name, interface_functions,
                            interface_close, &interface_handle, &interface_services, nullptr);
    host->log_message(log_level, "test init function: returning %d", result);
    return result;
}
