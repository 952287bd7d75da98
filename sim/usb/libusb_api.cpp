// Stand-in for libusb 0.1 (libusb-0.1.so.4): simulated buses with USB UPSes
// behind serial-over-USB bridges, described by a scenario file, steered at
// run time through an append-only control file, and recorded in a journal.
//
// Environment:
//   USBSIM_SCENARIO  scenario file, read at the first library call
//   USBSIM_CONTROL   control file; lines appended to it are applied at the
//                    next library call, in the scenario's own syntax
//   USBSIM_JOURNAL   journal file; one line per transfer and per command
//                    line the UPS received
//
// This file is the libusb 0.1 surface; usbsim.h names the rest.
#include <usb.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "usbsim.h"

// Gives the functions unmangled C names and keeps them visible to programs even when the library
// is built with hidden symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// Declared by usb.h outside its extern "C" block; a global variable's name
// is not mangled either way.
__attribute__((visibility("default"))) struct usb_bus *usb_busses = nullptr;
// Lets a program tell the stand-in from the real library.
SIM_EXPORT const char usbsim_version[] = "usbsim 1";

using namespace usbsim;

namespace
{

// Records the text that usb_strerror returns and hands back the negated error, so a caller can
// return fail(EPIPE, ...) directly.
int fail(int err, const char *what)
{
    st().last_error = std::string(what) + ": " + strerror(err);
    return -err;
}

} // namespace

// What a program holds after usb_open. The generation is the device's value at that moment, and
// live compares it with the current one.
struct usb_dev_handle {
    Device *device;
    unsigned generation;
};

namespace
{

// The device behind a handle, or nullptr (with the error set) when it is
// gone.
Device *live(usb_dev_handle *h, const char *what)
{
    // Comes before the checks, because pending control lines may unplug the very device this call
    // is about.
    ensure_loaded();
    if (h == nullptr) {
        fail(EINVAL, what);
        return nullptr;
    }
    Device *d = h->device;
    // A plugged device is not enough: if its generation has changed since the open, the handle
    // belongs to an earlier connection and stays dead.
    if (!d->plugged || d->generation != h->generation) {
        fail(ENODEV, what);
        return nullptr;
    }
    return d;
}

// UTF-8 text to UTF-16 code units (no surrogates; others become U+FFFD).
std::vector<uint16_t> utf16(const std::string &s)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // U+FFFD with a length of 1 is the default, so a byte that starts no supported sequence
        // yields one replacement and the loop still moves on. A four-byte character therefore
        // becomes four replacements.
        uint32_t cp = 0xfffd;
        int len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
            // For example, the bytes 0xc3 0xa9 give (3 << 6) | 0x29, which is 0xe9. Continuation
            // bytes are masked but not checked.
            cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f);
            len = 2;
        } else if ((c & 0xf0) == 0xe0 && i + 2 < s.size()) {
            cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
            len = 3;
        }
        out.push_back(cp > 0xffff ? 0xfffd : static_cast<uint16_t>(cp));
        i += len;
    }
    return out;
}

// Raw descriptor bytes (length byte, type 3, UTF-16LE text) for index, or
// a negative error.
int raw_descriptor(Device &d, int index, std::string &out, bool noack)
{
    // Index 0 is not text but the list of languages: length 4, type 3 and the single language id
    // 0x0409, low byte first. The explicit length 4 fixes the size of the string built here.
    if (index == 0) {
        out = std::string("\x04\x03\x09\x04", 4);
        return 0;
    }
    std::optional<std::string> text = descriptor_text(d, index, noack);
    if (!text) {
        return fail(EPIPE, "error sending control message");
    }
    std::vector<uint16_t> units = utf16(*text);
    // The total length has to fit in the first byte: 126 units make 2 + 252 = 254, while 127 would
    // make 256.
    if (units.size() > 126) {
        units.resize(126);
    }
    out.assign(1, static_cast<char>(2 + 2 * units.size()));
    out += static_cast<char>(USB_DT_STRING);
    for (uint16_t u : units) {
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>(u >> 8);
    }
    return 0;
}

} // namespace

SIM_EXPORT void usb_init(void)
{
    ensure_loaded();
}

