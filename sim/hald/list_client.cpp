// hald-sim --list: the properties of one or every device, in lshal's
// manner, and with --monitor every change after that.
#include <dbus/dbus.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hald_sim.h"

namespace hald_sim
{

namespace
{

// A value as lshal shows it.
std::string shown(const value &v)
{
    switch (v.type) {
    case 's':
        return "'" + v.s + "'  (string)";
    case 'i': {
        // Eight hex digits, "0x" and the terminator need 11 of the 16 bytes. The cast prints a
        // negative value in two's complement, so -1 becomes "-1  (0xffffffff)  (int)".
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(v.i));
        return std::to_string(v.i) + "  (" + hex + ")  (int)";
    }
    default:
        return std::string(v.i ? "true" : "false") + "  (bool)";
    }
}

// Sends a call without arguments and blocks up to five seconds for the answer. The destination is
// null because this is a direct connection to the server, with no bus to route by name. The caller
// must unref the reply that comes back.
DBusMessage *client_call(DBusConnection *conn, const char *path, const char *iface,
                         const char *member)
{
    DBusMessage *msg = dbus_message_new_method_call(nullptr, path, iface, member);
    if (msg == nullptr) {
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, 5000, &error);
    dbus_message_unref(msg);
    // A null reply covers an error reply as well as a timeout or a lost connection: libdbus turns
    // each of them into the text in error.
    if (reply == nullptr) {
        fprintf(stderr, "hald-sim: %s: %s\n", member, error.message);
        dbus_error_free(&error);
    }
    return reply;
}

// Replaces *out with the device's current properties. False means that the call failed, which
// leaves *out as it was, or that the reply did not parse, in which case *out holds what was read
// up to there.
bool fetch_properties(DBusConnection *conn, const std::string &udi,
                      std::map<std::string, value> *out)
{
    DBusMessage *reply = client_call(conn, udi.c_str(), DEVICE_IFACE, "GetAllProperties");
    if (reply == nullptr) {
        return false;
    }
    std::vector<std::pair<std::string, value>> properties;
    std::string bad_key;
    bool ok = read_properties(reply, &properties, &bad_key);
    dbus_message_unref(reply);
    out->clear();
    out->insert(properties.begin(), properties.end());
    return ok;
}

// Compares both payload fields whatever the type is, so the one a type doesn't use must keep its
// default. A change of type alone counts as a difference: int 1 is not the same as bool true.
bool same(const value &a, const value &b)
{
    return a.type == b.type && a.i == b.i && a.s == b.s;
}

} // namespace

// The daemon has no change signals: --monitor polls every half second and
// prints what differs from the last poll.
int list_devices(const char *address, const char *only_udi, bool monitor)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *conn = dbus_connection_open_private(address, &error);
    if (conn == nullptr) {
        fprintf(stderr, "hald-sim: cannot connect to %s: %s\n", address, error.message);
        dbus_error_free(&error);
        return 1;
    }
    std::vector<std::string> udis;
    // A device named by the caller is used as given, without asking the daemon for its list; if it
    // doesn't exist, the fetch below reports that.
    if (only_udi != nullptr) {
        udis.push_back(only_udi);
    } else if (DBusMessage *reply = client_call(conn, "/", SIM_IFACE, "ListDevices")) {
        char **items = nullptr;
        int n = 0;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &n,
                                  DBUS_TYPE_INVALID)) {
            for (int i = 0; i < n; i++) {
                udis.push_back(items[i]);
            }
            dbus_free_string_array(items);
        }
        dbus_message_unref(reply);
    }
    int status = 0;
    std::map<std::string, std::map<std::string, value>> seen;
    for (const auto &udi : udis) {
        // Indexing seen creates the entry that later serves as the baseline for --monitor. A
        // failed fetch skips this device but still lets the others print; the status of 1 then
        // keeps the monitor loop from starting.
        if (!fetch_properties(conn, udi, &seen[udi])) {
            status = 1;
            continue;
        }
        printf("udi = '%s'\n", udi.c_str());
        for (const auto &[key, v] : seen[udi]) {
            printf("  %s = %s\n", key.c_str(), shown(v).c_str());
        }
        printf("\n");
    }
    // Stdout is block-buffered when it is a pipe, so the listing is pushed out before the wait for
    // changes begins.
    fflush(stdout);
    // Ends at the first failed fetch, for instance when the daemon has gone, and the function then
    // returns 1. A value that changes and reverts between two polls goes unnoticed.
    while (monitor && status == 0) {
        usleep(500000);
        for (const auto &udi : udis) {
            std::map<std::string, value> now;
            if (!fetch_properties(conn, udi, &now)) {
                status = 1;
                break;
            }
            time_t t = time(nullptr);
            char stamp[16];
            strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&t));
            // A reference, so that the assignment after the two loops updates the baseline kept in
            // seen.
            auto &before = seen[udi];
            // This pass finds new and changed keys, the next one removed keys. From {a=1, b=2} to
            // {a=1, c=3}, it prints c and the next prints that b was removed.
            for (const auto &[key, v] : now) {
                auto old = before.find(key);
                if (old == before.end() || !same(old->second, v)) {
                    printf("%s: %s property %s = %s\n", stamp, udi.c_str(), key.c_str(),
                           shown(v).c_str());
                }
            }
            for (const auto &[key, v] : before) {
                if (now.find(key) == now.end()) {
                    printf("%s: %s property %s removed\n", stamp, udi.c_str(), key.c_str());
                }
            }
            before = now;
        }
        fflush(stdout);
    }
    // A private connection has to be closed explicitly before its last reference is dropped.
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return status;
}

} // namespace hald_sim
