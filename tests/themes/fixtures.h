// Picture and directory fixtures for the theme tests: JPEG files written
// straight through libjpeg (any colour space, CMYK included) and private
// root directories that LUMIVANE_SYSROOT points at.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

// Writes a JPEG of `components` samples per pixel (1 grey, 3 RGB, 4 CMYK);
// `sample(x, y, c)` gives component c of pixel (x, y).
bool write_jpeg(const std::string& path, int width, int height, int components,
                const std::function<uint8_t(int, int, int)>& sample, int quality = 100);

// How a picture is coded: its colour components (1 grey, 3 YCbCr), the
// luma's sampling factors against chroma's 1x1 (2x2 is 4:2:0, 2x1 4:2:2,
// 1x1 4:4:4), and its scans.
enum class Scans {
  baseline,      // one interleaved scan
  progressive,   // libjpeg's standard progression
  per_component, // sequential, one scan per component: multi-scan, not progressive
};
struct Coding {
  int components = 3;
  int luma_h = 2;
  int luma_v = 2;
  Scans scans = Scans::baseline;
};

bool write_jpeg_coded(const std::string& path, int width, int height, const Coding& coding,
                      const std::function<uint8_t(int, int, int)>& sample);

// A decompression bomb of any coding: a 16 x 16 picture coded so, whose frame
// header then claims claimed_width x claimed_height pixels.
bool write_jpeg_claiming(const std::string& path, int claimed_width, int claimed_height,
                         const Coding& coding);

// Repeats the last scan of the JPEG at `path` until it has `scans` scans in
// all, as a file made to hold its reader does (libjpeg only warns of it).
bool repeat_last_scan(const std::string& path, int scans);

// A flat RGB picture, 0xRRGGBB.
bool write_rgb_jpeg(const std::string& path, int width, int height, uint32_t rgb);

// The bytes of a file, and writing bytes to a file (creating parent directories).
std::vector<char> read_bytes(const std::string& path);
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
