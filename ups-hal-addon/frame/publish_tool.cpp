// ups-hal-publish: publishes UPS variables and status tokens to the HAL
// daemon through the addon's publication layer, as the driver would. For
// trying the publication by hand against hald-sim; not installed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "frame/dstate.h"
#include "frame/globals.h"

namespace
{

const char USAGE[] = "Usage: ups-hal-publish [--init] [NAME=VALUE | status=TOKEN[,TOKEN...]]...\n"
                     "Needs UDI and HALD_DIRECT_ADDR in the environment, as an addon has.\n";

// Feeds the comma-separated tokens to status_set in order and commits once at the end. Empty
// tokens are skipped, so "OL,,CHRG" acts like "OL,CHRG".
void publish_status(const char *tokens)
{
    status_begin();
    std::string list = tokens;
    size_t start = 0;
    // For "OL,CHRG", with 7 characters, start takes the values 0, 3 and 8; the last one passes the
    // size and ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string token = list.substr(start, end - start);
        if (!token.empty()) {
            status_set(token.c_str());
        }
        start = end + 1;
    }
    status_commit();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        fputs(USAGE, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // udi and halctx must both be set before the first argument is handled, since the publication
    // functions use them directly.
    udi = getenv("UDI");
    if (udi == NULL) {
        fputs("Error: UDI is null.\n", stderr);
        return 1;
    }
    const char *debug = getenv("TAVO_HAL_DEBUG");
    tavo_debug_level = debug ? atoi(debug) : 0;
    DBusError error;
    dbus_error_init(&error);
    halctx = libhal_ctx_init_direct(&error);
    if (halctx == NULL) {
        fprintf(stderr, "Error: can't initialise libhal: %s\n",
                dbus_error_is_set(&error) ? error.message : "unknown error");
        dbus_error_free(&error);
        return 1;
    }
    int status = 0;
    // Arguments take effect in order, each with its own commit, so charge levels belong before a
    // status that depends on them. A malformed argument makes the exit status 2, but the following
    // ones are still published.
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (strcmp(argv[i], "--init") == 0) {
            hal_init_properties();
        } else if (eq == NULL || eq == argv[i]) {
            fprintf(stderr, "ups-hal-publish: not NAME=VALUE: %s\n", argv[i]);
            status = 2;
        } else if (strncmp(argv[i], "status=", 7) == 0) {
            publish_status(eq + 1);
        } else {
            // Only the first '=' separates name and value, so the value may contain more. Passing
            // it through "%s" keeps percent signs in it from being read as format directives.
            std::string name(argv[i], eq - argv[i]);
            dstate_setinfo(name.c_str(), "%s", eq + 1);
        }
    }
    libhal_ctx_free(halctx);
    halctx = NULL;
    return status;
}
