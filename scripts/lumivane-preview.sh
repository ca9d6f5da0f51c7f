#!/usr/bin/env bash
# Plays the theme selected under ROOT with the real splash on a private Xvfb,
# driven by init's signals, and writes a captioned contact sheet of what the
# screen shows. `lumivane-theme preview` runs it after reading the
# installation, and tells it the style and the pictures the splash shows.
#
# lumivane-preview.sh --root ROOT --output OUT.png --style logo|gl|frames|slideshow
#     --splash BINARY --sysroot PRIVATE_ROOT [--screen WxH] [--splash-env NAME=VALUE]...
#     [--init-record FILE] [--video] [-- PICTURE...]
#
# The splash reads ROOT through PRIVATE_ROOT, a root of symbolic links that
# lumivane-theme makes (with the boot's peers, whose environment it gives with
# --splash-env) and removes, so whatever the splash writes stays there:
# nothing is written under ROOT, which may be "/". --init-record names the
# file where the reader on init's FIFO records each line.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/preview-lib.sh
source "$here/preview-lib.sh"

root="" output="" style="" splash="" screen=854x480 priv="" init_record="" video=0
pictures=() env_for_splash=()
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --style) style=$2; shift 2 ;;
    --splash) splash=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --sysroot) priv=$2; shift 2 ;;
    --splash-env) env_for_splash+=("$2"); shift 2 ;;
    --init-record) init_record=$2; shift 2 ;;
    --video) video=1; shift ;;
    --) shift; pictures=("$@"); break ;;
    *) echo "lumivane-preview.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if [ -z "$root" ] || [ -z "$output" ] || [ -z "$style" ] || [ -z "$splash" ] || [ -z "$priv" ]; then
  echo "lumivane-preview.sh: --root, --output, --style, --splash and --sysroot are needed" >&2
  exit 2
fi
for tool in Xvfb xdpyinfo xdotool xprop import convert montage; do
  command -v "$tool" >/dev/null || { echo "lumivane-theme preview: needs $tool" >&2; exit 1; }
done
width=${screen%x*}
height=${screen#*x}
case $output in /*) ;; *) output=$PWD/$output ;; esac

work=$(mktemp -d /tmp/lumivane-preview-XXXXXX)
shots=$work/shots
mkdir -p "$shots"
# Where init's reader records VIDEO_END; without one, the splash's line
# lands in a plain file in the private root.
video_end_file=${init_record:-$priv/var/run/upstart.fifo}
# LUMIVANE_EMULATOR (e.g. "qemu-arm") runs a splash built for another
# architecture, as a cross build's tests do on a machine without binfmt;
# emulated, the splash is several times slower, and every wait grows with it.
slow=1
[ -n "${LUMIVANE_EMULATOR:-}" ] && slow=6
splash_pid=""
cleanup() {
  if [ -n "$splash_pid" ]; then
    kill -CONT "$splash_pid" 2>/dev/null || true
    kill -KILL "$splash_pid" 2>/dev/null || true
  fi
  [ -n "${preview_xvfb_pid:-}" ] && kill "$preview_xvfb_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

preview_start_xvfb "$width" "$height" "$work" ||
  { echo "lumivane-theme preview: Xvfb did not start" >&2; exit 1; }
echo "== playing the '$style' style of $root on a private Xvfb ($DISPLAY, $screen)"

blank=$(preview_screen_hash)
# Emulated, a preload is the emulated splash's (qemu's -E), not the emulator's.
emulator=()
if [ -n "${LUMIVANE_EMULATOR:-}" ]; then
  read -ra emulator <<<"$LUMIVANE_EMULATOR"
  for i in "${!env_for_splash[@]}"; do
    case ${env_for_splash[$i]} in
      LD_PRELOAD=*) emulator+=(-E "${env_for_splash[$i]}"); unset 'env_for_splash[i]' ;;
    esac
  done
fi
env "${env_for_splash[@]}" "${emulator[@]}" "$splash" >"$work/splash.log" 2>&1 &
splash_pid=$!

splash_alive() {
  kill -0 "$splash_pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$splash_pid/status" 2>/dev/null
}
if ! preview_wait_window lumivane $((20 * slow)); then
  status=0
  splash_alive || { wait "$splash_pid" || status=$?; }
  echo "lumivane-theme preview: the splash showed no window (exit status $status)" >&2
  # What the splash (or the emulator running it) said, to tell why.
  sed 's/^/  splash: /' "$work/splash.log" >&2
  exit 1
fi

# ---- Stills ------------------------------------------------------------------------
# Each picture shown is caught while the splash is held still.
play_stills() {  # word for a picture
  local last=$blank hash i=0 name
  for name in "${pictures[@]}"; do
    i=$((i + 1))
    if hash=$(preview_step_until_changed "$splash_pid" "$last" $((10 * slow))); then
      preview_shot "$shots" "$1 $i: $name"
      kill -CONT "$splash_pid"
      last=$hash
    else
      echo "   $1 $i ($name) did not show within $((10 * slow)) s"
    fi
  done
  current=$last
}

# ---- What the splash has open ---------------------------------------------------------
# The moments a screenshot waits for are also seen in the process: the video
# pipeline opens the video file, and the spinner loads the GL module.
splash_has_open() {  # file name
  local fd
  for fd in /proc/"$splash_pid"/fd/*; do
    case $(readlink "$fd" 2>/dev/null) in */"$1") return 0 ;; esac
  done
  return 1
}
splash_has_mapped() {  # file name
  grep -q "/$1\$" "/proc/$splash_pid/maps" 2>/dev/null
}
wait_for() {  # seconds, command...
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$end" ]; do "$@" && return 0; sleep 0.05; done
  return 1
}
video_started_or_ended() {
  splash_has_open MainAnimation_LowNoise.mp4 || grep -qx VIDEO_END "$video_end_file" 2>/dev/null
}

