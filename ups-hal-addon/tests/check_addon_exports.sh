#!/bin/sh
# The names outside code looks up in the addon, each defined and exported.
addon=$1
symbols=$(nm -D --defined-only "$addon" | awk '{ print $3 }') || exit 1
status=0
for name in udi halctx device_path progname dbus_methods_introspection gmain \
    exit_flag poll_interval experimental_driver upsh ac_present tavo_debug_level \
    tavo_log_level usb_subdriver dbus_filter_function dbus_init_local; do
    if ! printf '%s\n' "$symbols" | grep -qx "$name"; then
        echo "not exported: $name"
        status=1
    fi
done
# No run path: libhal, libusb and the rest are found by soname.
if readelf -d "$addon" | grep -Eq 'RPATH|RUNPATH'; then
    echo "has a run path:"
    readelf -d "$addon" | grep -E 'RPATH|RUNPATH'
    status=1
fi
for lib in libhal.so.1 libusb-0.1.so.4 libdbus-1.so.3 libdbus-glib-1.so.2 libglib-2.0.so.0; do
    readelf -d "$addon" | grep -q "NEEDED.*\[$lib\]" || { echo "not linked: $lib"; status=1; }
done
exit $status
