// ups-usb-probe: finds the UPS the way the addon does and sends it Q1
// command lines through q1_exchange, printing each answer. A tool for
// trying a bridge by hand; it publishes nothing.
//
//   ups-usb-probe [-D] [-x name=value]... COMMAND...
//
// -D raises the debug level (repeatable); -x sets a transport variable
// (subdriver, vendorid, productid, vendor, product, serial, bus,
// langid_fix). A CR is added to each command that lacks one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "frame/driver_vars.h"
#include "frame/globals.h"
#include "usb/transport.h"

namespace
{

const char *subdriver_name(exchange_fn fn)
{
    for (const subdriver_entry *row = subdriver_table; row->name != NULL; row++) {
        if (row->exchange == fn) {
            return row->name;
        }
    }
    return "none";
}

std::string printable(const char *text, int len)
{
    std::string out;
    for (int i = 0; i < len; i++) {
        unsigned char c = text[i];
        char buf[8];
        if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int usage(void)
{
    fprintf(stderr, "Usage: ups-usb-probe [-D] [-x name=value]... COMMAND...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // The probe has no HAL device; publications find no daemon and are
    // dropped.
    udi = "/org/freedesktop/Hal/devices/ups_usb_probe";
    progname = "ups-usb-probe";
    driver_make_var_table();

    int opt;
    while ((opt = getopt(argc, argv, "Dx:")) != -1) {
        switch (opt) {
        case 'D':
            tavo_debug_level++;
            break;
        case 'x': {
            std::string arg = optarg;
            size_t eq = arg.find('=');
            if (eq == std::string::npos ||
                var_set(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str()) != 0) {
                fprintf(stderr, "ups-usb-probe: unknown variable in '%s'\n", optarg);
                return 2;
            }
            break;
        }
        default:
            return usage();
        }
    }
    if (optind >= argc) {
        return usage();
    }

    driver_init_device();
    printf("found %04x:%04x on bus %s (%s / %s / %s), subdriver %s\n", current_device.vendor_id,
           current_device.product_id, current_device.bus,
           current_device.vendor ? current_device.vendor : "unknown",
           current_device.product ? current_device.product : "unknown",
           current_device.serial ? current_device.serial : "unknown",
           subdriver_name(exchange_function));

    for (int i = optind; i < argc; i++) {
        std::string command = argv[i];
        if (command.empty() || command.back() != '\r') {
            command += '\r';
        }
        char reply[512];
        int ret = q1_exchange(command.c_str(), reply, sizeof reply);
        std::string shown = printable(command.data(), static_cast<int>(command.size()));
        if (ret > 0) {
            printf("%s -> %d bytes: %s\n", shown.c_str(), ret,
                   printable(reply, static_cast<int>(strnlen(reply, sizeof reply))).c_str());
        } else if (ret == 0) {
            printf("%s -> no answer\n", shown.c_str());
        } else {
            printf("%s -> error %d (%s)\n", shown.c_str(), ret, strerror(-ret));
        }
    }
    driver_cleanup();
    var_free_all();
    return 0;
}
