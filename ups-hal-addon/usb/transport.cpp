/*
 * Finds the UPS at start and carries commands to it afterwards, reopening the device when an
 * earlier error closed it. driver_make_var_table registers the settings, driver_init_device turns
 * them into a chain of matchers and opens the device, q1_exchange then runs per command, and
 * driver_cleanup undoes the start. The exchange routine comes from the subdriver setting or from
 * the ID table and stays in exchange_function across reopens.
 */
#include "usb/transport.h"

#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "driver/settings.h"
#include "frame/driver_vars.h"
#include "frame/dstate.h"
#include "frame/log.h"
#include "usb/matchers.h"

// NULL while the device is closed, which makes q1_exchange open it again.
usb_dev_handle *usb_handle = NULL;
usb_device_info current_device = {0, 0, NULL, NULL, NULL, NULL};
exchange_fn exchange_function = NULL;
// -1 means the workaround is off; otherwise exchange_krauler requests raw string descriptors in
// this language.
int language_id = -1;
// Cleared by q1_exchange and set by the exchange routines once the command went out, so after an
// error it still tells whether the bridge took the command.
int command_written = 0;

const struct subdriver_entry subdriver_table[] = {
    {"cypress", exchange_cypress},
    {"phoenix", exchange_phoenix},
    {"ippon", exchange_ippon},
    {"krauler", exchange_krauler},
    {NULL, NULL},
};

namespace
{

// USB IDs of the known bridges, each with its exchange routine.
struct known_device {
    // int rather than a 16-bit type, so the end marker -1 stays distinct from the real vendor ID
    // 0xffff.
    int vendor_id;
    int product_id;
    exchange_fn exchange;
};

// Ended by a row with vendor and product -1.
const known_device known_devices[] = {
    {0x05b8, 0x0000, exchange_cypress},
    {0x0001, 0x0000, exchange_krauler},
    {0xffff, 0x0000, exchange_krauler},
    {0x0665, 0x5161, exchange_cypress},
    {0x06da, 0x0002, exchange_cypress},
    {0x06da, 0x0003, exchange_ippon},
    {0x06da, 0x0004, exchange_cypress},
    {0x06da, 0x0005, exchange_cypress},
    {0x06da, 0x0201, exchange_cypress},
    {0x06da, 0x0601, exchange_phoenix},
    {0x0f03, 0x0001, exchange_cypress},
    {0x14f0, 0x00c9, exchange_phoenix},
    {-1, -1, NULL},
};

usb_matcher *pattern_matcher = NULL;
// Static, so it is never freed, and its NULL next ends both matcher chains.
usb_matcher table_matcher = {match_known_device, NULL, NULL};
usb_matcher *reconnect_matcher = NULL;

// Names of the pattern variables, in the order of the matcher's slots.
const char *const pattern_variables[USB_PATTERN_COUNT] = {"vendorid", "productid", "vendor",
                                                          "product",  "serial",    "bus"};

const char NO_DEVICE_FOUND[] =
    "No supported devices found. Please check your device availability with 'lsusb'\n"
    "and make sure you have an up-to-date version of TAVO. If this does not help,\n"
    "try running the driver with at least 'subdriver', 'vendorid' and 'productid'\n"
    "options specified. Please refer to the man page for details about these options\n"
    "(man 8 torvi).\n";

void read_language_fix(void)
{
    const char *value = var_get("langid_fix");
    if (value == NULL) {
        return;
    }
    unsigned int id;
    // The value is written like 0x409; its first two characters are skipped.
    if (strlen(value) >= 2 && sscanf(value + 2, "%x", &id) == 1) {
        // "0x409" is parsed from "409" and gives 0x409. The prefix is required: a bare "409" would
        // be parsed from "9".
        language_id = static_cast<int>(id);
        ups_debug(2, "language ID workaround enabled (using '0x%x')", id);
    } else {
        ups_log(LOG_NOTICE, "Error enabling language ID workaround");
    }
}

void select_subdriver(const char *name, const char *const patterns[])
{
    // A chosen subdriver makes match_known_device accept any device, so the table no longer
    // narrows the search and the ID patterns have to.
    if (patterns[USB_PATTERN_VENDOR_ID] == NULL || patterns[USB_PATTERN_PRODUCT_ID] == NULL) {
        ups_fatal(1, "When specifying a subdriver, 'vendorid' and 'productid' are mandatory.");
    }
    for (const subdriver_entry *row = subdriver_table; row->name != NULL; row++) {
        if (strcasecmp(row->name, name) == 0) {
            exchange_function = row->exchange;
            return;
        }
    }
    ups_fatal(1, "Subdriver \"%s\" not found!", name);
}

void report_language_ids(void)
{
    unsigned char buf[255];
    int ret = usb_get_string(usb_handle, 0, 0, reinterpret_cast<char *>(buf), sizeof buf);
    // String index 0 holds the language list: length, type, then 16-bit little-endian IDs. The
    // first one needs four bytes; 09 04 at offsets 2 and 3 reads as 0x409.
    if (ret > 3) {
        ups_debug(1, "First supported language ID: 0x%x (please report to the TAVO maintainer!)",
                  buf[2] | (buf[3] << 8));
    }
}

void close_device(void)
{
    usb_subdriver.close(usb_handle);
    usb_handle = NULL;
}

} // namespace

