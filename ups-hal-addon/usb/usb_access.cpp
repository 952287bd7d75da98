/*
 * Walks the USB buses with the libusb 0.1 API, fills a description of each device it can open and
 * runs the matcher chain over it, then claims interface 0 of the first device that passes. The
 * report, string and interrupt wrappers work on the handle this yields and pass empty or failed
 * results through one shared error mapping. Callers thus see a positive byte count, 0 for nothing
 * usable, or a negative value. The description record is reused from device to device, so it must
 * be zeroed before its first use.
 */
#include "usb/usb_access.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame/alloc.h"
#include "frame/log.h"

namespace
{

const int CLAIM_ATTEMPTS = 4;
const int REPORT_TIMEOUT_MS = 4000;

// Used for logging only, since a NULL passed to %s is undefined; the record itself keeps NULL for
// matchers to test.
const char *text_or_unknown(const char *text)
{
    return text != NULL ? text : "unknown";
}

// The string descriptor at index as a new text, NULL when there is none.
char *read_string(usb_dev_handle *handle, int index)
{
    // In USB descriptors index 0 means the device has no such string, so no request is sent.
    if (index == 0) {
        return NULL;
    }
    char buf[256];
    int ret = usb_get_string_simple(handle, index, buf, sizeof buf);
    if (ret <= 0) {
        return NULL;
    }
    return strdup_or_die(buf);
}

// Clearing first frees the texts of the device examined before; the new texts are heap copies
// owned by the record. Needs an open handle, because the strings are read from the device itself.
void describe(usb_device_info *device, struct usb_bus *bus, struct usb_device *dev,
              usb_dev_handle *handle)
{
    usb_device_info_clear(device);
    device->vendor_id = dev->descriptor.idVendor;
    device->product_id = dev->descriptor.idProduct;
    device->bus = strdup_or_die(bus->dirname);
    device->vendor = read_string(handle, dev->descriptor.iManufacturer);
    device->product = read_string(handle, dev->descriptor.iProduct);
    device->serial = read_string(handle, dev->descriptor.iSerialNumber);

    ups_debug(2, "- VendorID: %04x", device->vendor_id);
    ups_debug(2, "- ProductID: %04x", device->product_id);
    ups_debug(2, "- Manufacturer: %s", text_or_unknown(device->vendor));
    ups_debug(2, "- Product: %s", text_or_unknown(device->product));
    ups_debug(2, "- Serial Number: %s", text_or_unknown(device->serial));
    ups_debug(2, "- Bus: %s", text_or_unknown(device->bus));
}

// True when every matcher of the chain accepts the device.
bool passes(usb_device_info *device, usb_matcher *matchers)
{
    ups_debug(2, "Trying to match device");
    // Matchers run in chain order and the first refusal ends the walk, so later ones are not
    // called. An empty chain accepts the device, as does a result outside the three tested here,
    // such as 2.
    for (usb_matcher *m = matchers; m != NULL; m = m->next) {
        int ret = m->match(device, m->data);
        if (ret == USB_MATCH_REJECT) {
            ups_debug(2, "Device does not match - skipping");
            return false;
        }
        if (ret == USB_MATCH_FATAL) {
            ups_fatal_errno(1, "matcher");
        }
        if (ret == USB_MATCH_REJECT_UNSPECIFIED) {
            ups_debug(2, "matcher: unspecified error");
            return false;
        }
    }
    ups_debug(2, "Device matches");
    return true;
}

// Claims interface 0, detaching a kernel driver after each failure.
void claim(usb_dev_handle *handle, const usb_device_info *device)
{
    // The loop has no exit condition of its own: it ends by a successful claim or by ups_fatal on
    // the fourth failure. A failed detach does not stop it, as the next claim may still succeed.
    for (int attempt = 1;; attempt++) {
        if (usb_claim_interface(handle, 0) >= 0) {
            return;
        }
        // Kept before the detach replaces the library's error text.
        char claim_error[256];
        snprintf(claim_error, sizeof claim_error, "%s", usb_strerror());
        ups_debug(2, "failed to claim USB device: %s", claim_error);
        if (usb_detach_kernel_driver_np(handle, 0) < 0) {
            ups_debug(2, "failed to detach kernel driver from USB device: %s", usb_strerror());
        } else {
            ups_debug(2, "detached kernel driver from USB device...");
        }
        if (attempt == CLAIM_ATTEMPTS) {
            ups_fatal(1, "Can't claim USB device [%04x:%04x]: %s", device->vendor_id,
                      device->product_id, claim_error);
        }
    }
}

// A HID report request; a stalled request (-EPIPE) reads as nothing.
int report_transfer(usb_dev_handle *handle, int request_type, int request, int report_id,
                    unsigned char *buf, int len, const char *name)
{
    if (handle == NULL) {
        return 0;
    }
    // The value field holds the HID report type in its high byte (3, feature) and the ID in its
    // low byte: report 5 gives 0x305. An ID above 255 would spill into the type.
    int ret = usb_control_msg(handle, request_type, request, 0x300 + report_id, 0,
                              reinterpret_cast<char *>(buf), len, REPORT_TIMEOUT_MS);
    // Handled before usbcomm_error, which would hand -EPIPE back as a failure.
    if (ret == -EPIPE) {
        return 0;
    }
    return ret > 0 ? ret : usbcomm_error(ret, name);
}

} // namespace

