#!/usr/bin/env bash
# Builds the project and runs every benchmark, printing their figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# callgrind counts the instructions up to the first picture (startup_bench).
if ! command -v valgrind >/dev/null; then
  apt-get install -y -q --no-install-recommends valgrind || echo "valgrind missing: no instruction counts"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for bench in build/bin/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
echo "== startup_bench --one-core"
build/bin/startup_bench --one-core
