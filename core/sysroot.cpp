#include "core/sysroot.h"

#include <glib.h>

#include <cstdlib>

namespace {

// Read on every call: it is cheap, and tests that run the modules in-process
// point it at a new root per test.
std::string sysroot() {
  const char* env = std::getenv("LUMIVANE_SYSROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::string sysroot_path(std::string_view absolute_path) {
  return sysroot() + std::string(absolute_path);
}

std::string sysroot_uri(std::string_view file_uri) {
  constexpr std::string_view scheme = "file://";
  const std::string root = sysroot();
  if (root.empty() || !file_uri.starts_with(scheme)) return std::string(file_uri);
  char* escaped = g_uri_escape_string(root.c_str(), "/", FALSE);
  std::string uri = std::string(scheme) + escaped + std::string(file_uri.substr(scheme.size()));
  g_free(escaped);
  return uri;
}
