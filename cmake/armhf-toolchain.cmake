# Cross-building for the handset (32-bit ARM, hard float) with Debian's
# multiarch: crossbuild-essential-armhf and the :armhf development packages
# (scripts/install-cross.sh). The armhf libraries live in the ordinary root
# under /usr/lib/arm-linux-gnueabihf, so the root stays "/" and pkg-config
# reads only the armhf .pc files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ctest, GoogleTest's test discovery and build-time tools run the armhf
# binaries through qemu-user. libc6:armhf puts the armhf dynamic loader at
# /lib/ld-linux-armhf.so.3, which finds the multiarch libraries itself, so no
# binfmt registration and no -L prefix are needed.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
