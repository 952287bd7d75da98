// Internals of hald-sim shared by its sources: the devices and their
// properties, the calls forwarded to addons, the journal, the D-Bus server
// that ties them together, the addon's process and the --list client.
#ifndef SIM_HALD_HALD_SIM_H
#define SIM_HALD_HALD_SIM_H

#include <dbus/dbus.h>
#include <glib.h>
#include <stdio.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hald_sim
{

const char DEVICE_IFACE[] = "org.freedesktop.Hal.Device";
const char SIM_IFACE[] = "org.freedesktop.Hal.Sim";
const char ERR_NO_SUCH_PROPERTY[] = "org.freedesktop.Hal.NoSuchProperty";
const char ERR_TYPE_MISMATCH[] = "org.freedesktop.Hal.TypeMismatch";
const char ERR_INTERFACE_CLAIMED[] = "org.freedesktop.Hal.Device.InterfaceAlreadyClaimed";
const char ERR_INVALID_ARGS[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char ERR_UNKNOWN_METHOD[] = "org.freedesktop.DBus.Error.UnknownMethod";
const char ERR_NO_MEMORY[] = "org.freedesktop.DBus.Error.NoMemory";

struct value {
    char type; // 's', 'i' or 'b'
    std::string s;
    dbus_int32_t i = 0;
};

struct claim {
    DBusConnection *owner;
    std::string xml;
};

struct device {
    std::map<std::string, value> properties;
    std::set<std::string> capabilities;
    std::map<std::string, claim> claims; // by interface name
    bool ready = false;
    DBusConnection *addon = nullptr; // the connection that said it is ready
};

// A call of a claimed interface, sent on to the addon that claimed it.
struct forward {
    DBusConnection *caller;
    DBusMessage *call;
    DBusConnection *owner;
    DBusPendingCall *pending;
};

struct sim_state {
    GMainLoop *loop = nullptr;
    DBusServer *server = nullptr;
    std::vector<DBusConnection *> connections;
    std::map<std::string, device> devices;
    std::vector<std::string> journal;
    FILE *journal_file = nullptr;
    std::map<std::string, std::string> failures; // method -> error name
    std::set<forward *> forwards;                // calls waiting for an addon
    unsigned next_unique = 1;
    GPid addon = 0;
    std::string addon_udi;
    bool exit_with_addon = false;
    unsigned term_grace = 5; // seconds between SIGTERM and SIGKILL for the addon
    bool stopping = false;
    int exit_status = 0;
};

// The one daemon this process is.
extern sim_state sim;

// properties.cpp: values in their D-Bus and command-line forms.
bool append_variant(DBusMessageIter *iter, const value &v);
bool read_properties(DBusMessage *msg, std::vector<std::pair<std::string, value>> *out,
                     std::string *bad_key);
bool parse_property(const std::string &text, std::string *key, value *v);

// devices.cpp: the methods of org.freedesktop.Hal.Device.
DBusHandlerResult device_method(DBusConnection *conn, DBusMessage *msg, const std::string &udi,
                                const char *member);
std::string introspection(const device &dev);

// forwarding.cpp: calls of claimed interfaces, and messages to an addon.
DBusHandlerResult forward_call(DBusConnection *caller, DBusMessage *msg, DBusConnection *owner);
void answer_orphaned_forwards(DBusConnection *owner);
DBusHandlerResult send_to_addon(DBusConnection *conn, DBusMessage *msg);

// journal.cpp
std::string quoted(const std::string &text);
std::string describe(const std::string &key, const value &v);
void record(const std::string &line);

// server.cpp: replies, the dispatch of calls, connections.
DBusHandlerResult send_and_release(DBusConnection *conn, DBusMessage *reply);
DBusHandlerResult reply_error(DBusConnection *conn, DBusMessage *msg, const char *name,
                              const std::string &text);
DBusHandlerResult reply_invalid_args(DBusConnection *conn, DBusMessage *msg, DBusError *error);
DBusHandlerResult reply_value(DBusConnection *conn, DBusMessage *msg, int type, const void *arg);
char *start_server(const char *listen);
void stop_server();

// addon.cpp: the addon's process.
std::string addon_program(const std::string &dir, const device &dev);
bool start_addon(const std::string &udi, char **argv, const char *address);
gboolean on_terminate(gpointer);

// list_client.cpp
int list_devices(const char *address, const char *only_udi, bool monitor);

} // namespace hald_sim

#endif