// Forgets every bus, device and fault and reads the environment again at
// the next call, so that one test process can run several scenarios.
// Handles opened before are invalid afterwards.
SIM_EXPORT void usbsim_reset(void)
{
    // The old state is swapped out and deleted, leaving a new one in its place. It owned the bus
    // structures that usb_busses points to, so that pointer must be cleared as well.
    State *fresh = new State;
    std::swap(*fresh, st());
    delete fresh;
    usb_busses = nullptr;
}

SIM_EXPORT void usb_set_debug(int) {}

// Rebuilds the linked list of buses from the simulated state, in scenario order. The list nodes
// live inside the state, so callers must not free them.
SIM_EXPORT int usb_find_busses(void)
{
    ensure_loaded();
    State &s = st();
    usb_bus *prev = nullptr;
    usb_busses = nullptr;
    for (auto &b : s.buses) {
        usb_bus &u = b->bus;
        snprintf(u.dirname, sizeof u.dirname, "%s", b->name.c_str());
        u.prev = prev;
        u.next = nullptr;
        u.location = (uint32_t)atoi(b->name.c_str());
        u.root_dev = nullptr;
        if (prev) {
            prev->next = &u;
        } else {
            usb_busses = &u;
        }
        prev = &u;
    }
    // Only growth since the last call counts as change. The min keeps the unsigned subtraction
    // from wrapping: going from 2 linked buses to 3 gives 1, and from 2 to 1 gives 0.
    int changes = (int)(s.buses.size() - std::min(s.buses.size(), s.linked_buses));
    s.linked_buses = s.buses.size();
    journal("find_busses %zu", s.buses.size());
    return changes;
}

// Links the plugged devices into the list of their bus, matched by bus name. The lists are rebuilt
// each time, so an unplugged device disappears from them here. The result is the number of devices
// now present, not the number of changes.
SIM_EXPORT int usb_find_devices(void)
{
    ensure_loaded();
    State &s = st();
    int count = 0;
    for (auto &b : s.buses) {
        struct usb_device *prev = nullptr;
        b->bus.devices = nullptr;
        for (auto &d : s.devices) {
            if (!d->plugged || d->bus != b->name) {
                continue;
            }
            fill_device_struct(*d, *b);
            d->dev.prev = prev;
            if (prev) {
                prev->next = &d->dev;
            } else {
                b->bus.devices = &d->dev;
            }
            prev = &d->dev;
            count++;
        }
    }
    journal("find_devices %d", count);
    return count;
}

SIM_EXPORT struct usb_bus *usb_get_busses(void)
{
    return usb_busses;
}

SIM_EXPORT usb_dev_handle *usb_open(struct usb_device *dev)
{
    ensure_loaded();
    Device *d = nullptr;
    for (auto &x : st().devices) {
        // Compared by address only, so a pointer that belongs to no simulated device is refused
        // without being read.
        if (&x->dev == dev) {
            d = x.get();
        }
    }
    if (d == nullptr) {
        fail(ENODEV, "failed to open device");
        return nullptr;
    }
    char what[LIBUSB_PATH_MAX + 64];
    snprintf(what, sizeof what, "failed to open /dev/bus/usb/%s/%s", d->bus.c_str(),
             d->filename.c_str());
    // The order matters: an unplugged device fails before take_fault runs, so it does not use up a
    // scripted fault, and a scripted fault takes precedence over the device's standing open
    // failure.
    int err = 0;
    if (!d->plugged) {
        err = ENODEV;
    } else if (auto f = take_fault(*d, "open")) {
        err = f->err;
    } else if (d->open_fails) {
        err = EACCES;
    }
    if (err != 0) {
        fail(err, what);
        journal("open %s %s/%s rc=%d", d->name.c_str(), d->bus.c_str(), d->filename.c_str(), -err);
        return nullptr;
    }
    journal("open %s %s/%s bridge=%s rc=0", d->name.c_str(), d->bus.c_str(), d->filename.c_str(),
            bridge_name(d->bridge));
    // The handle belongs to the caller until usb_close deletes it. It points at the device and
    // does not own it.
    return new usb_dev_handle{d, d->generation};
}

// Does not go through live, so that a handle can still be closed and freed after its device was
// unplugged.
SIM_EXPORT int usb_close(usb_dev_handle *h)
{
    ensure_loaded();
    if (h == nullptr) {
        return -EINVAL;
    }
    journal("close %s", h->device->name.c_str());
    delete h;
    return 0;
}

SIM_EXPORT struct usb_device *usb_device(usb_dev_handle *h)
{
    return h ? &h->device->dev : nullptr;
}

