// PVR texture files as pvrenc writes them (PVRTC 4bpp behind the legacy
// 52-byte header), for the tests that give the splash its GL textures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harness {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// The bytes of a side x side texture with the pixel `at(x, y)`; with `alpha`
// false every block is opaque. `data`, when given, receives the PVRTC data
// alone. Empty when the side is no power of two the encoder takes.
std::string pvr_texture(uint32_t side, bool alpha, const std::function<Rgba(uint32_t x, uint32_t y)>& at,
                        std::vector<uint8_t>* data = nullptr);

// A texture of one colour: opaque, or with `alpha` its pixels' alpha `a`.
std::string solid_pvr_texture(uint32_t side, uint32_t rgb, bool alpha = false, uint8_t a = 255);

}  // namespace harness
