#!/usr/bin/env bash
# Checks a built package from dist/ without installing it: the armhf splash
# is a 32-bit ARM executable; a package for this machine, unpacked into a
# scratch directory, shows the logo of a "custom" theme on Xvfb (centre
# pixel) and ends with status 0 on SIGTERM.
#   bash scripts/check-package.sh [amd64|armhf]
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-$(dpkg --print-architecture)}
deb=$(ls dist/lumivane_*_"$arch".deb)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

dpkg-deb -x "$deb" "$work/unpacked"
splash="$work/unpacked/usr/sbin/lumivane"
file -L "$splash"
for dir in usr/share/Lumivane/themes etc/hestrin.d usr/lib/lumivane; do
  test -d "$work/unpacked/$dir" || { echo "missing /$dir in $deb" >&2; exit 1; }
done

if [ "$arch" = armhf ]; then
  file -L "$splash" | grep -q 'ELF 32-bit LSB .*ARM' \
    || { echo "the armhf splash is not a 32-bit ARM executable" >&2; exit 1; }
  echo "armhf package: 32-bit ARM splash"
  exit 0
fi
[ "$arch" = "$(dpkg --print-architecture)" ] || { echo "cannot run a $arch splash here" >&2; exit 1; }

# A private root with the "custom" theme: a 64x64 logo of one colour.
root="$work/root"
theme="$root/usr/share/Lumivane/themes"
mkdir -p "$theme/custom" "$root/var/run"
echo custom > "$theme/lumivane.conf"
convert -size 64x64 'xc:#20c040' -quality 100 "$theme/custom/tarvo-logo.jpg"
cp "$theme/custom/tarvo-logo.jpg" "$theme/custom/tarvo-logo-end.jpg"

Xvfb -displayfd 1 -screen 0 480x320x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

LUMIVANE_SYSROOT="$root" "$splash" &
splash_pid=$!
pids+=("$splash_pid")

centre=""
for _ in $(seq 150); do
  centre=$(import -display "$DISPLAY" -window root -crop 1x1+240+160 -depth 8 txt:- 2>/dev/null \
    | sed -n 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p' | head -n1)
  case "$centre" in
    [12][0-9A-Fa-f][Bb][0-9A-Fa-f][34][0-9A-Fa-f]|[12][0-9A-Fa-f][Cc][0-9A-Fa-f][34][0-9A-Fa-f]) break ;;
  esac
  sleep 0.2
done
echo "centre pixel: #$centre"
kill -TERM "$splash_pid"
status=0
wait "$splash_pid" || status=$?
echo "splash ended with status $status"
case "$centre" in
  [12][0-9A-Fa-f][Bb][0-9A-Fa-f][34][0-9A-Fa-f]|[12][0-9A-Fa-f][Cc][0-9A-Fa-f][34][0-9A-Fa-f]) ;;
  *) echo "the unpacked splash did not show the logo" >&2; exit 1 ;;
esac
[ "$status" -eq 0 ]
echo "$arch package: the unpacked splash shows the logo"
