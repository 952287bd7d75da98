// Calls of an interface that an addon claimed, made by any other
// connection, go on to the addon; its reply or error comes back to the
// caller. Also the scripted messages to an addon that the daemon would not
// forward.
#include <dbus/dbus.h>
#include <string.h>

#include <string>
#include <vector>

#include "hald_sim.h"

namespace hald_sim
{

namespace
{

// Relays the addon's answer to the caller under the serial of its call.
void forward_done(DBusPendingCall *pending, void *data)
{
    forward *fw = static_cast<forward *>(data);
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    if (reply != nullptr) {
        DBusMessage *relay = dbus_message_copy(reply);
        if (relay != nullptr) {
            dbus_message_set_reply_serial(relay, dbus_message_get_serial(fw->call));
            dbus_message_set_destination(relay, dbus_message_get_sender(fw->call));
            dbus_message_set_sender(relay, nullptr);
            dbus_connection_send(fw->caller, relay, nullptr);
            dbus_message_unref(relay);
        }
        dbus_message_unref(reply);
    }
    dbus_pending_call_unref(pending);
}

void forward_free(void *data)
{
    forward *fw = static_cast<forward *>(data);
    sim.forwards.erase(fw);
    dbus_message_unref(fw->call);
    dbus_connection_unref(fw->caller);
    delete fw;
}

} // namespace

// The caller gets the addon's reply or error as if the daemon had answered.
DBusHandlerResult forward_call(DBusConnection *caller, DBusMessage *msg, DBusConnection *owner)
{
    DBusMessage *copy = dbus_message_copy(msg);
    if (copy == nullptr) {
        return reply_error(caller, msg, ERR_NO_MEMORY, "Out of memory");
    }
    if (dbus_message_get_no_reply(msg)) {
        dbus_connection_send(owner, copy, nullptr);
        dbus_message_unref(copy);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusPendingCall *pending = nullptr;
    if (!dbus_connection_send_with_reply(owner, copy, &pending, -1) || pending == nullptr) {
        dbus_message_unref(copy);
        return reply_error(caller, msg, "org.freedesktop.DBus.Error.Disconnected",
                           "The addon that claimed the interface is gone");
    }
    dbus_message_unref(copy);
    forward *fw = new forward{dbus_connection_ref(caller), dbus_message_ref(msg), owner, pending};
    sim.forwards.insert(fw);
    dbus_pending_call_set_notify(pending, forward_done, fw, forward_free);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Calls still waiting for this addon will not get an answer from it: each
// caller gets NoReply, and the pending call let go frees the forward.
void answer_orphaned_forwards(DBusConnection *owner)
{
    std::vector<forward *> orphans;
    for (forward *fw : sim.forwards) {
        if (fw->owner == owner) {
            orphans.push_back(fw);
        }
    }
    for (forward *fw : orphans) {
        DBusPendingCall *pending = fw->pending;
        reply_error(fw->caller, fw->call, "org.freedesktop.DBus.Error.NoReply",
                    "The addon ended without replying");
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
    }
}

// Sends the addon of a device a message the daemon would not forward: a
// signal, or a method call of an interface it did not claim (no reply is
// awaited).
DBusHandlerResult send_to_addon(DBusConnection *conn, DBusMessage *msg)
{
    DBusError error;
    dbus_error_init(&error);
    const char *udi, *kind, *iface, *member;
    if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &udi, DBUS_TYPE_STRING, &kind,
                               DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &member,
                               DBUS_TYPE_INVALID)) {
        return reply_invalid_args(conn, msg, &error);
    }
    if (!dbus_validate_path(udi, nullptr) || !dbus_validate_interface(iface, nullptr) ||
        !dbus_validate_member(member, nullptr)) {
        return reply_error(conn, msg, ERR_INVALID_ARGS, "Not a path, interface and member");
    }
    auto dev = sim.devices.find(udi);
    if (dev == sim.devices.end() || dev->second.addon == nullptr) {
        return reply_error(conn, msg, ERR_INVALID_ARGS, std::string("No addon for ") + udi);
    }
    DBusMessage *out = nullptr;
    if (strcmp(kind, "signal") == 0) {
        out = dbus_message_new_signal(udi, iface, member);
    } else if (strcmp(kind, "method") == 0) {
        out = dbus_message_new_method_call(nullptr, udi, iface, member);
        if (out != nullptr) {
            dbus_message_set_no_reply(out, TRUE);
        }
    } else {
        return reply_error(conn, msg, ERR_INVALID_ARGS, "The kind is signal or method");
    }
    if (out == nullptr) {
        return reply_error(conn, msg, ERR_NO_MEMORY, "Out of memory");
    }
    dbus_connection_send(dev->second.addon, out, nullptr);
    dbus_message_unref(out);
    return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
}

} // namespace hald_sim