void usb_device_info_clear(usb_device_info *device)
{
    free(device->vendor);
    free(device->product);
    free(device->serial);
    free(device->bus);
    memset(device, 0, sizeof *device);
}

// Each call scans the buses again, so a device plugged in since the last call can be found. When
// nothing passes, *handlep is NULL but the record still describes the last device that could be
// opened.
int usbcomm_open(usb_dev_handle **handlep, usb_device_info *device, usb_matcher *matchers)
{
    usb_init();
    // Buses must be found before devices, because the device scan goes through the known buses.
    usb_find_busses();
    usb_find_devices();

    for (struct usb_bus *bus = usb_get_busses(); bus != NULL; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev != NULL; dev = dev->next) {
            ups_debug(2, "Checking device (%04X/%04X) (%s/%s)", dev->descriptor.idVendor,
                      dev->descriptor.idProduct, bus->dirname, dev->filename);
            usb_dev_handle *handle = usb_open(dev);
            *handlep = handle;
            if (handle == NULL) {
                ups_debug(2, "Failed to open device, skipping. (%s)", usb_strerror());
                continue;
            }
            describe(device, bus, dev, handle);
            if (!passes(device, matchers)) {
                usb_close(handle);
                continue;
            }
            claim(handle, device);
            // Comes after the claim because libusb needs a claimed interface to select an
            // alternate setting.
            usb_set_altinterface(handle, 0);
            return 1;
        }
    }
    *handlep = NULL;
    ups_debug(2, "No appropriate HID device found");
    fflush(stdout);
    return -1;
}

void usbcomm_close(usb_dev_handle *handle)
{
    // Accepts the NULL that a failed open leaves behind. The caller's own pointer is not reset.
    if (handle != NULL) {
        usb_close(handle);
    }
}

// Decides whether a caller sees a failure: -ETIMEDOUT becomes 0, while -ENODEV is returned
// unchanged. The wrappers also send a length of 0 here, which takes the default branch and stays
// 0.
int usbcomm_error(int code, const char *name)
{
    switch (code) {
    case -ETIMEDOUT:
        ups_debug(2, "%s: Connection timed out", name);
        return 0;
    case -EOVERFLOW:
    case -EPROTO:
        ups_debug(2, "%s: %s", name, usb_strerror());
        return 0;
    case -ENOSYS:
    case -EPIPE:
    case -ENODEV:
    case -EBUSY:
    case -EACCES:
    case -ENXIO:
    case -EIO:
    case -ENOENT:
    case -EPERM:
        ups_log(LOG_DEBUG, "%s: %s", name, usb_strerror());
        return code;
    default:
        ups_log(LOG_DEBUG, "%s: %s", name, usb_strerror());
        return 0;
    }
}

int libusb_get_report(usb_dev_handle *handle, int report_id, unsigned char *buf, int len)
{
    ups_debug(4, "Entering libusb_get_report");
    return report_transfer(handle, USB_ENDPOINT_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0x01,
                           report_id, buf, len, "libusb_get_report");
}

int libusb_set_report(usb_dev_handle *handle, int report_id, unsigned char *buf, int len)
{
    return report_transfer(handle, USB_ENDPOINT_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0x09,
                           report_id, buf, len, "libusb_set_report");
}

int libusb_get_string(usb_dev_handle *handle, int index, char *buf, size_t len)
{
    if (handle == NULL) {
        return -1;
    }
    int ret = usb_get_string_simple(handle, index, buf, len);
    return ret > 0 ? ret : usbcomm_error(ret, "libusb_get_string");
}

int libusb_get_interrupt(usb_dev_handle *handle, unsigned char *buf, int len, int timeout)
{
    if (handle == NULL) {
        return -1;
    }
    int ret = usb_interrupt_read(handle, USB_ENDPOINT_IN | 1, reinterpret_cast<char *>(buf), len,
                                 timeout);
    // A stalled endpoint is cleared; the result is then that of the clearing.
    if (ret == -EPIPE) {
        // A successful clearing gives 0, so the stalled read reports no data and the caller has to
        // read again.
        ret = usb_clear_halt(handle, USB_ENDPOINT_IN | 1);
    }
    return ret > 0 ? ret : usbcomm_error(ret, "libusb_get_interrupt");
}

// The initialisers are positional. get_report and set_report have the same signature, so swapping
// them would still compile.
usb_communication_subdriver_t usb_subdriver = {
    USB_SUBDRIVER_VERSION, USB_SUBDRIVER_NAME, usbcomm_open,      usbcomm_close,
    libusb_get_report,     libusb_set_report,  libusb_get_string, libusb_get_interrupt,
};
