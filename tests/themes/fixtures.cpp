/*
 * Writes pictures and files for the theme tests and ties scratch directories to C++ scope.
 * ScopedSysroot builds on TempDir, and its write_conf goes through write_bytes, which creates the
 * theme directory on first use.
 */
#include "fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/harness/harness.h"

namespace fixtures {

bool write_jpeg(const std::string& path, int width, int height, int components,
                const std::function<uint8_t(int, int, int)>& sample, int quality) {
  return harness::write_jpeg_samples(path, width, height, components, sample, quality);
}

bool write_rgb_jpeg(const std::string& path, int width, int height, uint32_t rgb) {
  return harness::write_jpeg(path, width, height, [rgb](int, int) { return rgb; }, 100);
}

void write_bytes(const std::string& path, std::string_view bytes) {
  // A bare file name has an empty parent; make_dirs drops any error from that, and the file is
  // still opened.
  make_dirs(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void make_dirs(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumivane-themes-XXXXXX";
  // mkdtemp fills in the X's in pattern itself; if it fails, path stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data())) path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

ScopedSysroot::ScopedSysroot() { setenv("LUMIVANE_SYSROOT", dir.path.c_str(), 1); }

// This body runs before dir is destroyed, so the variable never names a removed directory.
ScopedSysroot::~ScopedSysroot() { unsetenv("LUMIVANE_SYSROOT"); }

std::string ScopedSysroot::themes() const { return dir.path + "/usr/share/Lumivane/themes/"; }

void ScopedSysroot::write_conf(std::string_view content) const {
  write_bytes(themes() + "lumivane.conf", content);
}

}  // namespace fixtures
