#!/usr/bin/env bash
# The UPS addon's USB transport against simulated UPSes: one behind each of
# the four serial-over-USB bridges, found by its USB IDs and asked "Q1\r".
set -euo pipefail

probe=$BUILD_DIR/ups-hal-addon/usb/ups-usb-probe
export LD_LIBRARY_PATH=$BUILD_DIR/sim/usb/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

run_bridge() {
  local bridge=$1 ids=$2 wire=$3
  local dir=$DEMO_TMP/ups-usb-$bridge
  mkdir -p "$dir"
  cat >"$dir/scenario" <<SCENARIO
device ups
vendor_id ${ids%:*}
product_id ${ids#*:}
bridge $bridge
manufacturer Simulated
product Q1 UPS ($bridge)
serial SIM-$bridge
input.voltage 229.5
ups.load 23
SCENARIO
  step "ups-hal-addon USB: $bridge bridge ($ids) answers Q1"
  USBSIM_SCENARIO=$dir/scenario USBSIM_JOURNAL=$dir/journal "$probe" Q1
  echo "-- on the wire:"
  grep -E "^($wire) " "$dir/journal" | sed 's/^/   /'
}

# cypress and phoenix: 8-byte control transfers out, 8-byte interrupt reads
# back; phoenix first empties the bridge (the reads that time out).
run_bridge cypress 0665:5161 'control|interrupt'
run_bridge phoenix 06da:0601 'control|interrupt'
# ippon: control value 2, the whole answer in one read of up to 64 bytes.
run_bridge ippon 06da:0003 'control|interrupt'
# krauler: no serial line at all; string descriptor 3 holds the status.
run_bridge krauler 0001:0000 'string ups index=3'
