#!/usr/bin/env bash
# Remakes the seed corpora of the image plug-in fuzz targets with the tools the
# tests use: small JPEG, PNG and GIF images, one with EXIF dates. The transcoder's
# seeds start with two bytes that choose the box.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
meta=$here/corpus/fuzz_image_metadata
conv=$here/corpus/fuzz_image_transcode
rm -rf "$meta" "$conv"
mkdir -p "$meta" "$conv"

convert-im6.q16 -size 24x16 gradient:red-blue -quality 70 "$tmp/gradient.jpg"
convert-im6.q16 -size 20x20 pattern:checkerboard "$tmp/checker.png"
convert-im6.q16 -size 16x12 xc:green "$tmp/green.gif"
convert-im6.q16 -size 8x8 xc:white -quality 60 "$tmp/dated.jpg"
exiftool -q -overwrite_original '-DateTimeOriginal=2021:05:06 07:08:09' \
  '-CreateDate=2020:01:02 03:04:05' "$tmp/dated.jpg"

for f in "$tmp"/*.jpg "$tmp"/*.png "$tmp"/*.gif; do
  name=$(basename "$f")
  cp "$f" "$meta/$name"
  { printf '\x10\x10'; cat "$f"; } >"$conv/$name"
done
printf 'not an image' >"$meta/text"
# TrueType's signature: readable as a font sample, not writable back.
printf '\x0c\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\x52' >"$conv/font-signature"
{ printf '\x00\x20'; cat "$tmp/checker.png"; } >"$conv/empty-box.png"
ls -l "$meta" "$conv"
