#include "core/sysroot.h"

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
