#!/usr/bin/env python3
"""Decoding a ten-minute stereo Musepack file through mpcdec_plugin (driven by
sorbo-plugin-host, output to /dev/null) against the reference decoder mpcdec
writing to /dev/null. Prints the speed ratio: above 1 means the plug-in is faster."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

RUNS = 3


def timed(argv):
    """Best (wall, cpu) seconds over RUNS runs, and the last stderr."""
    best_wall = best_cpu = float("inf")
    err = b""
    for _ in range(RUNS):
        start = time.monotonic()
        with open(os.devnull, "wb") as null:
            proc = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE)
            err = proc.stderr.read()
            _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed: {err.decode(errors='replace')}")
        best_wall = min(best_wall, wall)
        best_cpu = min(best_cpu, usage.ru_utime + usage.ru_stime)
    return best_wall, best_cpu, err.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    args = parser.parse_args()
    for tool in ("sox", "mpcenc", "mpcdec"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps)")

    with tempfile.TemporaryDirectory(prefix="mpcdec-bench-") as tmp:
        wav = os.path.join(tmp, "long.wav")
        mpc = os.path.join(tmp, "long.mpc")
        # Pink noise keeps the encoder busy on every band.
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                        str(args.seconds), "pinknoise", "vol", "0.3"], check=True)
        subprocess.run(["mpcenc", "--silent", wav, mpc], check=True)
        os.unlink(wav)

        plugin_wall, plugin_cpu, err = timed([args.host, "decode", args.plugin, mpc])
        ref_wall, ref_cpu, _ = timed(["mpcdec", mpc, os.devnull])
        decoded = re.search(r"decoded samples: (\d+)", err)
        samples = int(decoded.group(1)) if decoded else 0
        if samples != 44100 * args.seconds:
            sys.exit(f"the plug-in decoded {samples} samples, expected {44100 * args.seconds}")

    print(f"mpcdec_plugin decode of {args.seconds} s stereo, best of {RUNS}: "
          f"{plugin_wall:.3f} s wall, {plugin_cpu:.3f} s cpu")
    print(f"mpcdec reference decode, best of {RUNS}: {ref_wall:.3f} s wall, {ref_cpu:.3f} s cpu")
    print(f"speed ratio mpcdec/plugin: {ref_wall / plugin_wall:.2f} wall, "
          f"{ref_cpu / plugin_cpu:.2f} cpu (goal >= 1)")


if __name__ == "__main__":
    main()