void driver_make_var_table(void)
{
    // These names must stay equal to those in pattern_variables and in the var_get calls.
    var_register(VARKIND_VALUE, "subdriver", "Serial-over-USB subdriver selection");
    var_register(VARKIND_VALUE, "vendorid",
                 "Regular expression to match UPS Manufacturer numerical ID (4 digits "
                 "hexadecimal)");
    var_register(VARKIND_VALUE, "productid",
                 "Regular expression to match UPS Product numerical ID (4 digits hexadecimal)");
    var_register(VARKIND_VALUE, "vendor", "Regular expression to match UPS Manufacturer string");
    var_register(VARKIND_VALUE, "product", "Regular expression to match UPS Product string");
    var_register(VARKIND_VALUE, "serial", "Regular expression to match UPS Serial number");
    var_register(VARKIND_VALUE, "bus", "Regular expression to match USB bus name");
    var_register(VARKIND_VALUE, "langid_fix",
                 "Apply the language ID workaround to the krauler subdriver (0x409 or 0x4095)");
    q1_make_var_table();
}

// Returns 2 for a listed pair, 1 when only the vendor is listed and 0 otherwise. Only 2 sets
// exchange_function. 06da:0003 notes the vendor at the 0002 row and returns 2 at the next;
// 06da:9999 runs to the end and returns 1.
int lookup_known_device(int vendor_id, int product_id)
{
    int result = 0;
    for (const known_device *row = known_devices; row->vendor_id != -1 || row->product_id != -1;
         row++) {
        if (row->vendor_id != vendor_id) {
            continue;
        }
        if (row->product_id == product_id) {
            exchange_function = row->exchange;
            return 2;
        }
        result = 1;
    }
    return result;
}

int match_known_device(usb_device_info *device, void *data)
{
    (void)data;
    if (exchange_function != NULL) {
        return 1;
    }
    // A known vendor alone is not enough. Success also selects the exchange routine, so later
    // searches take the branch above.
    return lookup_known_device(device->vendor_id, device->product_id) == 2;
}

