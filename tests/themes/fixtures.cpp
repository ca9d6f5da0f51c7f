#include "fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "tests/harness/harness.h"

namespace fixtures {

bool write_jpeg(const std::string& path, int width, int height, int components,
                const std::function<uint8_t(int, int, int)>& sample, int quality) {
  return harness::write_jpeg_samples(path, width, height, components, sample, quality);
}

bool write_jpeg_coded(const std::string& path, int width, int height, const Coding& coding,
                      const std::function<uint8_t(int, int, int)>& sample) {
  make_dirs(std::filesystem::path(path).parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = coding.components;
  info.in_color_space = coding.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  info.comp_info[0].h_samp_factor = coding.luma_h;
  info.comp_info[0].v_samp_factor = coding.luma_v;
  jpeg_scan_info per_component[3] = {};
  if (coding.scans == Scans::progressive) jpeg_simple_progression(&info);
  if (coding.scans == Scans::per_component) {
    for (int c = 0; c < coding.components; ++c) per_component[c] = {1, {c}, 0, 63, 0, 0};
    info.scan_info = per_component;
    info.num_scans = coding.components;
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * static_cast<size_t>(coding.components));
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < coding.components; ++c) {
        row[static_cast<size_t>(x * coding.components + c)] = sample(x, y, c);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0;
}

bool write_jpeg_claiming(const std::string& path, int claimed_width, int claimed_height,
                         const Coding& coding) {
  if (!write_jpeg_coded(path, 16, 16, coding, [](int x, int y, int c) {
        return static_cast<uint8_t>(x * 9 + y * 5 + c * 40);
      })) {
    return false;
  }
  std::vector<char> bytes = read_bytes(path);
  // The frame header: marker, length (2), precision (1), height (2), width (2).
  const std::string_view marker = coding.scans == Scans::progressive ? "\xFF\xC2" : "\xFF\xC0";
  const auto sof = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  if (sof == bytes.end() || bytes.end() - sof < 9) return false;
  sof[5] = static_cast<char>(claimed_height >> 8);
  sof[6] = static_cast<char>(claimed_height);
  sof[7] = static_cast<char>(claimed_width >> 8);
  sof[8] = static_cast<char>(claimed_width);
  write_bytes(path, std::string_view(bytes.data(), bytes.size()));
  return true;
}

bool repeat_last_scan(const std::string& path, int scans) {
  const std::vector<char> bytes = read_bytes(path);
  const std::string_view data(bytes.data(), bytes.size());
  // libjpeg writes nothing between its last scan and the end marker.
  const size_t last = data.rfind("\xFF\xDA");
  const size_t end = data.rfind("\xFF\xD9");
  if (last == std::string_view::npos || end == std::string_view::npos || end < last) return false;
  int count = 0;
  for (size_t at = data.find("\xFF\xDA"); at != std::string_view::npos; at = data.find("\xFF\xDA", at + 2)) {
    ++count;
  }
  if (count > scans) return false;
  std::string out(data.substr(0, end));
  for (; count < scans; ++count) out += data.substr(last, end - last);
  out += data.substr(end);
  write_bytes(path, out);
  return true;
}

bool write_rgb_jpeg(const std::string& path, int width, int height, uint32_t rgb) {
  return harness::write_jpeg(path, width, height, [rgb](int, int) { return rgb; }, 100);
}

std::vector<char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, std::string_view bytes) {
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
  if (mkdtemp(pattern.data())) path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

ScopedSysroot::ScopedSysroot() { setenv("LUMIVANE_SYSROOT", dir.path.c_str(), 1); }

ScopedSysroot::~ScopedSysroot() { unsetenv("LUMIVANE_SYSROOT"); }

std::string ScopedSysroot::themes() const { return dir.path + "/usr/share/Lumivane/themes/"; }

void ScopedSysroot::write_conf(std::string_view content) const {
  write_bytes(themes() + "lumivane.conf", content);
}

}  // namespace fixtures
