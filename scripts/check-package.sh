#!/usr/bin/env bash
# Checks the built packages in dist/: every package has its files, its
# manual pages and the demo theme set; the armhf splash is a 32-bit ARM
# executable; lumivane depends on a libjpeg-turbo new enough for its decode.
# Packages for this machine: apt resolves their installation on this machine
# (simulated: every dependency must already be installed here, at the version
# asked, so that nothing but the four packages would be added), then dpkg
# installs them into a throwaway root whose own database is empty (so its
# dependency check is left to apt's; the machine's libraries are the ones apt
# found). There `lumivane-theme check` passes on the installed demo theme, and
# the installed splash boots it on Xvfb as init drives it: the logo, SIGUSR2
# and the start-up video, SIGUSR1 and the spinner, SIGTERM and status 0.
#   bash scripts/check-package.sh [amd64|armhf]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/preview-lib.sh
source scripts/preview-lib.sh

arch=${1:-$(dpkg --print-architecture)}
debs=()
for name in lumivane lumivane-standins lumivane-tools; do
  debs+=("$(ls dist/${name}_*_"$arch".deb)")
done
debs+=("$(ls dist/lumivane-theme-demo_*_all.deb)")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

# ---- What each package holds ---------------------------------------------------
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$work/unpacked"
done
unpacked=$work/unpacked
for path in usr/sbin/lumivane usr/lib/lumivane/loop.so usr/lib/lumivane/notify.so \
  usr/lib/lumivane/gl.so usr/lib/lumivane/media.so \
  usr/bin/pvrenc usr/bin/lumivane-theme \
  usr/share/man/man8/lumivane.8.gz usr/share/man/man1/lumivane-theme.1.gz \
  usr/share/man/man1/pvrenc.1.gz \
  usr/share/Lumivane/themes/lumivane.conf usr/share/Lumivane/themes/custom/tarvo-logo.jpg \
  usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4 \
  usr/share/Lumivane/themes/opengl/spinner-bg.pvr etc/hestrin.d/welcome.conf; do
  test -e "$unpacked/$path" || fail "/$path is in none of the packages"
done
dpkg-deb -f "$(ls dist/lumivane_*_"$arch".deb)" Recommends | grep -q gstreamer1.0-plugins-base ||
  fail "lumivane does not recommend the GStreamer plug-ins"
# One libjpeg-turbo dependency, the floor the decode needs (not a weaker one
# from the library's symbols).
depends=$(dpkg-deb -f "$(ls dist/lumivane_*_"$arch".deb)" Depends)
echo "lumivane depends on: $depends"
jpeg=$(tr ',' '\n' <<<"$depends" | grep -o 'libjpeg[^|]*' | sed 's/ *$//')
[ "$jpeg" = "libjpeg62-turbo (>= 1:2.1.3)" ] ||
  fail "lumivane's libjpeg dependency is '${jpeg//$'\n'/, }', not libjpeg62-turbo (>= 1:2.1.3)"
splash="$unpacked/usr/sbin/lumivane"
file -L "$splash"

if [ "$arch" = armhf ]; then
  file -L "$splash" | grep -q 'ELF 32-bit LSB .*ARM' || fail "the armhf splash is not a 32-bit ARM executable"
  echo "armhf packages: 32-bit ARM splash, manual pages, demo themes"
  exit 0
fi
[ "$arch" = "$(dpkg --print-architecture)" ] || fail "cannot run a $arch splash here"

# ---- apt installs them on this machine -----------------------------------------
local_debs=()
for deb in "${debs[@]}"; do local_debs+=("./$deb"); done
apt-get install --simulate --no-install-recommends "${local_debs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt cannot install the packages on this machine"; }
added=$(awk '/^Inst / {print $2}' "$work/apt.log" | sort | tr '\n' ' ')
[ "$added" = "lumivane lumivane-standins lumivane-theme-demo lumivane-tools " ] ||
  { cat "$work/apt.log" >&2; fail "apt would install more than the packages: $added"; }
echo "apt: the packages install here with every dependency met"

# ---- Installed into a throwaway root -------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/run"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not install the packages"; }
dpkg --root="$root" -l | awk '/^ii/ {print "installed: " $2 " " $3}'
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# ---- The installed tool's verdict on the installed demo theme ------------------
# The throwaway root is the installation's /.
"$root/usr/bin/lumivane-theme" check "$root" >"$work/check.log" 2>&1 ||
  { cat "$work/check.log" >&2; fail "lumivane-theme check failed on the installed demo theme"; }
! grep -q '^problem:' "$work/check.log" ||
  { cat "$work/check.log" >&2; fail "lumivane-theme check found problems in the installed demo theme"; }
echo "lumivane-theme check: the installed demo theme passes"

# ---- A boot of the installed splash --------------------------------------------
preview_start_xvfb 854 480 "$work" || fail "Xvfb did not start"
pids+=("$preview_xvfb_pid")
LUMIVANE_SYSROOT="$root" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" \
  GST_PLUGIN_PATH="$root/usr/lib/$multiarch/gstreamer-1.0" \
  "$root/usr/sbin/lumivane" >"$work/splash.log" 2>&1 &
splash_pid=$!
pids+=("$splash_pid")
preview_wait_window lumivane 20 || { cat "$work/splash.log" >&2; fail "the installed splash showed no window"; }

# Waits until the screen at (x, y) passes TEST (an awk condition on r, g, b).
wait_colour() {  # what, x, y, test
  local rgb=""
  for _ in $(seq 300); do
    rgb=$(preview_rgb_at "$2" "$3")
    if [ -n "$rgb" ] && echo "$rgb" | awk "{r=\$1; g=\$2; b=\$3; exit !($4)}"; then
      echo "$1: ($rgb) at $2,$3"
      return 0
    fi
    sleep 0.1
  done
  cat "$work/splash.log" >&2
  fail "no $1 on the screen: ($rgb) at $2,$3"
}
# The logo's blue gradient (its top left, away from the caption).
wait_colour "logo" 240 165 'b > 100 && r < 80'
kill -USR2 "$splash_pid"
# The start-up video's test pattern: its yellow bar.
wait_colour "start-up video" 183 100 'r > 150 && g > 150 && b < 80'
kill -USR1 "$splash_pid"
# The spinner's deep blue background, inside its ring.
wait_colour "spinner" 419 248 'b > 40 && b > r + 25 && b > g + 10 && r < 60'
kill -TERM "$splash_pid"
status=0
wait "$splash_pid" || status=$?
echo "splash ended with status $status"
[ "$status" -eq 0 ] || fail "the installed splash ended with status $status"
echo "$arch packages: installed into a scratch root, the splash boots the demo theme"
