/*
 * Finds out whether the splash can use a texture, cheapest check first: the path itself, then the
 * legacy header's tag, sides and lengths, then a full read and a software decode. The order
 * matters, since later checks rely on what earlier ones established. A failed check puts its
 * reason in the verdict's fault and ends the examination, apart from the pixel type, which leaves
 * a fault and lets the rest run. `loads` becomes true only after the decode succeeds.
 */
#include "tools/lumivane-theme/textures.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gl/pvrtc.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Builds the number from single bytes, so neither the host's byte order nor the alignment of
// `bytes` matters: 00 02 00 00 gives 512. Each byte is widened to unsigned before its shift,
// because a plain int would run into its sign bit at 24.
uint32_t read_le32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

// The pixel type in the low byte of the legacy header's flags. The splash
// does not read it: it takes every file for PVRTC 4 bits per pixel.
bool pixel_type_is_pvrtc4(uint32_t type) { return type == 0x19 || type == 0x0D; }

std::string pixel_type_name(uint32_t type) {
  switch (type) {
    case 0x0C: case 0x18: return "PVRTC 2 bits per pixel";
    case 0x10: return "RGBA 4444";
    case 0x11: return "RGBA 5551";
    case 0x12: return "RGBA 8888";
    case 0x13: return "RGB 565";
    case 0x14: return "RGB 555";
    case 0x15: return "RGB 888";
    case 0x16: return "8-bit intensity";
    case 0x17: return "8-bit intensity and alpha";
    case 0x1A: return "BGRA 8888";
    case 0x1B: return "8-bit alpha";
    case 0x20: return "DXT1";
    case 0x22: return "DXT3";
    case 0x24: return "DXT5";
    case 0x36: return "ETC1";
    default: {
      char text[32];
      // The caller masks the type to one byte, so two hex digits hold it: 0x21 gives "pixel type
      // 0x21".
      std::snprintf(text, sizeof text, "pixel type 0x%02X", type);
      return text;
    }
  }
}

std::string side_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

TextureVerdict texture_examine(const std::string& path) {
  TextureVerdict verdict;
  struct stat info {};
  // stat follows symbolic links, so a link is judged by its target and a dangling one counts as
  // missing.
  if (stat(path.c_str(), &info) != 0) {
    verdict.fault = errno == ENOENT || errno == ENOTDIR
                        ? "missing"
                        : std::string("cannot be examined (") + std::strerror(errno) + ")";
    return verdict;
  }
  // Comes before fopen, since opening a FIFO for reading would wait for a writer.
  if (!S_ISREG(info.st_mode)) {
    verdict.fault = S_ISDIR(info.st_mode) ? "a directory, not a texture" : "not a regular file";
    return verdict;
  }
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    verdict.fault = std::string("cannot be read (") + std::strerror(errno) + ")";
    return verdict;
  }
  std::array<uint8_t, pvr_header_size> header{};
  const size_t got = std::fread(header.data(), 1, header.size(), file.get());
  if (got < header.size()) {
    verdict.fault = "only " + std::to_string(got) + " bytes, shorter than the 52-byte PVR header";
    return verdict;
  }
  if (std::memcmp(header.data() + pvr_offset_tag, "PVR!", 4) != 0) {
    verdict.fault = std::memcmp(header.data(), "PVR\x03", 4) == 0
                        ? "a version 3 PVR file; the splash reads only legacy (version 2) PVR "
                          "files, as pvrenc writes them"
                        : "not a legacy PVR texture (no 'PVR!' tag at byte 44)";
    return verdict;
  }
  verdict.width = read_le32(header.data() + pvr_offset_width);
  verdict.height = read_le32(header.data() + pvr_offset_height);
  verdict.mipmaps = read_le32(header.data() + pvr_offset_mipmaps);
  verdict.alpha = read_le32(header.data() + pvr_offset_alpha_mask) != 0;
  const uint32_t data_length = read_le32(header.data() + pvr_offset_data_length);
  const uint32_t pixel_type = read_le32(header.data() + pvr_offset_flags) & 0xFF;

  if (!pvr_valid_side(verdict.width) || !pvr_valid_side(verdict.height)) {
    verdict.fault = side_text(verdict.width, verdict.height) +
                    ": each side must be a power of two from 1 to " + std::to_string(pvr_max_side);
    return verdict;
  }
  const size_t level0 = pvrtc_4bpp_size(verdict.width, verdict.height);
  if (data_length < level0) {
    verdict.fault = "its header gives " + std::to_string(data_length) +
                    " bytes of data, less than level 0 of a " +
                    side_text(verdict.width, verdict.height) + " PVRTC 4bpp texture takes (" +
                    std::to_string(level0) + ")";
    return verdict;
  }
  // Bytes after the header. More than the header promises is accepted; only fewer count as
  // truncated.
  const uint64_t held = uint64_t(info.st_size) - pvr_header_size;
  if (held < data_length) {
    verdict.fault = "truncated: its header promises " + std::to_string(data_length) +
                    " bytes of data but the file holds " + std::to_string(held);
    return verdict;
  }
  // Loaded all the same: the splash reads every texture as PVRTC 4bpp.
  if (!pixel_type_is_pvrtc4(pixel_type)) {
    // There is no return here, so the verdict can end with both `loads` and this fault set; a
    // later refusal overwrites the text.
    verdict.fault = "holds " + pixel_type_name(pixel_type) + " data, not PVRTC 4 bits per pixel";
  }

  // The splash's own reader and software decoder have the last word.
  PvrFile pvr;
  if (!pvr_read_file(path.c_str(), pvr) || pvr_level0_size(pvr) == 0) {
    verdict.fault = "refused by the splash's PVR reader";
    verdict.loads = false;
    return verdict;
  }
  // Four bytes a pixel; the cast comes first so that the whole product is computed in size_t.
  std::vector<uint8_t> rgba(size_t(pvr.width) * pvr.height * 4);
  if (!pvrtc_decode_4bpp(pvr.data, pvr.width, pvr.height, rgba)) {
    verdict.fault = "the splash's PVRTC decoder cannot decode it";
    return verdict;
  }
  verdict.loads = true;
  return verdict;
}