void driver_init_device(void)
{
    const char *subdriver = var_get("subdriver");
    const char *patterns[USB_PATTERN_COUNT];
    for (int i = 0; i < USB_PATTERN_COUNT; i++) {
        patterns[i] = var_get(pattern_variables[i]);
    }

    // The language and subdriver settings are read before the open because match_known_device
    // looks at exchange_function during the search.
    read_language_fix();
    if (subdriver != NULL) {
        select_subdriver(subdriver, patterns);
    }

    // REG_ICASE lets a pattern such as "05B8" match the lower-case ID text "05b8".
    int ret = USBNewRegexMatcher(&pattern_matcher, patterns, REG_ICASE | REG_EXTENDED);
    if (ret == -1) {
        ups_fatal_errno(1, "USBNewRegexMatcher");
    }
    if (ret > 0) {
        ups_fatal(1, "invalid regular expression: %s", patterns[ret - 1]);
    }
    pattern_matcher->next = &table_matcher;

    if (usb_subdriver.open(&usb_handle, &current_device, pattern_matcher) < 0) {
        ups_fatal(1, "%s", NO_DEVICE_FOUND);
    }

    // Keeps its own copy of the identity, independent of what a later open writes to
    // current_device.
    if (USBNewExactMatcher(&reconnect_matcher, &current_device) < 0) {
        ups_fatal_errno(1, "USBNewExactMatcher");
    }
    // A reopen starts with the exact device, with the patterns and the table check linked behind
    // it.
    reconnect_matcher->next = pattern_matcher;

    dstate_setinfo("ups.vendorid", "%04x", current_device.vendor_id);
    dstate_setinfo("ups.productid", "%04x", current_device.product_id);

    if (language_id != -1) {
        report_language_ids();
    }

    q1_check_settings();
}

int q1_exchange(const char *command, char *reply, size_t reply_size)
{
    // Comes before the early returns so that the flag never describes the previous command.
    command_written = 0;
    // Nothing to talk to before the device was found at start.
    if (exchange_function == NULL || reconnect_matcher == NULL) {
        return -ENODEV;
    }
    // The ippon and krauler routines compute reply_size - 1, which would wrap around for 0.
    if (reply_size == 0) {
        return -EINVAL;
    }
    if (usb_handle == NULL) {
        int ret = usb_subdriver.open(&usb_handle, &current_device, reconnect_matcher);
        if (ret < 1) {
            return ret;
        }
    }

    int rc = exchange_function(command, reply, reply_size);
    // 0 is no answer rather than a fault, so the device stays open.
    if (rc >= 0) {
        return rc;
    }

    switch (rc) {
    case -EPIPE:
        // A cleared stall keeps the device open, but this command still fails with -EPIPE. If
        // clearing fails, the device is reset instead.
        if (usb_clear_halt(usb_handle, BRIDGE_INTERRUPT_ENDPOINT) == 0) {
            ups_debug(1, "Stall condition cleared");
            return rc;
        }
        [[fallthrough]];
    case -ETIME:
        // The handle cannot be used after usb_reset, so both outcomes go on to the close below.
        if (usb_reset(usb_handle) == 0) {
            ups_debug(1, "Device reset handled");
        }
        [[fallthrough]];
    case -ENODEV:
    case -EACCES:
    case -ENXIO:
    case -EIO:
    case -ENOENT:
        // The error is still returned; the reopen waits for the next q1_exchange.
        close_device();
        return rc;
    case -EBUSY:
        // ups_fatal_errno is passed no error number, so errno is set from the result code first.
        errno = EBUSY;
        ups_fatal_errno(1, "Got disconnected by another driver");
    case -EPERM:
        errno = EPERM;
        ups_fatal_errno(1, "Permissions problem");
    // Other errors, such as -ETIMEDOUT, leave the device open for the next command.
    default:
        return rc;
    }
}

void driver_cleanup(void)
{
    close_device();
    // Frees only its own node, so pattern_matcher, linked behind it, still needs its own call.
    free_exact_matcher(reconnect_matcher);
    reconnect_matcher = NULL;
    free_regex_matcher(pattern_matcher);
    pattern_matcher = NULL;
    usb_device_info_clear(&current_device);
    // A kept routine would make match_known_device accept any device at the next start.
    exchange_function = NULL;
    language_id = -1;
}
