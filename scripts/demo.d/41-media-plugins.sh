#!/usr/bin/env bash
# Media-server plug-ins for metadata, thumbnails and images, driven by
# sorbo-plugin-host on files made here with ffmpeg, ImageMagick and exiftool.
set -euo pipefail
host=$BUILD_DIR/tools/plugin-host/sorbo-plugin-host
plugins=$BUILD_DIR/plugins
cd "$DEMO_TMP"

step "The metadata, thumbnail and image plug-ins as the media server sees them"
for p in avmeta thumbmeta magickmeta simagemeta magickconv; do
  "$host" info "$plugins/${p}_plugin.so"
done

step "A 4.5-second clip with a video and an audio stream and a few tags, made with ffmpeg"
ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=640x360:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4.5 -c:v mpeg4 -c:a aac \
  -metadata title="Test pattern" -metadata genre=Demo -metadata comment="made by the demo" \
  clip.mp4
ls -l clip.mp4

step "Its metadata through avmeta_plugin (the plug-in's own lines on stderr, the fields on stdout)"
"$host" metadata "$plugins/avmeta_plugin.so" clip.mp4
step "The same fields as JSON, for scripts"
"$host" metadata "$plugins/avmeta_plugin.so" clip.mp4 --json 2>/dev/null

step "A 240-pixel thumbnail of the clip through thumbmeta_plugin, written to thumb.jpg"
"$host" image "$plugins/thumbmeta_plugin.so" clip.mp4 --width 240 >thumb.jpg
ls -l thumb.jpg
identify-im6.q16 thumb.jpg

step "A 3000x2000 photo with an EXIF date, made with convert-im6.q16 and exiftool"
convert-im6.q16 -seed 3 -size 3000x2000 plasma:fractal -quality 90 photo.jpg
exiftool -q -overwrite_original '-DateTimeOriginal=2024:06:01 18:30:00' photo.jpg
ls -l photo.jpg
step "Its size and date through magickmeta_plugin, its size through simagemeta_plugin"
"$host" metadata "$plugins/magickmeta_plugin.so" photo.jpg
"$host" metadata "$plugins/simagemeta_plugin.so" photo.jpg

step "The photo scaled to fit 160x160 through magickconv_plugin, still a JPEG"
"$host" transcode "$plugins/magickconv_plugin.so" photo.jpg --width 160 --height 160 >small.jpg
identify-im6.q16 small.jpg