// Simulates what can stop a claim, in order: a scripted fault, an attached kernel driver, then a
// number of busy answers. With claim_failures at 2 and no driver attached, two claims return
// -EBUSY and the third succeeds. Claims blocked by the driver do not lower that number.
SIM_EXPORT int usb_claim_interface(usb_dev_handle *h, int interface)
{
    Device *d = live(h, "could not claim interface");
    int rc = 0;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "claim")) {
        rc = fail(f->err, "could not claim interface");
    } else if (d->kernel_driver) {
        rc = fail(EBUSY, "could not claim interface");
    } else if (d->claim_failures > 0) {
        d->claim_failures--;
        rc = fail(EBUSY, "could not claim interface");
    }
    journal("claim %s %d rc=%d", h ? h->device->name.c_str() : "-", interface, rc);
    return rc;
}

// No claim is remembered anywhere, so releasing an interface that was never claimed also succeeds.
SIM_EXPORT int usb_release_interface(usb_dev_handle *h, int interface)
{
    Device *d = live(h, "could not release interface");
    journal("release %s %d", h ? h->device->name.c_str() : "-", interface);
    return d ? 0 : -ENODEV;
}

SIM_EXPORT int usb_set_altinterface(usb_dev_handle *h, int alternate)
{
    Device *d = live(h, "could not set alt interface");
    journal("altinterface %s %d rc=%d", h ? h->device->name.c_str() : "-", alternate,
            d ? 0 : -ENODEV);
    return d ? 0 : -ENODEV;
}

SIM_EXPORT int usb_set_configuration(usb_dev_handle *h, int)
{
    return live(h, "could not set config") ? 0 : -ENODEV;
}

SIM_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle *h, int interface)
{
    Device *d = live(h, "could not detach kernel driver from interface");
    int rc = 0;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "detach")) {
        rc = fail(f->err, "could not detach kernel driver from interface");
    } else if (!d->kernel_driver) {
        rc = fail(ENODATA, "could not detach kernel driver from interface");
    } else {
        // Lets a later usb_claim_interface get past its driver check. A second detach then fails
        // with -ENODATA.
        d->kernel_driver = false;
    }
    journal("detach %s %d rc=%d", h ? h->device->name.c_str() : "-", interface, rc);
    return rc;
}

SIM_EXPORT int usb_get_driver_np(usb_dev_handle *h, int, char *name, unsigned int namelen)
{
    Device *d = live(h, "could not get bound driver");
    if (d == nullptr) {
        return -ENODEV;
    }
    if (!d->kernel_driver) {
        return fail(ENODATA, "could not get bound driver");
    }
    snprintf(name, namelen, "usbhid");
    return 0;
}

// Carries command bytes to the UPS. They collect in pending until a carriage return completes a
// line; run_command then answers it, and the answer goes to queue, where usb_interrupt_read picks
// it up.
SIM_EXPORT int usb_control_msg(usb_dev_handle *h, int requesttype, int request, int value,
                               int index, char *bytes, int size, int timeout)
{
    Device *d = live(h, "error sending control message");
    int rc;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "control")) {
        rc = fail(f->err, "error sending control message");
    } else {
        // The bridge decides which value is accepted: 2 for ippon and 0x200 for the others.
        // Krauler bridges refuse this route altogether, as does any other request or request type.
        int wanted_value = d->bridge == Bridge::ippon ? 2 : 0x200;
        if (d->bridge == Bridge::krauler || requesttype != 0x21 || request != 9 ||
            value != wanted_value || size < 0 || (size > 0 && bytes == nullptr)) {
            rc = fail(EPIPE, "error sending control message");
        } else {
            // Copying stops at the first zero byte, so the padding of a fixed-size packet is not
            // taken as command text. An 8-byte packet holding "Q1\r" and zeros adds three bytes,
            // yet rc is still 8, since the whole packet was accepted.
            for (int i = 0; i < size && bytes[i] != '\0'; i++) {
                d->pending += bytes[i];
            }
            rc = size;
        }
    }
    journal("control %s type=0x%02x request=0x%02x value=0x%04x index=%d size=%d timeout=%d "
            "rc=%d data=%s",
            h ? h->device->name.c_str() : "-", requesttype, request, value, index, size, timeout,
            rc, bytes && size > 0 ? hex(bytes, size).c_str() : "");
    // Runs after the transfer has been journalled, so that its line stands before anything the
    // commands write.
    if (rc > 0) {
        size_t cr;
        // A command may span several transfers, and one transfer may complete several. With
        // "Q1\rQ" pending, "Q1\r" is run and "Q" waits for more.
        while ((cr = d->pending.find('\r')) != std::string::npos) {
            std::string line = d->pending.substr(0, cr + 1);
            d->pending.erase(0, cr + 1);
            d->queue += run_command(*d, line);
        }
    }
    return rc;
}

