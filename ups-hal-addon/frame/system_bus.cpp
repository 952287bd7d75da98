#include <dbus/dbus-glib-lowlevel.h>

#include "frame/addon.h"
#include "frame/log.h"

namespace
{

const unsigned reconnect_interval_ms = 5000;

} // namespace

int dbus_init_local(void *)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *connection = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
    if (dbus_error_is_set(&error) || connection == NULL) {
        ups_debug(1, "Cannot get D-Bus connection");
        dbus_error_free(&error);
        return 1;
    }
    dbus_connection_setup_with_g_main(connection, NULL);
    dbus_connection_add_filter(connection, dbus_local_filter, NULL, NULL);
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return 0;
}

DBusHandlerResult dbus_local_filter(DBusConnection *connection, DBusMessage *message, void *)
{
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        ups_debug(1, "DBus daemon disconnected. Trying to reconnect...");
        dbus_connection_remove_filter(connection, dbus_local_filter, NULL);
        dbus_connection_unref(connection);
        // Repeats until dbus_init_local reports a connection (0).
        g_timeout_add(reconnect_interval_ms, dbus_init_local, NULL);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}
