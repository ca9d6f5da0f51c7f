#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang in build-fuzz and runs
# each for SECONDS (default 60) on its corpus: the seeds the build writes
# plus what earlier runs found, kept in build-fuzz/corpus/<target>.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]      TARGET: jpeg pvr theme playlist bus
#
# A crash, a leak, a sanitizer report, a hang or a run over its memory limit
# fails the script; the input that did it is kept under
# build-fuzz/findings/<target>/ (or $LUMIVANE_FUZZ_FINDINGS/<target>/), and
# the script says how to replay it. Each target's whole output is kept in
# build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(jpeg pvr theme playlist bus)
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi

bash scripts/install-deps.sh

build=build-fuzz
findings=${LUMIVANE_FUZZ_FINDINGS:-$build/findings}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMIVANE_WERROR=ON -DLUMIVANE_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Per target: what libFuzzer is told beyond the common options.
#   jpeg: a picture may make the loader allocate at most 256 MiB at once and
#         1 GiB in all; libjpeg's messages for broken pictures (one per run)
#         are not shown.
#   pvr:  inputs up to a 4096 x 8 texture; larger ones only repeat its paths.
#   bus:  streams up to 64 KiB, which a socket holds at once.
declare -A extra=(
  [jpeg]="-malloc_limit_mb=256 -rss_limit_mb=1024 -close_fd_mask=2"
  [pvr]="-max_len=16500"
  [theme]=""
  [playlist]=""
  [bus]="-max_len=65536"
)

# intercept_tls_get_addr=0: LLVM 14's interceptor of __tls_get_addr reads two
# words before a dynamic TLS block as its bounds, which glibc 2.25 and later
# no longer put there; a block that lands at the wrong offset crashes
# LeakSanitizer's tracer (see tests/CMakeLists.txt).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}:intercept_tls_get_addr=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi
# The files each run writes live here, on the build's own scratch space.
export TMPDIR="$PWD/$build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" "$build/logs"

failed=()
stamp="$build/tmp/.started"
touch "$stamp"
for target in "${targets[@]}"; do
  if [ -z "${extra[$target]+set}" ]; then
    echo "unknown fuzz target: $target (known: ${!extra[*]})" >&2
    exit 2
  fi
  corpus="$build/corpus/$target"
  artifacts="$findings/$target"
  mkdir -p "$corpus" "$artifacts"
  log="$build/logs/$target.log"
  echo "== fuzz_$target for ${seconds}s"
  status=0
  # shellcheck disable=SC2086  # the extra options are separate words
  "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -dict="tests/fuzz/$target.dict" -artifact_prefix="$artifacts/" ${extra[$target]} \
    "$corpus" "$build/seeds/$target" >"$log" 2>&1 || status=$?
  # The per-input progress lines stay in the log; the rest is shown.
  grep -Ev '^(#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)|[[:space:]]+NEW_FUNC)' "$log" |
    grep -Ev '^"[^"]*" # Uses: [0-9]+$' || true
  if ((status != 0)); then
    failed+=("$target")
    echo "!! fuzz_$target failed (status $status); full output in $log"
    find "$artifacts" -type f -newer "$stamp" | while read -r input; do
      echo "!! kept input: $input   replay: $build/bin/fuzz_$target $input"
    done
  fi
done

passed=$((${#targets[@]} - ${#failed[@]}))
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
fi
echo "fuzz: $passed passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
