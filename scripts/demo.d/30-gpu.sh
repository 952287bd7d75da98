# gpu-metrics against two simulated GPUs (the NVML stand-in), with the clock
# moved across an hour by libfaketime while the program keeps running.
set -euo pipefail
program=$BUILD_DIR/gpu-sensor/gpu-metrics
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)
clock=$DEMO_TMP/gpu-clock

cat >"$DEMO_TMP/gpus.scenario" <<'SCENARIO'
[gpu]
name = Tesla K80
busId = 00000000:04:00.0
fanspeed = 31
temperature = 52
sbitecc.grow = 3      # three corrected errors between reads
dbitecc.grow = 1      # and one uncorrected error
[gpu]
name = Tesla M60
busId = 00000000:83:00.0
result.fan = NOT_SUPPORTED
ecc = disabled
SCENARIO

echo "2026-03-01 10:58:00" >"$clock"
coproc GPU {
  LD_LIBRARY_PATH=$BUILD_DIR/sim/nvml/lib NVML_SIM_SCENARIO=$DEMO_TMP/gpus.scenario \
    LD_PRELOAD=$faketime_lib FAKETIME_TIMESTAMP_FILE=$clock FAKETIME_NO_CACHE=1 \
    exec "$program"
}
pid=$GPU_PID
trap 'kill "$pid" 2>/dev/null || true' EXIT

# Asks for one report and prints its block (only the ECC lines with "ecc").
report() {
  echo >&"${GPU[1]}"
  local line
  while read -r line <&"${GPU[0]}"; do
    case $line in begin | end | *ecc*) echo "$line" ;; *) [ "${1:-}" = ecc ] || echo "$line" ;; esac
    [ "$line" = end ] && break
  done
}

step "gpu-metrics at 10:58: every metric of both GPUs; the fan of the M60 is not supported (0), its ECC is off (no ECC lines); the K80's counters are cleared, so no previous-hour lines yet"
report

echo "2026-03-01 10:59:00" >"$clock"
step "10:59, same hour: the previous-hour counts stay at 0 while the current counts grow"
report ecc

echo "2026-03-01 11:01:00" >"$clock"
step "11:01, a new hour: the counts read just before the clear become the previous hour's, the current ones restart"
report ecc

echo "2026-03-01 11:30:00" >"$clock"
step "11:30: the previous-hour counts are repeated, not read again"
report ecc

echo quit >&"${GPU[1]}"
status=0
wait "$pid" || status=$?
echo "gpu-metrics ended with status $status after \"quit\""
