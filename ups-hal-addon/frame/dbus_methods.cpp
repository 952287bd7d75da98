/*
 * Serves method calls on the UPS interface. The filter sees each message dispatched on the
 * connection, matches it by interface and member, and passes Shutdown to the driver and SetBeeper
 * to set_beeper. That one turns the boolean into a driver command and answers through
 * dbus_send_reply; other messages are left to libdbus.
 */
#include <stdio.h>

#include "driver/commands.h"
#include "frame/addon.h"
#include "frame/log.h"

// Copied by main into the buffer used to claim the interface, so it has to fit
// DBUS_METHODS_INTROSPECTION_SIZE.
const char dbus_shutdown_introspection[] = "    <method name=\"Shutdown\">\n"
                                           "      <arg name=\"return_code\" direction=\"out\" "
                                           "type=\"i\"/>\n"
                                           "    </method>\n";

namespace
{

const char *or_null(const char *text)
{
    // libdbus returns NULL for a header field the message lacks, such as the member of a method
    // reply, and printf must not get NULL for %s.
    return text != NULL ? text : "(null)";
}

DBusHandlerResult set_beeper(DBusConnection *connection, DBusMessage *message)
{
    printf("executing SetBeeper\n");
    DBusError error;
    dbus_error_init(&error);
    // libdbus stores a boolean as a 32-bit dbus_bool_t, so a one-byte C++ bool would be overrun.
    dbus_bool_t beeper_mode = FALSE;
    if (!dbus_message_get_args(message, &error, DBUS_TYPE_BOOLEAN, &beeper_mode,
                               DBUS_TYPE_INVALID)) {
        ups_log(LOG_WARNING, "Could not get argument of DBus message: %s",
                dbus_error_is_set(&error) ? error.message : "(none)");
        dbus_error_free(&error);
        fprintf(stderr, "Error receiving boolean argument\n");
        // No reply has been sent on this path, so libdbus is left to answer the call with its own
        // error.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    printf("Received argument: %s\n", beeper_mode ? "true" : "false");
    const char *command = beeper_mode ? "beeper.enable" : "beeper.disable";
    // A driver that never set its handler cannot run the command either.
    int result = upsh.instcmd != NULL ? upsh.instcmd(command, NULL) : INSTCMD_UNKNOWN;
    // Answered either way: left unhandled, libdbus would answer the call a
    // second time with an UnknownMethod error.
    if (result != 0) {
        dbus_int32_t return_code = -1;
        dbus_send_reply(connection, message, DBUS_TYPE_INT32, &return_code);
    } else {
        dbus_send_reply(connection, message, DBUS_TYPE_INVALID, NULL);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

} // namespace

DBusHandlerResult dbus_filter_function(DBusConnection *connection, DBusMessage *message, void *)
{
    printf("Received DBus message with member %s on path %s\n",
           or_null(dbus_message_get_member(message)), or_null(dbus_message_get_path(message)));
    if (dbus_message_is_method_call(message, UPS_DBUS_INTERFACE, "Shutdown")) {
        printf("executing Shutdown\n");
        // The line is pushed out before the driver takes over.
        fflush(stdout);
        driver_shutdown();
    }
    if (dbus_message_is_method_call(message, UPS_DBUS_INTERFACE, "SetBeeper")) {
        return set_beeper(connection, message);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// argument points to the value, not the value itself, as libdbus expects for basic types;
// DBUS_TYPE_INVALID gives an empty reply. Returns 1 once the reply is queued and flushed, 0 on
// failure.
int dbus_send_reply(DBusConnection *connection, DBusMessage *message, int type,
                    const void *argument)
{
    DBusMessage *reply = dbus_message_new_method_return(message);
    if (reply == NULL) {
        ups_log(LOG_WARNING, "Could not allocate memory for the DBus reply");
        return 0;
    }
    if (type != DBUS_TYPE_INVALID &&
        !dbus_message_append_args(reply, type, argument, DBUS_TYPE_INVALID)) {
        ups_log(LOG_WARNING, "Could not allocate memory for the DBus reply");
        dbus_message_unref(reply);
        return 0;
    }
    if (!dbus_connection_send(connection, reply, NULL)) {
        ups_log(LOG_WARNING, "Could not sent reply");
        dbus_message_unref(reply);
        return 0;
    }
    dbus_connection_flush(connection);
    // The connection holds its own reference to a queued message, so this one is released after
    // success too.
    dbus_message_unref(reply);
    return 1;
}
