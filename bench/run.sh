#!/usr/bin/env bash
# Builds the project and runs every benchmark, printing their figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for bench in build/bin/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
