#!/usr/bin/env bash
# Builds the Debian binary packages (lumivane, lumivane-standins,
# lumivane-tools, and lumivane-theme-demo for all) for amd64 or the handset's armhf (default: this machine's
# architecture) into dist/, then checks them with lintian.
#   bash scripts/package.sh [amd64|armhf]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

arch=${1:-$(dpkg --print-architecture)}
case "$arch" in
  amd64|armhf) ;;
  *) echo "usage: $0 [amd64|armhf]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
bash scripts/install-cross.sh

# dpkg-buildpackage writes beside the source tree, so the build runs on a
# copy of the tracked and new files in a scratch directory.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lumivane"
git ls-files -z --cached --others --exclude-standard \
  | xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' \
  | tar -C "$src" --null -T - -cf - | tar -C "$work/lumivane" -xf -

flags=(-b -us -uc -j"$(nproc)")
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # The cross profile: the build-time tools run through qemu-user, and the
  # GStreamer base headers come from the machine's own -dev package, which
  # Debian 12 cannot install for two architectures at once.
  flags+=(-a "$arch" -Pcross)
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
fi
(cd "$work/lumivane" && dpkg-buildpackage "${flags[@]}")

mkdir -p dist
rm -f dist/*_"$arch".deb dist/*_all.deb dist/*_"$arch".changes dist/*_"$arch".buildinfo
cp "$work"/*_"$arch".deb "$work"/*_all.deb "$work"/*_"$arch".changes "$work"/*_"$arch".buildinfo dist/
ls -l dist/*_"$arch".* dist/*_all.deb

# Errors and warnings fail the build (the one tag left, at the info level,
# is the theme directory that the lumivane package ships empty).
lintian --fail-on error,warning dist/lumivane_*_"$arch".changes

# The packages themselves: the splash's architecture, and on this machine's
# architecture the unpacked splash showing a logo on Xvfb.
bash scripts/check-package.sh "$arch"
