/*
 * Defines the addon's shared globals; pointers start null, and ac_present starts at 0, which
 * counts as battery power.
 */
#include "frame/globals.h"

#include <stddef.h>

const char *udi = NULL;
LibHalContext *halctx = NULL;
char *device_path = NULL;
const char *progname = NULL;
char *dbus_methods_introspection = NULL;
GMainLoop *gmain = NULL;
int exit_flag = 0;
int poll_interval = 2;
int experimental_driver = 0;
struct ups_handler upsh = {NULL, NULL};
int ac_present = 0;
int tavo_debug_level = 0;
int tavo_log_level = 0;
