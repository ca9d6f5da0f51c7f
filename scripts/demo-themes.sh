#!/usr/bin/env bash
# Writes the demo's complete theme set under ROOT from pictures and videos
# made here: the "custom" logos, the six "dravel" frames, three "default"
# slides, the "opengl" textures (copied from TEXTURES, the build's
# demo-textures directory, which pvrenc wrote) with the start-up video, and a
# playlist of one more video. The selection file names THEME (default
# custom: the logo, then the video on SIGUSR2, the spinner on SIGUSR1).
#   bash scripts/demo-themes.sh ROOT TEXTURES [THEME]
# Needs ImageMagick with the DejaVu fonts, and gst-launch-1.0 with the base
# plug-ins (Theora, Vorbis, Ogg).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 ROOT TEXTURES [THEME]" >&2
  exit 2
fi
root=$1 textures=$2 selected=${3:-custom}
themes=$root/usr/share/Lumivane/themes
media=$root/usr/share/hestrin/media
mkdir -p "$themes/opengl" "$media" "$root/etc/hestrin.d"

picture() {  # file, size, colours, caption
  mkdir -p "$(dirname "$1")"
  convert -size "$2" "gradient:$3" -gravity center -font DejaVu-Sans-Bold -pointsize 36 \
    -fill white -annotate 0 "$4" -strip -quality 92 "$1"
}
picture "$themes/custom/tarvo-logo.jpg" 420x180 '#1a3a8a-#3fa9f5' 'LUMIVANE'
picture "$themes/custom/tarvo-logo-end.jpg" 420x180 '#3fa9f5-#1a3a8a' 'ready'
for i in 0 1 2 3 4 5; do
  picture "$themes/dravel/$i.jpg" 360x240 "hsb($((i * 60)),80%,70%)-black" "frame $i"
done
picture "$themes/default/a.jpg" 500x300 'orange-red' 'slide A'
picture "$themes/default/b.jpg" 400x260 'seagreen-navy' 'slide B'
picture "$themes/default/c.jpg" 300x200 'gold-purple' 'slide C'

for name in themes_opengl_tarvobg_gray themes_opengl_tarvobg_white circle \
  spinner-bg spinner-mask spinner-bg-mask; do
  install -m 0644 "$textures/$name.pvr" "$themes/opengl/$name.pvr"
done

# Theora video and Vorbis sound in Ogg, under the names the splash plays.
clip() {  # file, videotestsrc pattern, seconds
  gst-launch-1.0 -q oggmux name=mux ! filesink location="$1" \
    videotestsrc pattern="$2" num-buffers=$(($3 * 25)) \
    ! video/x-raw,width=854,height=480,framerate=25/1 ! theoraenc ! queue ! mux. \
    audiotestsrc wave=sine freq=440 num-buffers=$(($3 * 44100 / 1024)) \
    ! audioconvert ! vorbisenc ! queue ! mux.
  chmod 0644 "$1"
}
clip "$themes/opengl/MainAnimation_LowNoise.mp4" smpte 3
clip "$media/welcome.mp4" ball 2
printf '[hestrin]\nfilename=welcome.mp4\nsound=s\nduration=2\n' >"$root/etc/hestrin.d/welcome.conf"

printf '%s\n' "$selected" >"$themes/lumivane.conf"