// Hands out the queued reply one packet at a time. With nothing queued it reports a timeout at
// once; the timeout argument is only journalled.
SIM_EXPORT int usb_interrupt_read(usb_dev_handle *h, int ep, char *bytes, int size, int timeout)
{
    Device *d = live(h, "error reading from interrupt endpoint");
    int rc;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "interrupt")) {
        rc = fail(f->err, "error reading from interrupt endpoint");
    } else if (ep != 0x81 || size < 0) {
        rc = fail(EPIPE, "error reading from interrupt endpoint");
    } else if (d->queue.empty() || d->bridge == Bridge::krauler) {
        rc = fail(ETIMEDOUT, "error reading from interrupt endpoint");
    } else {
        // A read returns at most one packet, 64 bytes on ippon and 8 elsewhere, and the rest stays
        // queued. A 47-byte reply read through 8-byte packets takes five full reads and one of 7.
        size_t packet = d->bridge == Bridge::ippon ? 64 : 8;
        size_t n = std::min({(size_t)size, packet, d->queue.size()});
        memcpy(bytes, d->queue.data(), n);
        d->queue.erase(0, n);
        rc = (int)n;
    }
    journal("interrupt %s ep=0x%02x size=%d timeout=%d rc=%d data=%s",
            h ? h->device->name.c_str() : "-", ep, size, timeout, rc,
            rc > 0 ? hex(bytes, rc).c_str() : "");
    return rc;
}

// The simulated bridges take no interrupt writes: a live device answers -EPIPE and a missing one
// -ENODEV.
SIM_EXPORT int usb_interrupt_write(usb_dev_handle *h, int ep, const char *, int size, int)
{
    Device *d = live(h, "error writing to interrupt endpoint");
    journal("interrupt_write %s ep=0x%02x size=%d", h ? h->device->name.c_str() : "-", ep, size);
    return d ? fail(EPIPE, "error writing to interrupt endpoint") : -ENODEV;
}

// Refused on a live device as well, and not journalled; the same holds for usb_bulk_read.
SIM_EXPORT int usb_bulk_write(usb_dev_handle *h, int, const char *, int, int)
{
    return live(h, "error writing to bulk endpoint") ? fail(EPIPE, "error writing to bulk endpoint")
                                                     : -ENODEV;
}

SIM_EXPORT int usb_bulk_read(usb_dev_handle *h, int, char *, int, int)
{
    return live(h, "error reading from bulk endpoint")
               ? fail(EPIPE, "error reading from bulk endpoint")
               : -ENODEV;
}
// Returns the raw descriptor, including its length and type bytes, cut to buflen.
SIM_EXPORT int usb_get_string(usb_dev_handle *h, int index, int langid, char *buf, size_t buflen)
{
    Device *d = live(h, "error sending control message");
    int rc;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "string"); f && f->err) {
        rc = fail(f->err, "error sending control message");
    } else {
        std::string raw;
        rc = raw_descriptor(*d, index, raw, f && f->effect == "noack");
        if (rc == 0) {
            size_t n = std::min(raw.size(), buflen);
            if (f && f->effect == "truncated") {
                // Halves the data but not the length byte inside it: a 10-byte descriptor returns
                // 5 bytes that still announce 10.
                n = std::min(n, raw.size() / 2);
            }
            memcpy(buf, raw.data(), n);
            rc = (int)n;
        }
    }
    journal("string %s index=%d langid=0x%04x size=%zu rc=%d data=%s",
            h ? h->device->name.c_str() : "-", index, langid, buflen, rc,
            rc > 0 ? hex(buf, rc).c_str() : "");
    return rc;
}

