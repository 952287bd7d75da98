// Serial-over-USB subdrivers and the command transport: choosing the bridge,
// opening the UPS at start and q1_exchange, the one way to talk to it.
#ifndef UPS_USB_TRANSPORT_H
#define UPS_USB_TRANSPORT_H

#include <stddef.h>

#include "usb/bridges.h"
#include "usb/usb_access.h"

#ifdef __cplusplus
extern "C" {
#endif

struct subdriver_entry {
    const char *name; // compared without regard to case
    exchange_fn exchange;
};
// Ended by a row whose name is NULL.
extern const struct subdriver_entry subdriver_table[];

// Registers the transport's eight variables, then the Q1 variables.
void driver_make_var_table(void);
// Finds, opens and claims the UPS, selects the subdriver, publishes
// "ups.vendorid" and "ups.productid", then checks the Q1 settings. Ends the
// process on failure.
void driver_init_device(void);
// Sends a command (ending in CR) and reads the reply into a buffer of
// reply_size bytes, reopening the device first when it was closed and
// recovering from USB errors afterwards. Returns the count of reply bytes
// (above 0), 0 when nothing came, or a negated errno value (-1 while the
// device cannot be reopened). reply may be the same storage as command.
int q1_exchange(const char *command, char *reply, size_t reply_size);
// Closes the device and releases the matchers and the device description.
void driver_cleanup(void);

// Matcher routine of the known-device table: 1 when a subdriver was already
// chosen, or when lookup_known_device gives 2.
int match_known_device(usb_device_info *device, void *data);
// 2 when a row has both IDs (its subdriver is then selected), 1 when some
// row has the vendor ID, else 0.
int lookup_known_device(int vendor_id, int product_id);

// Transport state, read by the tests.
extern usb_dev_handle *usb_handle;
extern usb_device_info current_device;
extern exchange_fn exchange_function;
// Language ID of the krauler workaround; -1 means off.
extern int language_id;
// Whether the last q1_exchange got its command to the UPS: every byte of it
// taken by the bridge (the krauler bridge: a descriptor of the command
// read). Cleared at the start of every exchange, so that a command that
// never left the host (no device, a failed write) can be told from one the
// UPS did not answer.
extern int command_written;

#ifdef __cplusplus
}
#endif

#endif
