#!/usr/bin/env bash
# Installs what cross-building for the handset (armhf), running its suite
# under qemu-user and building the Debian packages need: Debian's cross
# toolchain, the armhf development packages of every library the product
# links, qemu-user, debhelper and lintian. Only missing packages are
# installed, so a second run returns at once.
set -euo pipefail

arch=armhf
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

host_packages=(
  crossbuild-essential-$arch qemu-user
  debhelper dpkg-dev fakeroot lintian file
)
# libgstreamer-plugins-base1.0-dev is not co-installable across architectures
# in Debian 12: the cross build takes the native one's headers and the armhf
# runtime libraries (see cmake/armhf-toolchain.cmake).
target_packages=(
  libglib2.0-dev libx11-dev libxdamage-dev libjpeg62-turbo-dev
  libdbus-1-dev libdbus-glib-1-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-0
  libegl-dev libgles-dev libpng-dev
  libgtest-dev
  # What the suite runs under qemu-user: Mesa's software GL drivers, and
  # the GStreamer elements the video tests make and play their clips with
  # (Ogg/Theora/Vorbis, playbin, the audio sink's autodetection).
  libegl-mesa0 libgl1-mesa-dri
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)

updated=""
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "adding architecture $arch"
  $sudo dpkg --add-architecture "$arch"
  $sudo apt-get update -q
  updated=1
fi

missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${target_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p:$arch" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p:$arch")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  [ -n "$updated" ] || $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
