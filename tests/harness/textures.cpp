/*
 * Builds square PVR textures in memory: a callback fills an RGBA buffer, which is encoded as PVRTC
 * and wrapped into file bytes.
 */
#include "tests/harness/textures.h"

#include "tools/pvrenc/pvrtc_encode.h"

namespace harness {

std::string pvr_texture(uint32_t side, bool alpha, const std::function<Rgba(uint32_t x, uint32_t y)>& at,
                        std::vector<uint8_t>* data) {
  std::vector<uint8_t> rgba(size_t(side) * side * 4);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const Rgba p = at(x, y);
      // Rows are contiguous, four bytes a pixel: with side 8, pixel (1, 2) starts at (2 * 8 + 1) *
      // 4 = 68.
      uint8_t* out = &rgba[(size_t(y) * side + x) * 4];
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
      out[3] = p.a;
    }
  }
  std::vector<uint8_t> encoded;
  // On failure `data` is left untouched.
  if (!pvrtc_encode_4bpp(rgba, side, side, alpha, encoded)) return {};
  const std::vector<uint8_t> file = pvr_file_bytes(side, side, alpha, encoded);
  // Moved only now, since the file bytes are built from it.
  if (data) *data = std::move(encoded);
  return {file.begin(), file.end()};
}

std::string solid_pvr_texture(uint32_t side, uint32_t rgb, bool alpha, uint8_t a) {
  const Rgba pixel{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), a};
  return pvr_texture(side, alpha, [&](uint32_t, uint32_t) { return pixel; });
}

}  // namespace harness
