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

set(LUMIVANE_ARMHF_LIBDIR /usr/lib/arm-linux-gnueabihf)

# Debian 12's libgstreamer-plugins-base1.0-dev cannot be installed for two
# architectures at once (installing the armhf one removes the machine's own).
# Its headers are the same for every architecture, so the cross build takes
# them from the native package and links the armhf runtime libraries
# (libgstreamer-plugins-base1.0-0:armhf) through .pc files and link names of
# its own, written into the build tree.
set(lumivane_gst_compat ${CMAKE_BINARY_DIR}/armhf-gst-compat)
# (Not inside try_compile, whose binary directory is a scratch one.)
get_property(lumivane_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(lumivane_in_try_compile)
elseif(NOT EXISTS ${LUMIVANE_ARMHF_LIBDIR}/pkgconfig/gstreamer-video-1.0.pc)
  foreach(lib video app pbutils)
    if(NOT EXISTS ${LUMIVANE_ARMHF_LIBDIR}/libgst${lib}-1.0.so.0)
      message(FATAL_ERROR "libgst${lib}-1.0.so.0 for armhf is missing: run scripts/install-cross.sh")
    endif()
    file(MAKE_DIRECTORY ${lumivane_gst_compat}/lib)
    file(CREATE_LINK ${LUMIVANE_ARMHF_LIBDIR}/libgst${lib}-1.0.so.0
      ${lumivane_gst_compat}/lib/libgst${lib}-1.0.so SYMBOLIC)
    file(WRITE ${lumivane_gst_compat}/gstreamer-${lib}-1.0.pc
"prefix=/usr
includedir=\${prefix}/include
libdir=${lumivane_gst_compat}/lib
Name: gstreamer-${lib}-1.0
Description: GStreamer ${lib} library (armhf runtime, native headers)
Version: 1.22.0
Requires: gstreamer-1.0 >= 1.22.0, gstreamer-base-1.0 >= 1.22.0
Libs: -L\${libdir} -lgst${lib}-1.0
Cflags: -I\${includedir}/gstreamer-1.0
")
  endforeach()
  set(ENV{PKG_CONFIG_LIBDIR} "${LUMIVANE_ARMHF_LIBDIR}/pkgconfig:/usr/share/pkgconfig:${lumivane_gst_compat}")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "${LUMIVANE_ARMHF_LIBDIR}/pkgconfig:/usr/share/pkgconfig")
endif()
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
# By its full path, so that a test that runs a program with a PATH of its own
# (one without Xephyr, say) still reaches the emulator.
find_program(LUMIVANE_QEMU_ARM qemu-arm)
if(LUMIVANE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMIVANE_QEMU_ARM})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
endif()
