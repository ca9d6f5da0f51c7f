/*
 * Splices the escaped root in after the scheme; with no root, or another scheme, the URI comes
 * back unchanged.
 */
#include <glib.h>

#include "core/sysroot.h"

std::string sysroot_uri(std::string_view file_uri) {
  constexpr std::string_view scheme = "file://";
  const std::string root = sysroot_path("");
  if (root.empty() || !file_uri.starts_with(scheme)) return std::string(file_uri);
  // Slashes stay literal: "/tmp/a b" becomes "/tmp/a%20b".
  char* escaped = g_uri_escape_string(root.c_str(), "/", FALSE);
  std::string uri = std::string(scheme) + escaped + std::string(file_uri.substr(scheme.size()));
  g_free(escaped);
  return uri;
}