// Returns the text as single bytes with a terminator, without the descriptor header. The result
// counts the characters, not the terminator.
SIM_EXPORT int usb_get_string_simple(usb_dev_handle *h, int index, char *buf, size_t buflen)
{
    Device *d = live(h, "error sending control message");
    int rc;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "string"); f && f->err) {
        rc = fail(f->err, "error sending control message");
    } else if (index == 0 || buflen == 0) {
        // Index 0 holds language ids rather than text, and an empty buffer has no room for the
        // terminator written below.
        rc = fail(EINVAL, "invalid arguments");
    } else {
        std::string raw;
        rc = raw_descriptor(*d, index, raw, f && f->effect == "noack");
        if (f && f->effect == "truncated") {
            // At least the two header bytes remain. A 10-byte descriptor with four characters
            // shrinks to 5 bytes, of which the loop below can use one whole unit. If
            // raw_descriptor failed, rc is still negative and the resized bytes are ignored.
            raw.resize(std::max<size_t>(2, raw.size() / 2));
        }
        if (rc == 0) {
            size_t n = 0;
            // Starts after the header, stops at an incomplete unit and keeps one byte for the
            // terminator. A unit with a non-zero high byte has no single-byte form and becomes
            // '?'; 0x00e9 is passed on as byte 0xe9.
            for (size_t i = 2; i + 1 < raw.size() && n + 1 < buflen; i += 2) {
                buf[n++] = raw[i + 1] ? '?' : raw[i];
            }
            buf[n] = '\0';
            rc = (int)n;
        }
    }
    journal("string %s index=%d simple size=%zu rc=%d data=%s", h ? h->device->name.c_str() : "-",
            index, buflen, rc, rc > 0 ? escape(buf, rc).c_str() : "");
    return rc;
}

// Serves string descriptors only. It takes no scripted faults and writes no journal line, unlike
// the two string functions above.
SIM_EXPORT int usb_get_descriptor(usb_dev_handle *h, unsigned char type, unsigned char index,
                                  void *buf, int size)
{
    Device *d = live(h, "error sending control message");
    if (d == nullptr) {
        return -ENODEV;
    }
    if (type != USB_DT_STRING || size < 0) {
        return fail(EPIPE, "error sending control message");
    }
    std::string raw;
    int rc = raw_descriptor(*d, index, raw, false);
    if (rc < 0) {
        return rc;
    }
    // A size of 2 fetches just the header, whose first byte tells the caller how much to ask for
    // next.
    size_t n = std::min(raw.size(), (size_t)size);
    memcpy(buf, raw.data(), n);
    return (int)n;
}

// The endpoint is ignored, so the result is that of usb_get_descriptor.
SIM_EXPORT int usb_get_descriptor_by_endpoint(usb_dev_handle *h, int, unsigned char type,
                                              unsigned char index, void *buf, int size)
{
    return usb_get_descriptor(h, type, index, buf, size);
}

// Apart from scripted faults this has no effect on the device: pending and queue keep their
// contents.
SIM_EXPORT int usb_clear_halt(usb_dev_handle *h, unsigned int ep)
{
    Device *d = live(h, "could not clear/halt ep");
    int rc = 0;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "clear_halt")) {
        rc = fail(f->err, "could not clear/halt ep");
    }
    journal("clear_halt %s ep=0x%02x rc=%d", h ? h->device->name.c_str() : "-", ep, rc);
    return rc;
}

// Shares the scripted faults of "clear_halt" and appears in the journal under that name.
SIM_EXPORT int usb_resetep(usb_dev_handle *h, unsigned int ep)
{
    return usb_clear_halt(h, ep);
}

// Discards a half-sent command and unread reply bytes. The generation is not changed here, so the
// handle stays usable afterwards.
SIM_EXPORT int usb_reset(usb_dev_handle *h)
{
    Device *d = live(h, "could not reset");
    int rc = 0;
    if (d == nullptr) {
        rc = -ENODEV;
    } else if (auto f = take_fault(*d, "reset")) {
        rc = fail(f->err, "could not reset");
    } else {
        d->pending.clear();
        d->queue.clear();
    }
    journal("reset %s rc=%d", h ? h->device->name.c_str() : "-", rc);
    return rc;
}

// The text lives in a static buffer that the next call overwrites, so callers must copy it to keep
// it. Successful calls here do not clear the message, so it is meaningful only right after a
// failure.
SIM_EXPORT char *usb_strerror(void)
{
    static char text[512];
    snprintf(text, sizeof text, "%s", st().last_error.c_str());
    return text;
}
