// The addon program: its D-Bus methods on the HAL connection, its system-bus
// connection with the reconnect timer, the poll timer and the termination
// sequence.
#ifndef UPS_FRAME_ADDON_H
#define UPS_FRAME_ADDON_H

#include <dbus/dbus.h>
#include <glib.h>

#include "frame/globals.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPS_DBUS_INTERFACE "org.freedesktop.Hal.Device.UPS"

// The Shutdown description with which the introspection text starts.
extern const char dbus_shutdown_introspection[];

// Filter on the HAL connection: answers Shutdown and SetBeeper.
UPS_EXPORT DBusHandlerResult dbus_filter_function(DBusConnection *connection, DBusMessage *message,
                                                  void *user_data);
// Sends a method return for message, with one argument of the given D-Bus
// type unless type is DBUS_TYPE_INVALID. 1 sent, 0 not.
int dbus_send_reply(DBusConnection *connection, DBusMessage *message, int type,
                    const void *argument);

// Opens the system-bus connection without holding the main loop: starts an
// attempt on a worker thread unless one is under way, and returns 0 when
// connected, 1 when not (yet). The main loop takes the attempt's result: a
// failure logs "Cannot get D-Bus connection", a connection is attached to
// the loop with dbus_local_filter and ends the reconnect timer. Also that
// timer's callback, where 1 keeps the timer and 0 removes it.
UPS_EXPORT int dbus_init_local(void *user_data);
// Filter on the system-bus connection: arms the reconnect timer when the bus
// goes away. Reports every message handled.
DBusHandlerResult dbus_local_filter(DBusConnection *connection, DBusMessage *message,
                                    void *user_data);

// Poll timer: one driver update while exit_flag is 0; once it is set, no
// update and the timer is removed.
gboolean poll_timer_tick(gpointer user_data);
// The termination sequence, run from the main loop for a signal.
void exit_cleanup(int signal_number);

#ifdef __cplusplus
}
#endif

#endif
