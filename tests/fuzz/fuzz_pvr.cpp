// libFuzzer target: the PVR texture reader on a file holding the input, and
// the software PVRTC decoder on level 0 of every texture the reader accepts.
// The decoder's own argument checks are also run with the header's raw sides.
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "gl/pvrtc.h"

namespace {

uint32_t field(const uint8_t* data, size_t size, size_t offset) {
  if (size < offset + 4) return 0;
  return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
         uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
}

// Decodes level 0 from a buffer of exactly its size, so that any read
// beyond it lands outside the allocation.
void decode_level0(const PvrFile& file) {
  const size_t level0 = pvrtc_4bpp_size(file.width, file.height);
  FUZZ_CHECK(file.data.size() >= level0);
  const std::vector<uint8_t> level(file.data.begin(), file.data.begin() + std::ptrdiff_t(level0));
  std::vector<uint8_t> rgba(size_t(file.width) * file.height * 4);
  FUZZ_CHECK(pvrtc_decode_4bpp(level, file.width, file.height, rgba));
  // One byte short of level 0 is refused and leaves the output alone.
  rgba.front() = 0xA5;
  rgba.back() = 0x5A;
  FUZZ_CHECK(!pvrtc_decode_4bpp(std::span(level).first(level0 - 1), file.width, file.height, rgba));
  FUZZ_CHECK(rgba.front() == 0xA5 && rgba.back() == 0x5A);
}

// The decoder called directly with the header's sides, whatever they are:
// it must refuse what it cannot decode rather than read or write past the
// buffers it is given.
void decode_raw(const uint8_t* data, size_t size) {
  const uint32_t height = field(data, size, pvr_offset_height);
  const uint32_t width = field(data, size, pvr_offset_width);
  const std::span<const uint8_t> payload =
      size > pvr_header_size ? std::span(data + pvr_header_size, size - pvr_header_size)
                             : std::span<const uint8_t>();
  const std::vector<uint8_t> copy(payload.begin(), payload.end());
  const uint64_t pixels = uint64_t(width) * height;
  // Outputs of the right size only where they stay small; the others get a
  // buffer of the wrong size, which must be refused.
  std::vector<uint8_t> rgba(pixels <= 256 * 256 ? size_t(pixels) * 4 : 64);
  const bool decoded = pvrtc_decode_4bpp(copy, width, height, rgba);
  if (decoded) {
    FUZZ_CHECK(pvr_valid_side(width) && pvr_valid_side(height));
    FUZZ_CHECK(copy.size() >= pvrtc_4bpp_size(width, height));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_dir() + "/texture.pvr";
  fuzz::write_file(path, data, size);

  decode_raw(data, size);

  PvrFile file;
  file.width = 77;
  if (!pvr_read_file(path.c_str(), file)) {
    FUZZ_CHECK(file.width == 77 && file.data.empty());
    return 0;
  }
  // What the reader accepts: a full header with the tag, sides it can
  // decode and exactly the header's data length, all present in the file.
  FUZZ_CHECK(size >= pvr_header_size && std::memcmp(data + pvr_offset_tag, "PVR!", 4) == 0);
  FUZZ_CHECK(pvr_valid_side(file.width) && pvr_valid_side(file.height));
  FUZZ_CHECK(file.width == field(data, size, pvr_offset_width));
  FUZZ_CHECK(file.height == field(data, size, pvr_offset_height));
  FUZZ_CHECK(file.data.size() == field(data, size, pvr_offset_data_length));
  FUZZ_CHECK(size - pvr_header_size >= file.data.size());
  FUZZ_CHECK(std::memcmp(file.data.data(), data + pvr_header_size, file.data.size()) == 0);
  FUZZ_CHECK(file.gl_format == (field(data, size, pvr_offset_alpha_mask) != 0
                                    ? pvr_format_rgba_4bpp
                                    : pvr_format_rgb_4bpp));
  decode_level0(file);
  return 0;
}
