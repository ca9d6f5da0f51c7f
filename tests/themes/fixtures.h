// Picture and directory fixtures for the theme tests: JPEG files written
// straight through libjpeg (any colour space, CMYK included) and private
// root directories that LUMIVANE_SYSROOT points at.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/harness.h"

namespace fixtures {

// Writes a JPEG of `components` samples per pixel (1 grey, 3 RGB, 4 CMYK);
// `sample(x, y, c)` gives component c of pixel (x, y).
bool write_jpeg(const std::string& path, int width, int height, int components,
                const std::function<uint8_t(int, int, int)>& sample, int quality = 100);

// How a picture is coded, and the writers of odd files (see the harness).
using harness::Coding;
using harness::Scans;
using harness::repeat_last_scan;
using harness::write_jpeg_bomb;
using harness::write_jpeg_coded;

// A flat RGB picture, 0xRRGGBB.
bool write_rgb_jpeg(const std::string& path, int width, int height, uint32_t rgb);

// Writing bytes to a file (creating parent directories).
void write_bytes(const std::string& path, std::string_view bytes);
void make_dirs(const std::string& path);

// A fresh directory under TMPDIR, removed with everything in it on destruction.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A private root for in-process tests: LUMIVANE_SYSROOT points at it for the
// root's lifetime (and is unset afterwards).
struct ScopedSysroot {
  TempDir dir;
  ScopedSysroot();
  ~ScopedSysroot();
  std::string themes() const;  // ".../usr/share/Lumivane/themes/"
  void write_conf(std::string_view content) const;
};

}  // namespace fixtures
