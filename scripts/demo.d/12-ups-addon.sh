#!/usr/bin/env bash
# The UPS addon whole, as the HAL daemon runs it: a private system bus, the
# HAL daemon stand-in starting the addon that the device's info.addons
# names, a simulated USB UPS going on battery and running down, a SetBeeper
# call, a restart of the system bus while mains returns, and the Shutdown
# method.
set -euo pipefail

sim=$BUILD_DIR/sim/hald/hald-sim
addon_dir=$BUILD_DIR/ups-hal-addon/frame
udi=/org/freedesktop/Hal/devices/usb_device_665_5161_ups
dir=$DEMO_TMP/ups-addon
mkdir -p "$dir"

cat >"$dir/scenario" <<'SCENARIO'
device ups
vendor_id 0665
product_id 5161
bits 00001001
battery.voltage 13.60
SCENARIO
: >"$dir/control"
# The addon runs as the HAL daemon's account "haldaemon"; here it comes from
# nss_wrapper's files instead of the machine's.
printf 'root:x:0:0:root:/root:/bin/sh\nhaldaemon:x:0:0:HAL daemon:/nonexistent:/usr/sbin/nologin\n' \
    >"$dir/passwd"
printf 'root:x:0:\n' >"$dir/group"

export USBSIM_SCENARIO=$dir/scenario USBSIM_CONTROL=$dir/control USBSIM_JOURNAL=$dir/usb.journal
export LD_LIBRARY_PATH=$BUILD_DIR/sim/usb/lib:$BUILD_DIR/platform/hal${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket
export NSS_WRAPPER_PASSWD=$dir/passwd NSS_WRAPPER_GROUP=$dir/group TAVO_HAL_DEBUG=1

bus_pid= sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
    return 0
}
trap cleanup EXIT
start_bus() {
    LD_PRELOAD=libnss_wrapper.so dbus-daemon --config-file="$SOURCE_DIR/sim/hald/system-bus.conf" \
        --address="$DBUS_SYSTEM_BUS_ADDRESS" --nofork --nopidfile >>"$dir/bus.log" 2>&1 &
    bus_pid=$!
    for _ in $(seq 100); do [ -S "$dir/system_bus_socket" ] && break; sleep 0.05; done
}
bus_names() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.ListNames | grep -c 'string ":' || true
}
ups() { printf 'device ups\n%s\n' "$@" >>"$dir/control"; }
polls() { grep -c '^command ups Q1' "$dir/usb.journal" 2>/dev/null || true; }
wait_polls() {
    local until=$(($(polls) + $1))
    for _ in $(seq 400); do (($(polls) >= until)) && break; sleep 0.05; done
}
call() {
    gdbus call --address "$addr" --dest org.freedesktop.Hal --object-path "$udi" \
        --method "org.freedesktop.Hal.Device.UPS.$1" "${@:2}" 2>&1 | sed 's/^/  gdbus: /'
}
show() {
    "$sim" --list "$addr" "$udi" |
        grep -E 'ac_adaptor.present|charge_level.(current|capacity_state)|is_discharging' |
        sed 's/^ */  hal: /'
}
addon_log() { sed -e '/^$/d' -e 's/^/  addon: /' "$dir/addon.err"; : >"$dir/addon.err"; }

step "UPS addon: HAL starts the addon that the device's info.addons names"
start_bus
LD_PRELOAD=libnss_wrapper.so "$sim" --address "unix:dir=$dir" --address-file "$dir/hald.addr" \
    --journal "$dir/hald.journal" --udi "$udi" --property info.addons=string:ups-hal-addon \
    --property info.category=string:battery --addon-dir "$addon_dir" --exit-with-addon \
    >>"$dir/addon.out" 2>>"$dir/addon.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$dir/hald.addr" ] && break; sleep 0.05; done
addr=$(cat "$dir/hald.addr")
for _ in $(seq 200); do grep -q '^ready ' "$dir/hald.journal" 2>/dev/null && break; sleep 0.05; done
sed -n '2,$s/^/  addon: /p' "$dir/addon.out"
addon_log
# The alarm levels come from HAL's own policy, not from the UPS.
for level in low:20 warning:40; do
    dbus-send --peer="$addr" --print-reply=literal "$udi" \
        org.freedesktop.Hal.Device.SetPropertyInteger \
        "string:battery.charge_level.${level%:*}" "int32:${level#*:}" >/dev/null
done
wait_polls 1
show

step "UPS addon: mains fails; HAL follows at the next 2-second poll (11.70 V of 10.40-13.00 V)"
ups "bits 10001001" "battery.voltage 11.70" "input.voltage 0.0"
wait_polls 2
show

step "UPS addon: the battery runs down to 11.20 V, then to 10.50 V"
ups "battery.voltage 11.20"
wait_polls 2
show
ups "bits 11001001" "battery.voltage 10.50"
wait_polls 2
show

step "UPS addon: SetBeeper, called through the HAL daemon"
: >"$dir/addon.out"
call SetBeeper true
sed 's/^/  addon: /' "$dir/addon.out"
addon_log

step "UPS addon: the system bus restarts; the addon reconnects and keeps polling"
echo "  connections on the bus: $(bus_names)"
kill "$bus_pid"
wait "$bus_pid" 2>/dev/null || true
echo "  the bus is gone; mains returns meanwhile"
ups "bits 00001001" "battery.voltage 13.60" "input.voltage 230.0"
wait_polls 4
show
echo "  the bus is back"
start_bus
for _ in $(seq 160); do (($(bus_names) >= 2)) && break; sleep 0.05; done
echo "  connections on the bus: $(bus_names)"
addon_log

step "UPS addon: Shutdown, called through the HAL daemon"
: >"$dir/addon.out"
call Shutdown || true
status=0
wait "$sim_pid" || status=$?
sim_pid=
echo "  the addon ended with status $status"
sed 's/^/  addon: /' "$dir/addon.out"
addon_log | grep -v 'hald-sim:' || true
grep -E '^command ups (C|S)' "$dir/usb.journal" | sed 's/^/  ups received: /'
