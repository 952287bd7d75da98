# UPS addon: the state publication to HAL, against the HAL daemon stand-in.
set -euo pipefail
sim="$BUILD_DIR/sim/hald/hald-sim"
publish="$BUILD_DIR/ups-hal-addon/frame/ups-hal-publish"
udi=/org/freedesktop/Hal/devices/ups
dev_iface=org.freedesktop.Hal.Device
# One journal entry per line, each property of a change set indented below it.
show_journal() { sed -e 's/ \([a-z0-9_.]*=\)/\n      \1/g' -e 's/^/  /' "$DEMO_TMP/journal"; }

step "UPS addon: start the HAL daemon stand-in on a private D-Bus address"
"$sim" --address "unix:dir=$DEMO_TMP" --address-file "$DEMO_TMP/hald.addr" \
    --journal "$DEMO_TMP/journal" >/dev/null &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$DEMO_TMP/hald.addr" ] && break; sleep 0.05; done
addr=$(cat "$DEMO_TMP/hald.addr")
echo "hald-sim listens on $addr"

step "UPS addon: publish the fixed battery properties and one poll's values"
export UDI=$udi HALD_DIRECT_ADDR=$addr
"$publish" --init battery.charge=87.4 battery.charge.low=20 battery.voltage=13.50 \
    ups.model="Smart 1000" battery.type=PbAc status=OL
echo "HAL received these change sets and capabilities:"
show_journal

step "UPS addon: read them back with dbus-send (the warning level is derived from the low level)"
for key in battery.charge_level.current battery.charge_level.warning battery.voltage.current; do
    printf '  %-36s ' "$key"
    dbus-send --peer="$addr" --print-reply=literal "$udi" "$dev_iface.GetPropertyInteger" \
        "string:$key" | sed 's/^ *int32 //'
done
for key in battery.model battery.technology battery.charge_level.capacity_state; do
    printf '  %-36s ' "$key"
    dbus-send --peer="$addr" --print-reply "$udi" "$dev_iface.GetPropertyString" \
        "string:$key" | sed -n 's/^ *string "\(.*\)"$/\1/p'
done

step "UPS addon: the same poll again sends an empty change set; on battery only the booleans change"
: >"$DEMO_TMP/journal"
"$publish" battery.charge=87.4
"$publish" status=OB,LB
show_journal
printf '  ac_adaptor.present = '
gdbus call --address "$addr" --dest org.freedesktop.Hal --object-path "$udi" \
    --method "$dev_iface.GetPropertyBoolean" ac_adaptor.present
