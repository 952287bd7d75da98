// USB communication layer under the Q1 subdrivers: finding, opening and
// claiming a device that passes a matcher chain, and the exported table of
// USB operations.
#ifndef UPS_USB_USB_ACCESS_H
#define UPS_USB_USB_ACCESS_H

#include <stddef.h>
#include <stdint.h>
#include <usb.h>

#include "frame/globals.h"

#ifdef __cplusplus
extern "C" {
#endif

// Description of one USB device. The record owns its texts; absent strings
// stay NULL.
struct usb_device_info {
    uint16_t vendor_id;
    uint16_t product_id;
    char *vendor;
    char *product;
    char *serial;
    char *bus;
};
typedef struct usb_device_info usb_device_info;

// Results of a match routine.
#define USB_MATCH_ACCEPT 1
#define USB_MATCH_REJECT 0
#define USB_MATCH_FATAL (-1)
#define USB_MATCH_REJECT_UNSPECIFIED (-2)

typedef int (*usb_match_fn)(usb_device_info *device, void *data);

// One link of a matcher chain. The data belongs to the matcher.
struct usb_matcher {
    usb_match_fn match;
    void *data;
    struct usb_matcher *next;
};
typedef struct usb_matcher usb_matcher;

struct usb_communication_subdriver {
    const char *version;
    const char *name;
    // 1 when a device passed the chain and was claimed, -1 when none did.
    int (*open)(usb_dev_handle **handle, usb_device_info *device, usb_matcher *matchers);
    void (*close)(usb_dev_handle *handle);
    int (*get_report)(usb_dev_handle *handle, int report_id, unsigned char *buf, int len);
    int (*set_report)(usb_dev_handle *handle, int report_id, unsigned char *buf, int len);
    int (*get_string)(usb_dev_handle *handle, int index, char *buf, size_t len);
    int (*get_interrupt)(usb_dev_handle *handle, unsigned char *buf, int len, int timeout);
};
typedef struct usb_communication_subdriver usb_communication_subdriver_t;

#define USB_SUBDRIVER_VERSION "0.31"
#define USB_SUBDRIVER_NAME "USB communication driver"

// The USB operations, in the slot order above.
UPS_EXPORT extern usb_communication_subdriver_t usb_subdriver;

int usbcomm_open(usb_dev_handle **handle, usb_device_info *device, usb_matcher *matchers);
void usbcomm_close(usb_dev_handle *handle);

int libusb_get_report(usb_dev_handle *handle, int report_id, unsigned char *buf, int len);
int libusb_set_report(usb_dev_handle *handle, int report_id, unsigned char *buf, int len);
int libusb_get_string(usb_dev_handle *handle, int index, char *buf, size_t len);
int libusb_get_interrupt(usb_dev_handle *handle, unsigned char *buf, int len, int timeout);

// Shared error mapping of the wrappers: logs and gives 0 for time-outs,
// transfer errors and unknown codes, the code itself for the codes that
// mean the device or the link is unusable.
int usbcomm_error(int code, const char *name);

// Releases the record's texts and sets every field to zero/NULL.
void usb_device_info_clear(usb_device_info *device);

#ifdef __cplusplus
}
#endif

#endif
