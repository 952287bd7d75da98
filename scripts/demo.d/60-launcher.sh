# The name-server launcher hands its command line and fixed tables to
# JLI_Launch; here the libjli double records the call instead of starting Java.
set -euo pipefail
layout=$DEMO_TMP/runtime
mkdir -p "$layout/bin" "$layout/lib/amd64/jli"
cp "$BUILD_DIR/launcher/nameserv-launcher" "$layout/bin/"
cp "$BUILD_DIR/sim/jli/libjli.so" "$layout/lib/amd64/jli/"
export JLI_SIM_ARGS_FILE=$DEMO_TMP/jli-launch.txt

step "Name-server launcher: libjli is looked up only relative to the program"
readelf -d "$layout/bin/nameserv-launcher" | grep -E 'NEEDED.*jli|RUNPATH'

step "Name-server launcher: the fourteen JLI_Launch arguments for 'nameserv-launcher -ORBInitialPort 1050'"
"$layout/bin/nameserv-launcher" -ORBInitialPort 1050
cat "$JLI_SIM_ARGS_FILE"

step "Name-server launcher: its exit status is JLI_Launch's result (the double returns 3)"
status=0
JLI_SIM_STATUS=3 "$layout/bin/nameserv-launcher" || status=$?
echo "exit status $status"

step "Name-server launcher: with no libjli in the run path the loader refuses to start it"
rm "$layout/lib/amd64/jli/libjli.so"
status=0
"$layout/bin/nameserv-launcher" 2>&1 || status=$?
echo "exit status $status"
