#!/usr/bin/env bash
# Remakes the seed corpora of the image plug-in fuzz targets with the tools the
# tests use: small JPEG, PNG, GIF, TIFF, TGA and SGI images, one with EXIF dates,
# an animation and a file of two pages, and the files that once went wrong: cut
# short (a PNG before IEND, a JPEG before its scan, a run-length TGA) or claiming
# absurd sizes in their headers. The transcoder's seeds start with two bytes that
# choose the box.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
meta=$here/corpus/fuzz_image_metadata
conv=$here/corpus/fuzz_image_transcode
simage=$here/corpus/fuzz_simage_metadata
rm -rf "$meta" "$conv" "$simage"
mkdir -p "$meta" "$conv" "$simage"
convert=convert-im6.q16

$convert -size 24x16 gradient:red-blue -quality 70 "$tmp/gradient.jpg"
$convert -size 20x20 pattern:checkerboard "$tmp/checker.png"
$convert -size 16x12 xc:green "$tmp/green.gif"
$convert -size 8x8 xc:white -quality 60 "$tmp/dated.jpg"
exiftool -q -overwrite_original '-DateTimeOriginal=2021:05:06 07:08:09' \
  '-CreateDate=2020:01:02 03:04:05' "$tmp/dated.jpg"
$convert -size 16x12 xc:red -size 1x1 xc:blue "$tmp/animation.gif"
$convert -size 40x12 gradient:red-blue -size 8x8 xc:green -depth 8 "$tmp/pages.tif"
$convert -size 16x16 xc:gray -quality 50 "$tmp/grey.jpg"
$convert -size 64x48 xc:green "$tmp/green.png"
$convert -size 120x80 plasma: -quality 60 "$tmp/plasma.jpg"
$convert -size 16x12 plasma: -compress RLE "$tmp/runs.tga"
$convert -size 16x12 plasma: -depth 8 -compress RLE "$tmp/runs.sgi"

# Cut and patched copies. head -c cuts; the patches rewrite the picture size in the
# header (with the CRC a PNG header needs).
head -c 60 "$tmp/green.png" >"$tmp/cut60.png"
head -c 200 "$tmp/green.png" >"$tmp/cut200.png"
head -c 150 "$tmp/plasma.jpg" >"$tmp/cut150.jpg"
head -c 300 "$tmp/runs.tga" >"$tmp/cut-runs.tga"
python3 - "$tmp" <<'PY'
import struct, sys, zlib
tmp = sys.argv[1]
def jpeg_claiming(source, target, width, height):
    b = bytearray(open(f"{tmp}/{source}", "rb").read())
    at = 2
    while b[at + 1] not in (0xC0, 0xC2):
        at += 2 + struct.unpack(">H", b[at + 2:at + 4])[0]
    struct.pack_into(">HH", b, at + 5, height, width)
    open(f"{tmp}/{target}", "wb").write(b)
jpeg_claiming("grey.jpg", "bomb-20000.jpg", 20000, 20000)
jpeg_claiming("grey.jpg", "bomb-65500.jpg", 65500, 65500)
png = bytearray(open(f"{tmp}/green.png", "rb").read())
struct.pack_into(">II", png, 16, 20000, 20000)
struct.pack_into(">I", png, 29, zlib.crc32(png[12:29]))
open(f"{tmp}/bomb.png", "wb").write(png)
gif = bytearray(open(f"{tmp}/green.gif", "rb").read())
struct.pack_into("<HH", gif, 6, 60000, 60000)
open(f"{tmp}/bomb.gif", "wb").write(gif)
tga = bytearray(open(f"{tmp}/runs.tga", "rb").read())
struct.pack_into("<HH", tga, 12, 20000, 20000)
open(f"{tmp}/bomb-runs.tga", "wb").write(tga)
PY
frame_end=$(python3 - "$tmp/plasma.jpg" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
at = 2
while b[at + 1] != 0xC0:
    at += 2 + struct.unpack(">H", b[at + 2:at + 4])[0]
print(at + 2 + struct.unpack(">H", b[at + 2:at + 4])[0])
PY
)
head -c "$frame_end" "$tmp/plasma.jpg" >"$tmp/cut-frame.jpg"

for f in gradient.jpg checker.png green.gif dated.jpg animation.gif pages.tif cut60.png \
  cut200.png cut150.jpg cut-frame.jpg bomb-20000.jpg bomb-65500.jpg bomb.png bomb.gif; do
  cp "$tmp/$f" "$meta/$f"
  { printf '\x10\x10'; cat "$tmp/$f"; } >"$conv/$f"
done
for f in gradient.jpg checker.png green.gif animation.gif pages.tif runs.tga runs.sgi cut60.png \
  cut200.png cut150.jpg cut-frame.jpg cut-runs.tga bomb-20000.jpg bomb-65500.jpg bomb.png \
  bomb.gif bomb-runs.tga; do
  cp "$tmp/$f" "$simage/$f"
done
# Inputs that fuzzing found, as they were found: PCL (its reader reads another image
# itself, which a ping deadlocks on), a TGA of 19 bits a pixel, an SGI whose tables
# lie past its end.
echo 'EBAbRRsQAAQAAAAALAAAAAAQAAwAAAIMhI+py+0Po5y02msKAA==' | base64 -d >"$conv/pcl"
echo 'AAAKAAAAAAAAAAAAEAAMABMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTGAAP97r2///Y/+AAEEpGSUYAAQEAAAEAAz7FAQBJRU5ELgDQLgDQLgDQLgDQLgDQLgDQAQABAAAAAPn///8AAAAAAAAAAAAAAAAAAAAVTzUtNRUTJxweFyAOExETJhVPNS01FSZPT09PT09PT09Psk/T' |
  base64 -d >"$simage/tga-19-bits"
echo 'AdqUAQEuANAuANAuANAuAAAA/wAA/wAAAP8AAP8AAP8A/wAA/wAA/wAA/wDQLgA=' | base64 -d >"$simage/sgi-tables-outside"
echo 'R0lGODlhEAAMAPAAAACAAAAABCH5AAAAAAAQLAAAAAAQAAwAAAIMhI+py+0Po5y02msKADs=' |
  base64 -d >"$simage/gif-empty-control-extension"
printf 'not an image' >"$meta/text"
printf 'not an image' >"$simage/text"
# TrueType's signature: readable as a font sample, not writable back.
printf '\x0c\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\x52' >"$conv/font-signature"
{ printf '\x00\x20'; cat "$tmp/checker.png"; } >"$conv/empty-box.png"
ls -l "$meta" "$conv" "$simage"
