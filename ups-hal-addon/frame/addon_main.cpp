// ups-hal-addon: started by the HAL daemon for one UPS, with the device's
// identifier in "UDI". Connects to HAL, runs as the daemon's account, starts
// the driver, publishes and claims the UPS interface, then polls the UPS
// from a GLib main loop until a termination signal.
#include <dbus/dbus-glib-lowlevel.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "driver/lifecycle.h"
#include "frame/addon.h"
#include "frame/alloc.h"
#include "frame/driver_vars.h"
#include "frame/dstate.h"
#include "frame/log.h"
#include "frame/process.h"
#include "frame/text.h"
#include "usb/transport.h"

namespace
{

const char HAL_ACCOUNT[] = "haldaemon";
const unsigned start_delay_seconds = 2;

// Signals reach the main loop through this pipe, so that the termination
// sequence (driver cleanup, HAL release) never runs inside a handler.
int signal_pipe[2] = {-1, -1};

void on_signal(int signal_number)
{
    int saved_errno = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t unused = write(signal_pipe[1], &byte, 1);
    (void)unused;
    errno = saved_errno;
}

gboolean on_signal_pipe(gint fd, GIOCondition, gpointer)
{
    unsigned char byte;
    if (read(fd, &byte, 1) == 1 && exit_flag == 0) {
        exit_cleanup(byte);
    }
    return exit_flag == 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void install_signal_handling(void)
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ups_fatal_errno(1, "pipe");
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    for (int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
        if (sigaction(signal_number, &sa, NULL) != 0) {
            ups_fatal_errno(1, "sigaction");
        }
    }
    g_unix_fd_add(signal_pipe[0], G_IO_IN, on_signal_pipe, NULL);
}

const char *error_text(const DBusError *error)
{
    return dbus_error_is_set(error) ? error->message : "unknown error";
}

} // namespace

gboolean poll_timer_tick(gpointer)
{
    // Due in the same round of the loop as the signal that ended it: the
    // termination sequence has released the device, so there is no poll.
    if (exit_flag != 0) {
        return G_SOURCE_REMOVE;
    }
    driver_update_info();
    return G_SOURCE_CONTINUE;
}

void exit_cleanup(int signal_number)
{
    ups_debug(2, "exit_cleanup(%i", signal_number);
    exit_flag = signal_number;
    // Method calls that came in with the signal (read while a slow poll
    // talked to HAL) are taken while the device is still open: dispatched
    // after the cleanup, a Shutdown would report success without the UPS
    // ever being told.
    DBusConnection *hal_connection = libhal_ctx_get_dbus_connection(halctx);
    if (hal_connection != NULL) {
        while (dbus_connection_dispatch(hal_connection) == DBUS_DISPATCH_DATA_REMAINS) {
        }
    }
    driver_cleanup();
    free(device_path);
    device_path = NULL;
    dstate_release();
    var_free_all();
    g_main_loop_quit(gmain);
}

int main(int argc, char **argv)
{
    // Whoever reads our output (the daemon's log, a person) sees each line
    // as it is written.
    setvbuf(stdout, NULL, _IOLBF, 0);
    // Before any other libdbus call: the system bus is connected on a
    // worker thread.
    dbus_threads_init_default();

    if (experimental_driver) {
        printf("Warning: This is an experimental driver.\n");
        printf("Some features may not function correctly.\n\n");
    }

    const char *argv0 = argc > 0 && argv[0] != NULL ? argv[0] : "ups-hal-addon";
    const char *slash = strrchr(argv0, '/');
    progname = slash != NULL ? slash + 1 : argv0;
    init_syslog(progname);

    dbus_methods_introspection = static_cast<char *>(alloc_or_die(DBUS_METHODS_INTROSPECTION_SIZE));
    dbus_methods_introspection[0] = '\0';
    snprintfcat(dbus_methods_introspection, DBUS_METHODS_INTROSPECTION_SIZE, "%s",
                dbus_shutdown_introspection);

    halctx = NULL;
    udi = getenv("UDI");
    if (udi == NULL) {
        fprintf(stderr, "Error: UDI is null.\n");
        return 1;
    }

    DBusError error;
    dbus_error_init(&error);
    halctx = libhal_ctx_init_direct(&error);
    if (halctx == NULL) {
        fprintf(stderr, "Error: can't initialise libhal.\n");
        dbus_error_free(&error);
        return 1;
    }
    if (dbus_error_is_set(&error)) {
        ups_fatal(1, "Error in context creation: %s\n", error.message);
    }

    DBusConnection *hal_connection = libhal_ctx_get_dbus_connection(halctx);
    if (hal_connection == NULL) {
        fprintf(stderr, "Error: can't get DBus connection.\n");
        return 1;
    }

    device_path = strdup_or_die("auto");
    const char *debug = getenv("TAVO_HAL_DEBUG");
    tavo_debug_level = debug != NULL ? decimal_int(debug) : 0;

    sleep(start_delay_seconds);

    driver_make_var_table();
    drop_to_user(lookup_user(HAL_ACCOUNT));
    install_signal_handling();
    memset(&upsh, 0, sizeof upsh);

    driver_init_device();
    driver_init_info();
    driver_update_info();
    hal_init_properties();

    if (libhal_device_claim_interface(halctx, udi, UPS_DBUS_INTERFACE, dbus_methods_introspection,
                                      &error)) {
        printf("Claimed the following DBus interfaces on %s:\n%s", UPS_DBUS_INTERFACE,
               dbus_methods_introspection);
    } else {
        fprintf(stderr, "Cannot claim interface: %s\n", error_text(&error));
        dbus_error_free(&error);
    }

    dbus_connection_setup_with_g_main(hal_connection, NULL);
    dbus_connection_add_filter(hal_connection, dbus_filter_function, NULL, NULL);
    dbus_connection_set_exit_on_disconnect(hal_connection, FALSE);

    dbus_init_local(NULL);

    dbus_error_init(&error);
    if (!libhal_device_addon_is_ready(halctx, udi, &error)) {
        fprintf(stderr, "Error (libhal): device addon is not ready\n");
        dbus_error_free(&error);
        return 1;
    }

    g_timeout_add_seconds(static_cast<guint>(poll_interval), poll_timer_tick, NULL);
    gmain = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(gmain);

    ups_log(LOG_INFO, "Signal %d: exiting", exit_flag);
    g_main_loop_unref(gmain);
    gmain = NULL;
    libhal_ctx_free(halctx);
    halctx = NULL;
    free(dbus_methods_introspection);
    dbus_methods_introspection = NULL;
    return 0;
}
