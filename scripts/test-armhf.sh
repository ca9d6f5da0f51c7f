#!/usr/bin/env bash
# Cross-builds the product and its suite for the handset (armhf, warnings as
# errors) and runs the suite under qemu-user: ctest and GoogleTest's test
# discovery run the armhf test binaries through qemu-arm, and the tests start
# the build's own programs (the splash, lumivane-theme, pvrenc, the fakes)
# through it too, so no binfmt handler is needed. The X server, the bus
# daemon and the other host programs run natively; GL draws with the armhf
# Mesa's software driver, the video plays with the armhf GStreamer plug-ins.
#
# A test is left out only when, measured under qemu-arm on a 2-core machine,
# it cannot finish within a few minutes: each by its exact name, with that
# figure as the reason, printed before the run. Nothing else is dropped.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-cross.sh
jobs=$(nproc)
build=build-armhf

# Exact test names left out under qemu-arm, each followed by its reason
# (measured with softpipe on a 2-core machine shared with other builds; the
# GL logo screen took 136 s there when the machine was quiet and 328-586 s
# when it was not, the GL boot's hand-over 99 s: both stay in).
left_out=(
  RepeatTest.GlStyleStaysFlat
  "270 rounds of GL spinner and logo frames: not done after 8 minutes (5 on a quiet machine)"
  RepeatTest.SlideshowSwitchedToTheSpinnerStaysFlat
  "270 rounds of GL spinner and logo frames: not done after 5 minutes (also on a quiet machine)"
)

started=$SECONDS
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_WERROR=ON -DLUMIVANE_BENCH=OFF
cmake --build "$build" -j"$jobs"
built=$SECONDS
echo "armhf build: $((built - started)) s"

# ctest's regular expressions take only a few groups, so the names go in as
# one flat alternation of anchored, escaped names.
exclude=""
names=$(cd "$build" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
echo "Left out under qemu-arm ($((${#left_out[@]} / 2)) tests):"
for ((i = 0; i < ${#left_out[@]}; i += 2)); do
  name=${left_out[i]}
  echo "  $name: ${left_out[i + 1]}"
  grep -qxF -- "$name" <<<"$names" || { echo "no test is named $name" >&2; exit 1; }
  escaped=$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')
  exclude+="${exclude:+|}^${escaped}\$"
done

# The emulated machine's drivers and plug-ins, as the handset's stand-ins:
# - Mesa's softpipe: llvmpipe's JIT-compiled ARM code draws wrong colours
#   under qemu-arm (a solid ff0000 texture shows as f40006, 0000ff as
#   000006), where softpipe draws the frames amd64 draws, and sooner.
# - GStreamer loads its plug-ins in the process: its plug-in scanner is an
#   armhf helper it would start without the emulator. The registries (the
#   tests' own and the default one) are written once before the run, so that
#   no test that weighs the process's memory pays for the scan.
export GALLIUM_DRIVER=softpipe GST_REGISTRY_FORK=no
empty=$(mktemp -d)
rm -f "$build/gst-registry.bin"
GST_REGISTRY=$PWD/$build/gst-registry.bin GST_PLUGIN_PATH=$PWD/$build/gst-plugins \
  qemu-arm "$build/bin/lumivane-theme" check "$empty" >/dev/null 2>&1 || true
qemu-arm "$build/bin/lumivane-theme" check "$empty" >/dev/null 2>&1 || true
rmdir "$empty"

status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 ${exclude:+-E "$exclude"}) || status=$?
echo "armhf suite under qemu-arm: $((SECONDS - built)) s (build $((built - started)) s)"
exit "$status"
