// The D-Bus server: replies, the dispatch of each call to the device
// methods, the scripting interface or an addon, and the connections.
#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "hald_sim.h"

namespace hald_sim
{

DBusHandlerResult send_and_release(DBusConnection *conn, DBusMessage *reply)
{
    if (reply == nullptr) {
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    dbus_connection_send(conn, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult reply_error(DBusConnection *conn, DBusMessage *msg, const char *name,
                              const std::string &text)
{
    if (dbus_message_get_no_reply(msg)) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return send_and_release(conn, dbus_message_new_error(msg, name, text.c_str()));
}

// Replies InvalidArgs with the text of an argument-reading error, which is freed.
DBusHandlerResult reply_invalid_args(DBusConnection *conn, DBusMessage *msg, DBusError *error)
{
    std::string text = error->message;
    dbus_error_free(error);
    return reply_error(conn, msg, ERR_INVALID_ARGS, text);
}

// Replies with one basic argument, or none when type is DBUS_TYPE_INVALID.
DBusHandlerResult reply_value(DBusConnection *conn, DBusMessage *msg, int type, const void *arg)
{
    if (dbus_message_get_no_reply(msg)) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusMessage *reply = dbus_message_new_method_return(msg);
    if (reply != nullptr && type != DBUS_TYPE_INVALID &&
        !dbus_message_append_args(reply, type, arg, DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        reply = nullptr;
    }
    return send_and_release(conn, reply);
}

namespace
{

DBusHandlerResult reply_strings(DBusConnection *conn, DBusMessage *msg,
                                const std::vector<std::string> &strings)
{
    std::vector<const char *> items;
    for (const auto &text : strings) {
        items.push_back(text.c_str());
    }
    const char **data = items.data();
    DBusMessage *reply = dbus_message_new_method_return(msg);
    if (reply == nullptr ||
        !dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &data,
                                  static_cast<int>(items.size()), DBUS_TYPE_INVALID)) {
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    return send_and_release(conn, reply);
}

// org.freedesktop.Hal.Sim, on any path: what tests use to script the daemon.
DBusHandlerResult sim_method(DBusConnection *conn, DBusMessage *msg, const char *member)
{
    if (strcmp(member, "GetJournal") == 0) {
        return reply_strings(conn, msg, sim.journal);
    }
    if (strcmp(member, "ListDevices") == 0) {
        std::vector<std::string> udis;
        for (const auto &[udi, dev] : sim.devices) {
            udis.push_back(udi);
        }
        return reply_strings(conn, msg, udis);
    }
    if (strcmp(member, "SendToAddon") == 0) {
        return send_to_addon(conn, msg);
    }
    if (strcmp(member, "ClearJournal") == 0) {
        sim.journal.clear();
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    if (strcmp(member, "FailMethod") == 0) {
        DBusError error;
        dbus_error_init(&error);
        const char *method, *name;
        if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &name,
                                   DBUS_TYPE_INVALID)) {
            return reply_invalid_args(conn, msg, &error);
        }
        if (*name == '\0') {
            sim.failures.erase(method);
        } else if (dbus_validate_error_name(name, nullptr)) {
            sim.failures[method] = name;
        } else {
            return reply_error(conn, msg, ERR_INVALID_ARGS, "Not an error name");
        }
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                       std::string("No method ") + member + " in " + SIM_IFACE);
}

// A connection that went away takes its claims and its addon role with it.
void drop_connection(DBusConnection *conn)
{
    answer_orphaned_forwards(conn);
    for (auto &[udi, dev] : sim.devices) {
        for (auto it = dev.claims.begin(); it != dev.claims.end();) {
            it = it->second.owner == conn ? dev.claims.erase(it) : std::next(it);
        }
        if (dev.addon == conn) {
            dev.addon = nullptr;
        }
    }
    for (auto it = sim.connections.begin(); it != sim.connections.end(); ++it) {
        if (*it == conn) {
            sim.connections.erase(it);
            dbus_connection_unref(conn);
            break;
        }
    }
}

// The device a connection serves as its addon, or "-".
std::string served_by(DBusConnection *conn)
{
    for (const auto &[udi, dev] : sim.devices) {
        if (dev.addon == conn) {
            return udi;
        }
        for (const auto &[name, c] : dev.claims) {
            if (c.owner == conn) {
                return udi;
            }
        }
    }
    return "-";
}

// Every message of every connection: as a peer server there is no bus to
// route them, so calls are dispatched here by interface.
DBusHandlerResult on_message(DBusConnection *conn, DBusMessage *msg, void *)
{
    if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        drop_connection(conn);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Replies to our own calls are taken by their pending calls before they
    // get here: this one answers a call a second time, or one that wanted
    // no answer.
    int type = dbus_message_get_type(msg);
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
        const char *name = dbus_message_get_error_name(msg);
        record("stray " + served_by(conn) + " " +
               (type == DBUS_MESSAGE_TYPE_ERROR ? std::string("error ") + (name ? name : "")
                                                : std::string("return")));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char *path = dbus_message_get_path(msg);
    const char *iface = dbus_message_get_interface(msg);
    const char *member = dbus_message_get_member(msg);
    if (path == nullptr || member == nullptr) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // Clients that think they talk to a bus (gdbus) say Hello first.
    if (iface != nullptr && strcmp(iface, DBUS_INTERFACE_DBUS) == 0) {
        if (strcmp(member, "Hello") == 0) {
            std::string name = ":1." + std::to_string(sim.next_unique++);
            const char *n = name.c_str();
            return reply_value(conn, msg, DBUS_TYPE_STRING, &n);
        }
        return reply_error(conn, msg, ERR_UNKNOWN_METHOD, "Not a message bus");
    }
    if (iface != nullptr && strcmp(iface, DBUS_INTERFACE_INTROSPECTABLE) == 0 &&
        strcmp(member, "Introspect") == 0) {
        std::string xml = introspection(sim.devices[path]);
        const char *x = xml.c_str();
        return reply_value(conn, msg, DBUS_TYPE_STRING, &x);
    }
    if (iface == nullptr || strcmp(iface, DEVICE_IFACE) == 0) {
        return device_method(conn, msg, path, member);
    }
    if (strcmp(iface, SIM_IFACE) == 0) {
        return sim_method(conn, msg, member);
    }

    auto dev = sim.devices.find(path);
    if (dev != sim.devices.end()) {
        auto c = dev->second.claims.find(iface);
        if (c != dev->second.claims.end() && c->second.owner != conn) {
            return forward_call(conn, msg, c->second.owner);
        }
    }
    return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                       std::string("No interface ") + iface + " on " + path);
}

void on_new_connection(DBusServer *, DBusConnection *conn, void *)
{
    if (!dbus_connection_add_filter(conn, on_message, nullptr, nullptr)) {
        return;
    }
    dbus_connection_ref(conn);
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    dbus_connection_setup_with_g_main(conn, nullptr);
    sim.connections.push_back(conn);
}

} // namespace

// Listens on the address and serves every connection from the main loop;
// gives the server's address (free it with dbus_free), or null with the
// error printed.
char *start_server(const char *listen)
{
    DBusError error;
    dbus_error_init(&error);
    sim.server = dbus_server_listen(listen, &error);
    if (sim.server == nullptr) {
        fprintf(stderr, "hald-sim: cannot listen on %s: %s\n", listen, error.message);
        dbus_error_free(&error);
        return nullptr;
    }
    // The addon may die mid-call; writing to its socket must not kill us.
    signal(SIGPIPE, SIG_IGN);
    sim.loop = g_main_loop_new(nullptr, FALSE);
    dbus_server_set_new_connection_function(sim.server, on_new_connection, nullptr, nullptr);
    dbus_server_setup_with_g_main(sim.server, nullptr);
    return dbus_server_get_address(sim.server);
}

void stop_server()
{
    for (DBusConnection *conn : sim.connections) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    sim.connections.clear();
    dbus_server_disconnect(sim.server);
    dbus_server_unref(sim.server);
    g_main_loop_unref(sim.loop);
}

} // namespace hald_sim
