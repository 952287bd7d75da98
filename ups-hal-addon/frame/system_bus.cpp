// The system-bus connection and its reconnection.
//
// Connecting blocks (the socket's connect, the authentication and the bus's
// Hello), and a bus that accepts but never answers, such as a stuck or
// half-started dbus-daemon, would hold the main loop with it: no polls, no
// method calls, no signals. So each attempt runs on a short-lived worker
// thread, and the main loop only takes the finished connection.
//
// Threads: dbus_threads_init_default() runs at start, before any other
// libdbus call. The worker opens a private connection, which no other code
// can reach (unlike the shared one of dbus_bus_get), registers it and
// attaches it to nothing; then it hands it, or NULL, to the main loop with
// g_idle_add, whose context lock orders the worker's writes before the
// loop's reads, and touches nothing after that. Everything else (attaching
// to GLib, the filter, the timer, logging and the state below) happens on
// the main loop's thread only. The worker blocks the termination signals, so
// they reach the main thread and do not cut its system calls short.
#include <dbus/dbus-glib-lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <initializer_list>

#include "frame/addon.h"
#include "frame/alloc.h"
#include "frame/log.h"

namespace
{

const unsigned reconnect_interval_ms = 5000;
// How long an attempt waits for the bus to authenticate the connection and
// answer Hello: shorter than the retry interval, so that every retry finds
// the attempt before it over.
const int hello_timeout_ms = 4000;
// The system bus's well-known address, used without DBUS_SYSTEM_BUS_ADDRESS.
const char default_system_bus_address[] = "unix:path=/var/run/dbus/system_bus_socket";

// Main loop thread only.
DBusConnection *system_bus = NULL;
bool attempt_running = false;
guint reconnect_timer = 0;

// The unique name the bus gave in its answer to Hello, or NULL.
const char *hello_name(DBusPendingCall *pending, DBusMessage **reply)
{
    *reply = dbus_pending_call_steal_reply(pending);
    const char *name = NULL;
    if (*reply != NULL && dbus_message_get_type(*reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_args(*reply, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return name;
    }
    return NULL;
}

// Connects and registers with the bus (Hello), giving up at a deadline.
// Runs on the worker. libdbus's own blocking calls would not do: they wait
// without any limit while the bus has not yet authenticated the connection.
DBusConnection *open_system_bus(const char *address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *connection = dbus_connection_open_private(address, &error);
    dbus_error_free(&error);
    if (connection == NULL) {
        return NULL;
    }
    // Before anything is dispatched: a Disconnected must not end the process.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);

    DBusMessage *hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                      DBUS_INTERFACE_DBUS, "Hello");
    DBusPendingCall *pending = NULL;
    if (hello != NULL) {
        dbus_connection_send_with_reply(connection, hello, &pending, hello_timeout_ms);
        dbus_message_unref(hello);
    }
    bool registered = false;
    if (pending != NULL) {
        gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(hello_timeout_ms) * 1000;
        while (!dbus_pending_call_get_completed(pending)) {
            gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
            // Reading, writing (also the authentication) and completing the
            // pending call; false once the connection is lost.
            if (left_ms <= 0 ||
                !dbus_connection_read_write_dispatch(connection, static_cast<int>(left_ms))) {
                break;
            }
        }
        DBusMessage *reply = NULL;
        if (dbus_pending_call_get_completed(pending)) {
            const char *name = hello_name(pending, &reply);
            registered = name != NULL && dbus_bus_set_unique_name(connection, name);
        } else {
            dbus_pending_call_cancel(pending);
        }
        if (reply != NULL) {
            dbus_message_unref(reply);
        }
        dbus_pending_call_unref(pending);
    }
    if (!registered) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return NULL;
    }
    return connection;
}

// Takes the attempt's result on the main loop.
gboolean take_system_bus(gpointer data)
{
    attempt_running = false;
    DBusConnection *connection = static_cast<DBusConnection *>(data);
    if (connection == NULL) {
        ups_debug(1, "Cannot get D-Bus connection");
        return G_SOURCE_REMOVE;
    }
    system_bus = connection;
    dbus_connection_setup_with_g_main(connection, NULL);
    dbus_connection_add_filter(connection, dbus_local_filter, NULL, NULL);
    if (reconnect_timer != 0) {
        g_source_remove(reconnect_timer);
        reconnect_timer = 0;
    }
    return G_SOURCE_REMOVE;
}

void *attempt_thread(void *data)
{
    char *address = static_cast<char *>(data);
    DBusConnection *connection = open_system_bus(address);
    free(address);
    g_idle_add_full(G_PRIORITY_DEFAULT, take_system_bus, connection, NULL);
    return NULL;
}

void start_attempt(void)
{
    const char *address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    char *copy = strdup_or_die(address != NULL ? address : default_system_bus_address);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t termination, saved;
    sigemptyset(&termination);
    for (int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
        sigaddset(&termination, signal_number);
    }
    // The worker inherits the mask it is started with.
    pthread_sigmask(SIG_BLOCK, &termination, &saved);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, attempt_thread, copy);
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
    pthread_attr_destroy(&attr);

    if (rc != 0) {
        free(copy);
        ups_debug(1, "Cannot get D-Bus connection");
        return;
    }
    attempt_running = true;
}

} // namespace

int dbus_init_local(void *)
{
    if (system_bus != NULL) {
        reconnect_timer = 0;
        return 0;
    }
    // One attempt at a time: a tick that finds one still under way waits
    // for the next. The attempt reports its own failure, and its success
    // ends the timer.
    if (!attempt_running) {
        start_attempt();
    }
    return 1;
}

DBusHandlerResult dbus_local_filter(DBusConnection *connection, DBusMessage *message, void *)
{
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        ups_debug(1, "DBus daemon disconnected. Trying to reconnect...");
        dbus_connection_remove_filter(connection, dbus_local_filter, NULL);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        system_bus = NULL;
        // Repeats until an attempt has connected.
        if (reconnect_timer == 0) {
            reconnect_timer = g_timeout_add(reconnect_interval_ms, dbus_init_local, NULL);
        }
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}
