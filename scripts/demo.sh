#!/usr/bin/env bash
# Plays a boot of the splash screen as init would, for each demo theme, and
# writes a contact sheet of captioned screenshots.
#
# With $DISPLAY set it plays on a visible display (inside an 854x480 Xephyr
# window when Xephyr is installed); otherwise on a private Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# The X server, screenshot and contact-sheet helpers shared with lumivane-theme preview.
source scripts/preview-lib.sh

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lumivane gstomapxvsink demo_textures lumivane_pvrtc_driver \
  fake-vantor fake-mainvolume fake-init

out=$(mktemp -d /tmp/lumivane-demo-XXXXXX)
root=$out/root
themes=$root/usr/share/Lumivane/themes
shots=$out/shots
mkdir -p "$themes" "$shots"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

# ---- An X server ---------------------------------------------------------------
if [ -n "${DISPLAY:-}" ] && command -v Xephyr >/dev/null; then
  display=$(preview_free_display)
  Xephyr "$display" -screen 854x480 -no-host-grab >/dev/null 2>&1 &
  pids+=($!)
  say "playing in a nested Xephyr window ($display)"
elif [ -n "${DISPLAY:-}" ]; then
  display=$DISPLAY
  say "playing on $display"
else
  preview_start_xvfb 854 480 "$out"
  pids+=("$preview_xvfb_pid")
  display=$DISPLAY
  say "no \$DISPLAY: playing on a private Xvfb ($display)"
fi
export DISPLAY=$display
preview_wait_x
# ---- The demo themes: pictures, the GL textures, the start-up videos ------------------
say "making the demo themes"
bash scripts/demo-themes.sh "$root" build/demo-textures
mkdir -p "$root/var/run/pulse"

# ---- The platform's peers: system bus, mode control, audio server, init -------------
cat >"$out/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$out/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$out/bus.conf" --nofork --nopidfile >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$out/system_bus_socket" ] && break; sleep 0.1; done
bus="unix:path=$out/system_bus_socket"
wait_line() { preview_wait_line "$@"; }
build/bin/fake-vantor --bus "$bus" --record "$out/mode-control.log" &
pids+=($!)
build/bin/fake-mainvolume --socket "$root/var/run/pulse/dbus-socket" --step 7 \
  --record "$out/main-volume.log" &
pids+=($!)
build/bin/fake-init --fifo "$root/var/run/upstart.fifo" --record "$out/init.log" &
pids+=($!)
for f in mode-control main-volume init; do wait_line "$out/$f.log" ready 10; done

# ---- Playing a boot ---------------------------------------------------------------
env_for_splash=(
  LUMIVANE_SYSROOT="$root"
  GST_PLUGIN_PATH="$top/build/gst-plugins"
  DBUS_SYSTEM_BUS_ADDRESS="$bus"
  # The handset's GL driver takes PVRTC textures itself: the stand-in gives
  # Mesa that extension, so the demo's textures go the handset's way.
  LD_PRELOAD="$top/build/lib/lumivane_pvrtc_driver.so"
)
splash_pid=
start_splash() {  # theme
  printf '%s\n' "$1" >"$themes/lumivane.conf"
  env "${env_for_splash[@]}" "$top/build/bin/lumivane" >"$out/$1.log" 2>&1 &
  splash_pid=$!
  preview_wait_window lumivane 10 || true
}
stop_splash() {
  kill -TERM "$splash_pid"
  local status=0
  wait "$splash_pid" || status=$?
  echo "   lumivane ended with status $status"
}
rgb_at() { preview_rgb_at "$@"; }
# Waits until the test pattern's yellow bar shows: the start-up video plays.
wait_video() {
  local r g b
  for _ in $(seq 300); do
    read -r r g b < <(rgb_at 183 100) || true
    [ "${r:-0}" -gt 150 ] && [ "${g:-0}" -gt 150 ] && [ "${b:-255}" -lt 80 ] && return 0
    sleep 0.1
  done
  return 1
}
shot() { preview_shot "$shots" "$1"; }

say "theme custom: logo, then the start-up video and the playlist"
start_splash custom
sleep 1.5
shot "custom: logo at start-up"
kill -USR2 "$splash_pid"
wait_video
shot "custom: SIGUSR2, start-up video"
xdotool mousemove 427 240 click 1
wait_line "$out/main-volume.log" "Set com.Tarvo.MainVolume1 CurrentStep 0" 10 &&
  echo "   a tap muted the main volume"
wait_line "$out/init.log" VIDEO_END 20 && echo "   init read VIDEO_END"
shot "custom: last frame paused, VIDEO_END sent"
stop_splash
echo "   main volume calls: $(grep -v ready "$out/main-volume.log" | paste -sd, -)"

say "theme dravel: six frames, 1.5 s apart"
start_splash dravel
sleep 2.4
shot "dravel: second frame"
sleep 6.5
shot "dravel: last frame stays"
stop_splash

say "theme default: slideshow"
start_splash default
sleep 0.3
shot "default: slideshow, first slide"
sleep 0.14
shot "default: slideshow, a moment later"
stop_splash

say "theme opengl: logo animation, hand-over to the video, spinner"
start_splash opengl
sleep 1
shot "opengl: gray background"
kill -STKFLT "$splash_pid"
sleep 0.25
shot "opengl: SIGSTKFLT, white pulse"
sleep 0.7
shot "opengl: the circle"
kill -USR2 "$splash_pid"
wait_video
shot "opengl: SIGUSR2, video after the hand-over"
for _ in $(seq 200); do [ "$(grep -c VIDEO_END "$out/init.log")" -ge 2 ] && break; sleep 0.1; done
kill -USR1 "$splash_pid"
sleep 1
shot "opengl: SIGUSR1, spinner"
stop_splash

say "theme default: SIGUSR1 turns the slideshow into the spinner"
start_splash default
sleep 0.5
kill -USR1 "$splash_pid"
# The slideshow's pauses hold the main loop, so the switch takes a moment.
sleep 2.5
shot "default: SIGUSR1, spinner"
stop_splash

# ---- Contact sheet ------------------------------------------------------------------
sheet=$out/contact-sheet.png
preview_contact_sheet "$shots" "$sheet" 427 240
say "contact sheet: $sheet"

# ---- Playing a theme yourself ---------------------------------------------------------
say "to play a theme yourself, in a window on your desktop (needs Xephyr, installed above):"
echo "   cmake --build build --target lumivane-theme && build/bin/lumivane-theme play $root"
echo "   keys v (video), a (GL animation), s (spinner), r (boot again), q (quit), h (help);"
echo "   pick another theme with: echo dravel >$themes/lumivane.conf (play boots again)"
