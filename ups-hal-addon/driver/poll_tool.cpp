// ups-driver-poll: runs the Q1 driver against a HAL daemon the way the addon
// does at start (variable table, device, detection, first poll, the fixed
// battery properties), then polls on a timer until SIGTERM or SIGINT. For
// trying the driver by hand, in the demo and in the end-to-end tests; the
// addon itself has no settings, this tool can give them.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/lifecycle.h"
#include "frame/driver_vars.h"
#include "frame/dstate.h"
#include "frame/globals.h"
#include "frame/log.h"
#include "usb/transport.h"

namespace
{

// A signal handler may write this type, and volatile makes the loops read it afresh; 0 means no
// signal yet.
volatile sig_atomic_t stop_signal = 0;

void on_signal(int sig)
{
    stop_signal = sig;
}

[[noreturn]] void usage(const char *program)
{
    fprintf(stderr,
            "Usage: %s [--interval-ms N] [--polls N] [--debug N] [--set NAME[=VALUE]]...\n"
            "Environment: UDI (the HAL device), HALD_DIRECT_ADDR (the daemon's address).\n",
            program);
    exit(2);
}

// The whole text must be a number: end == text refuses an empty value, *end refuses "12x", and
// errno catches values too large for a long. Failure exits with 2, as usage does.
long number_argument(const char *program, const char *text, long min, long max)
{
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        fprintf(stderr, "%s: bad number '%s'\n", program, text);
        exit(2);
    }
    return value;
}

// Sleeps for ms milliseconds unless a stop signal comes first.
void pause_ms(long ms)
{
    // 2500 ms becomes 2 s and 500000000 ns. An interrupted nanosleep writes the remaining time
    // back to left, so a signal other than the stop signals does not restart the full pause.
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (!stop_signal && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argv[0];
    long interval_ms = 2000;
    long polls = 0;
    // Settings wait here because the variable table does not exist yet. The names are copies,
    // while the values point into argv, which lasts for the whole run.
    std::vector<std::pair<std::string, const char *>> settings;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Each option takes a value, so a lone last argument is a usage error.
        if (i + 1 >= argc) {
            usage(program);
        }
        const char *value = argv[++i];
        if (strcmp(arg, "--interval-ms") == 0) {
            interval_ms = number_argument(program, value, 1, 3600000);
        } else if (strcmp(arg, "--polls") == 0) {
            polls = number_argument(program, value, 0, 1000000000);
        } else if (strcmp(arg, "--debug") == 0) {
            tavo_debug_level = static_cast<int>(number_argument(program, value, 0, 4));
        } else if (strcmp(arg, "--set") == 0) {
            const char *eq = strchr(value, '=');
            // A bare NAME is kept with a null value, whereas "NAME=" gives an empty string.
            // "protocol=mustek" splits into "protocol" and "mustek" at the first equals sign.
            if (eq == NULL) {
                settings.emplace_back(value, nullptr);
            } else {
                settings.emplace_back(std::string(value, eq - value), eq + 1);
            }
        } else {
            usage(program);
        }
    }

    udi = getenv("UDI");
    if (udi == NULL || *udi == '\0') {
        fprintf(stderr, "%s: UDI is not set\n", program);
        return 2;
    }
    DBusError error;
    dbus_error_init(&error);
    halctx = libhal_ctx_init_direct(&error);
    if (halctx == NULL) {
        fprintf(stderr, "%s: cannot reach HAL: %s\n", program,
                dbus_error_is_set(&error) ? error.message : "unknown error");
        dbus_error_free(&error);
        return 1;
    }

    static char introspection[DBUS_METHODS_INTROSPECTION_SIZE];
    dbus_methods_introspection = introspection;

    struct sigaction sa;
    // Zeroed flags leave SA_RESTART off, so a stop signal can interrupt a blocking call instead of
    // having it resumed.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    // Names must be registered before var_set can find them, and the values must be in place
    // before detection reads "protocol" and the skip flags.
    driver_make_var_table();
    for (const auto &[name, value] : settings) {
        if (var_set(name.c_str(), value) != 0) {
            fprintf(stderr, "%s: no driver variable '%s'\n", program, name.c_str());
            return 2;
        }
    }
    driver_init_device();
    driver_init_info();
    driver_update_info();
    hal_init_properties();

    // The update above was already the first poll, so done starts at 1: --polls 3 gives two more
    // here, --polls 1 none, and 0 runs until a signal.
    for (long done = 1; !stop_signal && (polls == 0 || done < polls); done++) {
        pause_ms(interval_ms);
        // The pause may have been cut short by a stop signal, in which case no further query is
        // sent.
        if (!stop_signal) {
            driver_update_info();
        }
    }

    if (stop_signal) {
        ups_log(LOG_INFO, "Signal %d: exiting", static_cast<int>(stop_signal));
    }
    // The driver is cleaned up while the HAL context still exists; the context is freed last and
    // its pointer cleared.
    driver_cleanup();
    var_free_all();
    libhal_ctx_free(halctx);
    halctx = NULL;
    return 0;
}
