#!/usr/bin/env bash
# The whole Q1 driver against a simulated USB UPS and the HAL daemon stand-in:
# mains fails, the battery runs down, mains returns, and HAL follows.
set -euo pipefail

sim=$BUILD_DIR/sim/hald/hald-sim
poll=$BUILD_DIR/ups-hal-addon/driver/ups-driver-poll
udi=/org/freedesktop/Hal/devices/usb_ups
dir=$DEMO_TMP/ups-driver
mkdir -p "$dir"

# The UPS: a Cypress bridge (0665:5161) with a 12 V battery, on mains.
cat >"$dir/scenario" <<'SCENARIO'
device ups
vendor_id 0665
product_id 5161
bits 00001001
battery.voltage 13.60
SCENARIO
: >"$dir/control"
export USBSIM_SCENARIO=$dir/scenario USBSIM_CONTROL=$dir/control USBSIM_JOURNAL=$dir/usb.journal
export LD_LIBRARY_PATH=$BUILD_DIR/sim/usb/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# What the UPS does next: lines appended to the control file apply at the
# driver's next USB call.
ups() { printf 'device ups\n%s\n' "$@" >>"$dir/control"; }
prop() {
    dbus-send --peer="$addr" --print-reply=literal "$udi" \
        "org.freedesktop.Hal.Device.GetProperty$1" "string:$2" | sed 's/^ *[a-z0-9]* //'
}
polls() { grep -c '^command ups Q1' "$dir/usb.journal" 2>/dev/null || true; }
show() {
    # Once the UPS has seen two more status queries, the poll that saw the
    # change has published everything.
    local until=$(($(polls) + 2))
    for _ in $(seq 200); do (($(polls) >= until)) && break; sleep 0.05; done
    printf '  %-40s %s\n' ac_adaptor.present "$(prop Boolean ac_adaptor.present)" \
        battery.charge_level.current "$(prop Integer battery.charge_level.current)" \
        battery.charge_level.capacity_state "$(prop String battery.charge_level.capacity_state)"
}

step "UPS driver: HAL starts the driver for a UPS on mains (polling every 0.5 s)"
"$sim" --address "unix:dir=$dir" --address-file "$dir/hald.addr" \
    --udi "$udi" --exec "$poll" --interval-ms 500 >/dev/null 2>"$dir/driver.log" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$dir/hald.addr" ] && break; sleep 0.05; done
addr=$(cat "$dir/hald.addr")
for _ in $(seq 200); do (($(polls) >= 2)) && break; sleep 0.05; done
sed -e '/^$/d' -e 's/^/  driver: /' "$dir/driver.log"
# The alarm levels come from HAL's own policy, not from the UPS.
dbus-send --peer="$addr" --print-reply=literal "$udi" org.freedesktop.Hal.Device.SetPropertyInteger \
    string:battery.charge_level.low int32:20 >/dev/null
dbus-send --peer="$addr" --print-reply=literal "$udi" org.freedesktop.Hal.Device.SetPropertyInteger \
    string:battery.charge_level.warning int32:40 >/dev/null
show

step "UPS driver: mains fails; the UPS runs on its battery (11.70 V of 10.40-13.00 V)"
ups "bits 10001001" "battery.voltage 11.70" "input.voltage 0.0"
show

step "UPS driver: the battery runs down to 11.20 V, then to 10.50 V"
ups "battery.voltage 11.20"
show
ups "battery.voltage 10.50"
show

step "UPS driver: mains returns and the battery charges up again"
ups "bits 00001001" "battery.voltage 13.60" "input.voltage 230.0"
show

step "UPS driver: HAL ends the driver"
kill "$sim_pid"
wait "$sim_pid" || true
trap - EXIT
tail -n 2 "$dir/driver.log" | sed 's/^/  driver: /'
