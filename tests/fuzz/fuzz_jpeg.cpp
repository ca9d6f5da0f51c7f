// libFuzzer target: the JPEG loader on a file holding the input, as the
// splash calls it: straight into a 32-bit and a 16-bit screen's pixel layout,
// of the centred window a screen shows, and to packed R, G, B for the same
// window. The three decodes must agree: succeed or fail together, give the
// same size, and give the pixels the conversion of the R, G, B raster gives.
// Kept thin on purpose: the calls below are the loader's interface.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "themes/jpeg.h"

namespace {

constexpr PixelFormat xrgb8888{32, 0xFF0000, 0x00FF00, 0x0000FF};
constexpr PixelFormat rgb565{16, 0xF800, 0x07E0, 0x001F};

struct DecodeWindow {
  uint32_t width, height;
};

// The handset's screen, and a small window that crops nearly every picture
// the fuzzer makes.
constexpr DecodeWindow screen_window{854, 480};
constexpr DecodeWindow small_window{24, 16};

// Not traced for coverage: the harness's own loops, not paths of the code
// under test.
__attribute__((no_sanitize("coverage"))) bool same_pixels(const ScreenPicture& picture,
                                                          const std::vector<unsigned char>& expected,
                                                          uint32_t used_bits) {
  const size_t bytes = picture.stride / picture.width;
  for (size_t i = 0; i < size_t(picture.width) * picture.height; ++i) {
    uint32_t got = 0;
    uint32_t want = 0;
    for (size_t b = 0; b < bytes; ++b) {
      got |= uint32_t(picture.pixels[i * bytes + b]) << (8 * b);
      want |= uint32_t(expected[i * bytes + b]) << (8 * b);
    }
    if ((got & used_bits) != (want & used_bits)) return false;
  }
  return true;
}

void check_screen(bool decoded, const ScreenPicture& picture, const RgbImage& rgb,
                  const PixelFormat& format) {
  FUZZ_CHECK(decoded);
  FUZZ_CHECK(picture.pixels != nullptr);
  FUZZ_CHECK(picture.width == rgb.width && picture.height == rgb.height);
  FUZZ_CHECK(picture.stride == size_t(picture.width) * format.bits_per_pixel / 8);
  std::vector<unsigned char> expected(picture.stride * picture.height);
  rgb_to_pixels(format, rgb.pixels, size_t(rgb.width) * rgb.height, expected.data());
  FUZZ_CHECK(same_pixels(picture, expected, format.red_mask | format.green_mask | format.blue_mask));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_dir() + "/picture.jpg";
  fuzz::write_file(path, data, size);
  // Inputs of odd length are decoded in the small window.
  const DecodeWindow window = size % 2 ? small_window : screen_window;

  RgbImage rgb;
  const bool rgb_decoded = jpeg_load_rgb(path.c_str(), rgb, window.width, window.height);
  ScreenPicture screen32;
  const bool decoded32 = jpeg_load_screen(path.c_str(), xrgb8888, window.width, window.height, screen32);
  ScreenPicture screen16;
  const bool decoded16 = jpeg_load_screen(path.c_str(), rgb565, window.width, window.height, screen16);
  if (!rgb_decoded) {
    FUZZ_CHECK(!decoded32 && !decoded16);
    return 0;
  }
  FUZZ_CHECK(rgb.pixels != nullptr && rgb.width > 0 && rgb.height > 0);
  FUZZ_CHECK(rgb.width <= window.width && rgb.height <= window.height);
  check_screen(decoded32, screen32, rgb, xrgb8888);
  check_screen(decoded16, screen16, rgb, rgb565);
  std::free(rgb.pixels);
  std::free(screen32.pixels);
  std::free(screen16.pixels);
  return 0;
}
