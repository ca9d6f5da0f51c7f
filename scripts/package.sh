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

# What the package check boots the splash with (Xvfb, xdotool, ImageMagick).
bash scripts/install-deps.sh

# The build dependencies are the ones debian/control names, for the host
# architecture (with the cross profile for another one): apt installs what
# dpkg-checkbuilddeps finds missing. The tools around the build come beside.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
build_flags=()
apt_flags=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  build_flags=(-a "$arch" -Pcross)
  apt_flags=(--host-architecture "$arch" --build-profiles cross)
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding architecture $arch"
    $sudo dpkg --add-architecture "$arch"
    $sudo apt-get update -q
  fi
fi
tools=(dpkg-dev debhelper fakeroot lintian file)
# build-essential's counterpart for the handset, which build dependencies
# leave out as they do build-essential.
[ ${#build_flags[@]} -eq 0 ] || tools+=("crossbuild-essential-$arch")
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})) || ! dpkg-checkbuilddeps "${build_flags[@]}" >/dev/null 2>&1; then
  echo "installing the build dependencies for $arch${missing[*]:+ and ${missing[*]}}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -q --no-install-recommends \
    "${apt_flags[@]}" ./
fi
dpkg-checkbuilddeps "${build_flags[@]}"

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
  flags+=("${build_flags[@]}")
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
