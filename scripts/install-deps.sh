#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Only missing packages are installed, so a second run returns at once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libbenchmark-dev
  libglib2.0-dev libx11-dev libxdamage-dev libjpeg62-turbo-dev
  libdbus-1-dev libdbus-glib-1-dev dbus-daemon
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-x
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  xvfb xauth x11-utils xdotool matchbox-window-manager libxres-dev xserver-xephyr
  imagemagick fonts-dejavu-core libjpeg-turbo-progs feh
  libpng-dev
  clang-14 libclang-rt-14-dev llvm-14
)

native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  # Installed for this machine's architecture (or for all): a copy of another
  # architecture only, as a cross build may leave, does not count.
  if ! dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
    grep -q -E "^install ok installed ($native|all)\$"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
