#!/usr/bin/env bash
# Cross-builds the product and its suite for the handset (armhf, warnings as
# errors) and runs the suite under qemu-user: ctest and GoogleTest's test
# discovery run the armhf binaries through qemu-arm (no binfmt needed), the
# X server, the bus daemon and the other host programs run natively.
# Tests that cannot run under the emulator are listed with their reason,
# never dropped silently.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-cross.sh
jobs=$(nproc)

# Test groups left out under qemu: a ctest name pattern and the reason.
skipped=(
  '(^|/)(GlContext|LogoScreen|SpinnerScreen)\.'
  'GL rendering: the armhf Mesa drivers are not installed, and llvmpipe under qemu is far too slow'
  '(^|/)(BootTest|SlideshowToSpinnerTest)\.'
  'boots into the GL animation, the video or the GL spinner (GL and video playback under qemu)'
  '(^|/)(VideoTest|VideoRoadTest|ColourKeyTest|PartialGrantTest|OverlaySinkTest|OverlayWindowTest)\.'
  'video playback: the armhf GStreamer plugins are not installed, and decoding under qemu is far too slow'
  '^Modules\.WithoutTheGlModuleTheGlThemeStillPlaysTheVideo'
  'plays the video (video playback under qemu)'
)

cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_WERROR=ON -DLUMIVANE_BENCH=OFF
cmake --build build-armhf -j"$jobs"

exclude=""
echo "Left out under qemu-arm:"
for ((i = 0; i < ${#skipped[@]}; i += 2)); do
  pattern=${skipped[i]}
  reason=${skipped[i + 1]}
  names=$(cd build-armhf && ctest -N -R "$pattern" | sed -n 's/^ *Test *#[0-9]*: //p')
  echo "  ${reason}:"
  if [ -n "$names" ]; then
    printf '    %s\n' $names
  else
    echo "    (none of: $pattern)"
  fi
  exclude+="${exclude:+|}(${pattern})"
done

(cd build-armhf && ctest --output-on-failure -j"$jobs" --timeout 900 -E "$exclude")
