// The bus and device model: buses and devices by name and the usb_device
// records that enumeration hands out.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "usbsim.h"

namespace usbsim
{

// Keeps the lookups into the one shared State and turns a Device's settings into its embedded
// usb_device record. A bus comes into being when bus_named first hears its name, while
// device_named only searches and returns null for an unknown one. fill_device_struct takes the
// serial's string index from serial_index.
const char *bridge_name(Bridge b)
{
    switch (b) {
    case Bridge::cypress:
        return "cypress";
    case Bridge::phoenix:
        return "phoenix";
    case Bridge::ippon:
        return "ippon";
    case Bridge::krauler:
        return "krauler";
    }
    return "?";
}

State &st()
{
    static State *s = new State; // reachable until exit, also for LSan
    return *s;
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

Bus &bus_named(const std::string &name)
{
    for (auto &b : st().buses) {
        if (b->name == name) {
            return *b;
        }
    }
    if (name.empty() || name.size() > LIBUSB_PATH_MAX) {
        die("bad bus name");
    }
    // Each bus is its own heap object, so returned references and the u.bus pointers stay valid
    // when the list grows.
    auto b = std::make_unique<Bus>();
    b->name = name;
    st().buses.push_back(std::move(b));
    return *st().buses.back();
}

Device *device_named(const std::string &name)
{
    for (auto &d : st().devices) {
        if (d->name == name) {
            return d.get();
        }
    }
    return nullptr;
}

int serial_index(const Device &d)
{
    return d.bridge == Bridge::krauler ? 6 : 3;
}

void fill_device_struct(Device &d, Bus &b)
{
    struct usb_device &u = d.dev;
    // Links are reset here, so a caller has to chain the records after this call.
    u.next = u.prev = nullptr;
    snprintf(u.filename, sizeof u.filename, "%s", d.filename.c_str());
    u.bus = &b.bus;
    u.descriptor = {};
    u.descriptor.bLength = USB_DT_DEVICE_SIZE;
    u.descriptor.bDescriptorType = USB_DT_DEVICE;
    u.descriptor.bcdUSB = 0x0110;
    u.descriptor.bMaxPacketSize0 = 8;
    u.descriptor.idVendor = d.vendor_id;
    u.descriptor.idProduct = d.product_id;
    u.descriptor.bcdDevice = 0x0100;
    // Index 0 means no such string in USB; an empty but set string still gets its index.
    u.descriptor.iManufacturer = d.manufacturer ? 1 : 0;
    u.descriptor.iProduct = d.product ? 2 : 0;
    u.descriptor.iSerialNumber = d.serial ? serial_index(d) : 0;
    u.descriptor.bNumConfigurations = 1;
    u.config = nullptr;
    // File name "003" gives 3; a name without leading digits gives 0.
    u.devnum = static_cast<uint8_t>(atoi(d.filename.c_str()));
}

} // namespace usbsim
