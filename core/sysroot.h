// Every fixed path of the system goes through here, so that a test or the
// demo can run the whole process inside a private root directory named by
// LUMIVANE_SYSROOT. Unset or empty, paths are used as they stand.
#pragma once

#include <string>
#include <string_view>

// "/etc/hestrin.d" -> "$LUMIVANE_SYSROOT/etc/hestrin.d"
std::string sysroot_path(std::string_view absolute_path);

// "file:///usr/share/x.mp4" -> "file://<escaped root>/usr/share/x.mp4".
// GLib escapes the root: this one is in lumivane_core_glib (sysroot_uri.cpp).
std::string sysroot_uri(std::string_view file_uri);