# ---- Videos ------------------------------------------------------------------------
key_colour="20 0 20"  # the overlay's colour key, 0x140014
centre_shows_video() {
  local rgb
  rgb=$(preview_rgb_at $((width / 2)) $((height / 2)))
  ! preview_rgb_near "$rgb" "$key_colour" 6
}
# After a fingerprint of the screen before the video: waits until the video
# shows through the colour key.
wait_video() {  # ref, seconds
  local end=$((SECONDS + $2)) hash
  while [ "$SECONDS" -lt "$end" ]; do
    hash=$(preview_screen_hash)
    if [ "$hash" != "$1" ] && centre_shows_video; then return 0; fi
    sleep 0.05
  done
  return 1
}
play_video() {  # ref
  kill -USR2 "$splash_pid"
  if wait_video "$1" $((30 * slow)); then
    preview_shot "$shots" "SIGUSR2: the start-up video"
  else
    echo "   no video showed within $((30 * slow)) s"
  fi
  if preview_wait_line "$video_end_file" VIDEO_END $((120 * slow)); then
    preview_shot "$shots" "VIDEO_END: the last frame stays"
  else
    echo "   the videos did not end within $((120 * slow)) s"
  fi
  current=$(preview_screen_hash)
}

# ---- The spinner -----------------------------------------------------------------
play_spinner() {
  kill -USR1 "$splash_pid"
  # The GL module is loaded when the switch is made (a slideshow finishes
  # its round first); the spinner's first frame shows only the mask, the
  # next ones the whole spinner.
  local hash
  if wait_for $((20 * slow)) splash_has_mapped gl.so && current=$(preview_screen_hash) &&
    hash=$(preview_wait_changed "$current" $((10 * slow))) &&
    preview_wait_changed "$hash" $((5 * slow)) >/dev/null; then
    preview_shot "$shots" "SIGUSR1: the spinner"
  else
    echo "   the spinner did not show within $((20 * slow)) s"
  fi
}

