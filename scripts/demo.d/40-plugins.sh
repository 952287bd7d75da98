#!/usr/bin/env bash
# Media-server plug-ins: a Musepack file decoded to PCM by mpcdec_plugin and
# wrapped as a WAV file by wavenc_plugin, both driven by sorbo-plugin-host.
set -euo pipefail
host=$BUILD_DIR/tools/plugin-host/sorbo-plugin-host
plugins=$BUILD_DIR/plugins
cd "$DEMO_TMP"

step "The audio plug-ins as the media server sees them after registration"
for p in mpcdec wavenc pcmenc; do
  "$host" info "$plugins/${p}_plugin.so"
done

step "A five-second stereo tone, made with sox and encoded to Musepack with mpcenc"
sox -n -r 44100 -c 2 -b 16 tone.wav synth 5 sine 440 sine 660 vol 0.5
mpcenc --silent tone.wav song.mpc
ls -l song.mpc

step "Decode it through mpcdec_plugin: raw 16-bit PCM, the total reported on stderr"
"$host" decode "$plugins/mpcdec_plugin.so" song.mpc 2>decode.log >song.raw
cat decode.log
total=$(sed -n 's/^total samples: //p' decode.log)

step "Wrap the PCM as WAV through wavenc_plugin, then show the 44-byte header"
"$host" encode "$plugins/wavenc_plugin.so" --rate 44100 --channels 2 --samples "$total" \
  <song.raw >song.wav
od -A d -t x1 -N 44 song.wav
sox --i song.wav

step "The same as one pipe: without a total the header states the unknown length"
"$host" decode "$plugins/mpcdec_plugin.so" song.mpc 2>/dev/null |
  "$host" encode "$plugins/wavenc_plugin.so" --rate 44100 --channels 2 >piped.wav
python3 -c 'import struct, sys
h = open(sys.argv[1], "rb").read(44)
print("RIFF size 0x%08X, data size 0x%08X" % (struct.unpack_from("<I", h, 4)[0], struct.unpack_from("<I", h, 40)[0]))' piped.wav
ffmpeg -v error -nostdin -i piped.wav -f s16le - | cmp - song.raw && echo "ffmpeg decodes piped.wav back to the same samples"
