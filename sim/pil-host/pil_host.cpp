/*
 * Plays the host side of the plug-in interface: it opens a module, calls its entry point with a
 * table of function pointers and records what the plug-in calls through that table. The callbacks
 * receive no host pointer, so they reach their host through one global, which init and
 * close_interface set and unload clears. The expected order is load, init, close_interface,
 * release, unload. What a plug-in registers during init is kept in the host, and the later steps
 * call back through it.
 */
#include "pil_host.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace pil_host
{

namespace
{

// The host that callbacks write to. It must be set whenever module code may call a service, since
// record dereferences it unchecked; release relies on init having set it.
host *active;

// The returned reference points into the calls vector, so it holds only until the next record. A
// callback must finish filling its entry before anything else is recorded.
call &record(int slot, const char *name)
{
    call c;
    c.slot = slot;
    c.name = name;
    active->calls.push_back(std::move(c));
    return active->calls.back();
}

int add_plugin(void *plugin, const plugin_ops *ops)
{
    call &c = record(slot_add_plugin, "add_plugin");
    c.plugin = plugin;
    c.ops = ops;
    active->ops = ops;
    return 0;
}

int add_interface(void *plugin, const char *type, const char *name, void *functions,
                  interface_close_fn close, void **handle_slot, void **services_slot,
                  void *user_data)
{
    call &c = record(slot_add_interface, "add_interface");
    c.plugin = plugin;
    c.type = type ? type : "(null)";
    c.interface_name = name ? name : "(null)";
    c.functions = functions;
    c.close = close;
    c.handle_slot = handle_slot;
    c.services_slot = services_slot;
    c.user_data = user_data;
    // The configured answer does not affect the registration: the close callback is kept and both
    // slots are filled even when a failure code is returned.
    c.result = active->add_interface_result;
    active->close = close;
    active->interface_user_data = user_data;
    if (handle_slot) {
        *handle_slot = &active->interface_token;
    }
    if (services_slot) {
        *services_slot = &active->interface_services_token;
    }
    return c.result;
}

void log_message(int level, const char *format, ...)
{
    call &c = record(slot_log_message, "log_message");
    c.level = level;
    c.format = format ? format : "(null)";
    // Without a format there is nothing to expand, so the entry keeps "(null)" as its format and
    // an empty text.
    if (!format) {
        return;
    }
    va_list args;
    va_start(args, format);
    char text[1024];
    // Longer messages are cut to 1023 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    c.text = text;
}

// The plug-in passes no slot number, so each unoffered slot gets its own instance with the number
// built in.
template <int Slot> void unused_slot()
{
    record(Slot, "unused");
}

// Position decides the slot: index 0 is slot 1, so add_interface at index 2 is slot 3. The order
// must match the slot constants.
void *const services[service_slots] = {
    reinterpret_cast<void *>(&add_plugin),     reinterpret_cast<void *>(&unused_slot<2>),
    reinterpret_cast<void *>(&add_interface),  reinterpret_cast<void *>(&unused_slot<4>),
    reinterpret_cast<void *>(&unused_slot<5>), reinterpret_cast<void *>(&log_message),
    reinterpret_cast<void *>(&unused_slot<7>), reinterpret_cast<void *>(&unused_slot<8>),
};

// lt_dlerror returns null when no error is pending, which a std::string cannot be built from.
std::string ltdl_error()
{
    const char *e = lt_dlerror();
    return e ? e : "unknown libltdl error";
}

} // namespace

// On failure the libltdl message is fetched before unload, whose own libltdl calls could replace
// it. Once lt_dlinit has succeeded, each failure path undoes it through unload.
bool load(host &h, const std::string &dir, const std::string &name, std::string *error)
{
    if (lt_dlinit() != 0) {
        *error = "lt_dlinit: " + ltdl_error();
        return false;
    }
    h.ltdl_ready = true;
    if (lt_dlsetsearchpath(dir.c_str()) != 0) {
        *error = "lt_dlsetsearchpath: " + ltdl_error();
        unload(h);
        return false;
    }
    h.module = lt_dlopenext(name.c_str());
    if (!h.module) {
        *error = "cannot load module " + name + " from " + dir + ": " + ltdl_error();
        unload(h);
        return false;
    }
    std::string symbol = name + "_pil_plugin_init";
    h.init = reinterpret_cast<init_fn>(lt_dlsym(h.module, symbol.c_str()));
    if (!h.init) {
        *error = "module " + name + " has no " + symbol + ": " + ltdl_error();
        unload(h);
        return false;
    }
    return true;
}

int init(host &h, void *user_ptr)
{
    // Set first, because the plug-in registers itself from inside its entry point.
    active = &h;
    return h.init(&h.plugin_token, services, user_ptr);
}

int close_interface(host &h)
{
    if (!h.close) {
        return -1;
    }
    active = &h;
    return h.close(&h.interface_token, h.interface_user_data);
}

void release(host &h)
{
    if (h.ops && h.ops->release) {
        h.ops->release(&h.plugin_token);
    }
}

// Drops the pointers into the module before closing it, and closes it before shutting libltdl
// down. Each step clears its own mark, so a second call does nothing more.
void unload(host &h)
{
    h.ops = nullptr;
    h.close = nullptr;
    h.init = nullptr;
    if (h.module) {
        lt_dlclose(h.module);
        h.module = nullptr;
    }
    if (h.ltdl_ready) {
        lt_dlexit();
        h.ltdl_ready = false;
    }
    if (active == &h) {
        active = nullptr;
    }
}

int unused_calls(const host &h)
{
    int n = 0;
    for (const call &c : h.calls) {
        // The comparison adds 1 for a match and 0 otherwise.
        n += c.name == "unused";
    }
    return n;
}

// The text is chosen by the recorded name, with unoffered slots as the fallback. Output beyond
// 2047 characters is cut.
std::string describe(const call &c)
{
    char text[2048];
    if (c.name == "log_message") {
        std::snprintf(text, sizeof text, "slot %d log_message(level %d, \"%s\") -> %s", c.slot,
                      c.level, c.format.c_str(), c.text.c_str());
    } else if (c.name == "add_plugin") {
        std::snprintf(text, sizeof text, "slot %d add_plugin(plugin %p, ops %p)", c.slot, c.plugin,
                      static_cast<const void *>(c.ops));
    } else if (c.name == "add_interface") {
        std::snprintf(text, sizeof text,
                      "slot %d add_interface(plugin %p, type \"%s\", name \"%s\", functions %p, "
                      "close %p, handle slot %p, services slot %p, user data %p) -> %d",
                      c.slot, c.plugin, c.type.c_str(), c.interface_name.c_str(), c.functions,
                      reinterpret_cast<void *>(c.close), static_cast<void *>(c.handle_slot),
                      static_cast<void *>(c.services_slot), c.user_data, c.result);
    } else {
        std::snprintf(text, sizeof text, "slot %d called, but this host does not offer it", c.slot);
    }
    return text;
}

} // namespace pil_host