# ---- The GL logo animation ---------------------------------------------------------
# The circle: of the frames seen over two seconds, the one whose centre
# stands out most from the background near the corner.
shoot_circle() {
  local best=-1 best_file="" file c e d i
  for i in $(seq 12); do
    file=$work/circle-$i.png
    import -silent -window root "$file"
    read -ra c <<<"$(preview_file_rgb_at "$file" $((width / 2)) $((height / 2)))"
    read -ra e <<<"$(preview_file_rgb_at "$file" $((width / 8)) $((height / 8)))"
    if [ "${#c[@]}" -ne 3 ] || [ "${#e[@]}" -ne 3 ]; then continue; fi
    d=$(( (c[0] - e[0]) * (c[0] - e[0]) + (c[1] - e[1]) * (c[1] - e[1]) + (c[2] - e[2]) * (c[2] - e[2]) ))
    if [ "$d" -gt "$best" ]; then best=$d; best_file=$file; fi
  done
  if [ -n "$best_file" ]; then
    preview_shot_count=$((preview_shot_count + 1))
    local shot
    shot=$shots/$(printf '%02d' "$preview_shot_count").png
    cp "$best_file" "$shot"
    echo "the animation: the circle" >"$shot.caption"
    echo "   screenshot: the animation: the circle"
  fi
}

play_gl() {
  local hash
  hash=$(preview_wait_settled $((10 * slow))) || hash=$(preview_screen_hash)
  preview_shot "$shots" "the GL background before SIGSTKFLT"
  kill -STKFLT "$splash_pid"
  if hash=$(preview_wait_changed "$hash" $((10 * slow))); then
    preview_shot "$shots" "SIGSTKFLT: the pulse begins"
  fi
  shoot_circle
  current=$(preview_screen_hash)
  if [ "$video" = 1 ]; then
    # The animation runs on to its end point and stops; then the video
    # pipeline opens the video and it shows through the colour key.
    kill -USR2 "$splash_pid"
    if wait_for $((60 * slow)) video_started_or_ended; then
      hash=$(preview_screen_hash)
      wait_video "$hash" $((10 * slow)) || true
      preview_shot "$shots" "SIGUSR2: the start-up video after the animation"
    else
      echo "   no video started within $((60 * slow)) s"
    fi
    if preview_wait_line "$video_end_file" VIDEO_END $((120 * slow)); then
      preview_shot "$shots" "VIDEO_END: the last frame stays"
    fi
    current=$(preview_screen_hash)
  fi
}

current=$blank
case $style in
  logo)
    logo=$(preview_wait_settled $((10 * slow))) || logo=$(preview_screen_hash)
    preview_shot "$shots" "logo at start-up: ${pictures[0]:-none}"
    current=$logo
    [ "$video" = 1 ] && play_video "$logo"
    ;;
  gl) play_gl ;;
  frames) play_stills frame ;;
  slideshow) play_stills picture ;;
  *) echo "lumivane-preview.sh: unknown style '$style'" >&2; exit 2 ;;
esac
play_spinner

kill -TERM "$splash_pid"
status=0
wait "$splash_pid" || status=$?
splash_pid=""
echo "   lumivane ended with status $status"

# ---- The hand-over -------------------------------------------------------------------
# With LUMIVANE_RETAIN_SPLASH=1 (inherited by the splash) its last picture
# becomes the root window's background: once its window has gone, the
# screen shows what stays until a desktop draws.
window_gone() { ! xdotool search --name '^lumivane$' >/dev/null 2>&1; }
# The pixmap both _XROOTPMAP_ID and ESETROOT_PMAP_ID name, as desktop
# programs find a root picture.
root_picture() {
  local ids
  ids=$(xprop -root _XROOTPMAP_ID ESETROOT_PMAP_ID 2>/dev/null | sed -n 's/^.*(PIXMAP): pixmap id # //p' | sort -u)
  [ -n "$ids" ] && [ "$(wc -l <<<"$ids")" -eq 1 ] && echo "$ids"
}
if [ "${LUMIVANE_RETAIN_SPLASH:-}" = 1 ]; then
  if wait_for $((10 * slow)) window_gone && picture=$(root_picture); then
    echo "   the hand-over: the root window's background is pixmap $picture"
    preview_shot "$shots" "after SIGTERM: the last picture stays"
  else
    echo "   the hand-over left no picture on the root window"
  fi
fi

preview_contact_sheet "$shots" "$output" $((width / 2)) $((height / 2)) ||
  { echo "lumivane-theme preview: no screenshot was taken" >&2; exit 1; }
echo "== contact sheet: $output"
