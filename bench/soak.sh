#!/usr/bin/env bash
# Soak benchmark: boot after boot of the splash screen in each of the four
# styles on one Xvfb with the platform's fakes, each boot a long run of mixed
# signals, focus changes and taps ended by SIGTERM. Prints, per style, the
# growth per hour of resident memory, open descriptors and X resources after
# warm-up, extrapolated from the run (the goal is zero), and the same for the
# X server and the fakes. Not part of the test suite.
#
#   bash bench/soak.sh [MINUTES [BOOT_SECONDS]]
#
# MINUTES (default 8) is the whole run, shared by the four styles; each boot
# lasts BOOT_SECONDS (default 60). Longer runs narrow the error bars.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-8}
boot_seconds=${2:-60}

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lumivane_soak lumivane_syslog_shim
exec build/bin/lumivane_soak --minutes "$minutes" --boot-seconds "$boot_seconds"
