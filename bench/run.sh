#!/usr/bin/env bash
# Builds the project and runs every benchmark, printing their figures. As
# root it also times the start-up cold (the page cache dropped before every
# run), on the build tree's splash and, when scripts/package.sh has built
# the packages into dist/, on the package's (what boots), on two cores and
# on one.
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

if [ "$(id -u)" -ne 0 ]; then
  echo "(not root: no cold start-up figures; startup_bench --cold drops the page cache)"
  exit 0
fi
echo "== startup_bench --cold (the build tree's splash)"
build/bin/startup_bench --cold
arch=$(dpkg --print-architecture)
if ! ls dist/lumivane_*_"$arch".deb >/dev/null 2>&1; then
  echo "(no packages in dist/: bash scripts/package.sh $arch builds them)"
  exit 0
fi
# The packages unpacked into a scratch root, as check-package.sh does, on
# storage (/var/tmp, which is never a memory file system): a cold run reads it.
root=$(mktemp -d /var/tmp/lumivane-bench-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
for deb in dist/lumivane_*_"$arch".deb dist/lumivane-standins_*_"$arch".deb dist/lumivane-theme-demo_*_all.deb; do
  dpkg-deb -x "$deb" "$root"
done
echo "== startup_bench --cold --installed (dist/ packages)"
build/bin/startup_bench --cold --installed "$root"
echo "== startup_bench --cold --installed --one-core (dist/ packages)"
build/bin/startup_bench --cold --installed "$root" --one-core
