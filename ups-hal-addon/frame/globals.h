// Process-wide state of the addon, shared by the frame, the driver and the
// USB layer. These names are part of the program's exported data.
#ifndef UPS_FRAME_GLOBALS_H
#define UPS_FRAME_GLOBALS_H

#include <glib.h>
#include <libhal.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPS_EXPORT __attribute__((visibility("default")))

// Size of the introspection text buffer, terminating NUL included.
#define DBUS_METHODS_INTROSPECTION_SIZE 1024

// Driver handler record. The first slot (variable setting) is never filled
// in this addon; the second holds the instant-command handler, which returns
// 0 when the command was handled.
struct ups_handler {
    int (*setvar)(const char *varname, const char *value);
    int (*instcmd)(const char *cmdname, const char *extra);
};

// HAL device identifier, from the environment variable "UDI".
UPS_EXPORT extern const char *udi;
// Direct context to the HAL daemon.
UPS_EXPORT extern LibHalContext *halctx;
// Copy of "auto"; the driver finds its device by USB matching.
UPS_EXPORT extern char *device_path;
// Last component of the program's first argument.
UPS_EXPORT extern const char *progname;
// DBUS_METHODS_INTROSPECTION_SIZE bytes of method descriptions for the
// claimed interface.
UPS_EXPORT extern char *dbus_methods_introspection;
UPS_EXPORT extern GMainLoop *gmain;
// Number of the signal that ended the program; 0 while running.
UPS_EXPORT extern int exit_flag;
// Seconds between polls (2).
UPS_EXPORT extern int poll_interval;
// Non-zero asks for the experimental-driver warning at start.
UPS_EXPORT extern int experimental_driver;
UPS_EXPORT extern struct ups_handler upsh;
// 1 while the UPS runs on mains power, 0 on battery. Written by status_set.
UPS_EXPORT extern int ac_present;
// Debug verbosity: debug messages of level L appear when this is >= L.
UPS_EXPORT extern int tavo_debug_level;
// Syslog threshold 0..7 used by init_syslog.
UPS_EXPORT extern int tavo_log_level;

#ifdef __cplusplus
}
#endif

#endif
