// libFuzzer target: the JPEG loader on a file holding the input, and the
// conversion of every picture it decodes for a 16-bit and a 32-bit screen.
// Kept thin on purpose: the two calls below are the loader's interface.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "offline_display.h"
#include "themes/jpeg.h"

namespace {

// On the 32-bit screen every pixel is R << 16 | G << 8 | B, least
// significant byte first. (Not traced for coverage: it is the harness's
// own loop, not a path of the code under test.)
__attribute__((no_sanitize("coverage"))) bool is_xrgb8888(const XImage& image,
                                                          const unsigned char* raster,
                                                          size_t count) {
  const auto* pixel = reinterpret_cast<const unsigned char*>(image.data);
  for (size_t i = 0; i < count; ++i, pixel += 4, raster += 3) {
    if (pixel[0] != raster[2] || pixel[1] != raster[1] || pixel[2] != raster[0] || pixel[3] != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_dir() + "/picture.jpg";
  static Display* const screen16 = offline_display(offline_rgb565);
  static Display* const screen32 = offline_display(offline_xrgb8888);
  fuzz::write_file(path, data, size);

  RgbImage rgb;
  if (!jpeg_load_rgb(path.c_str(), rgb)) return 0;
  FUZZ_CHECK(rgb.pixels != nullptr && rgb.width > 0 && rgb.height > 0);

  for (Display* display : {screen16, screen32}) {
    XImage* image = rgb_to_ximage(display, 0, rgb.pixels, int(rgb.width), int(rgb.height));
    FUZZ_CHECK(image != nullptr);
    FUZZ_CHECK(image->width == int(rgb.width) && image->height == int(rgb.height));
    if (display == screen32) {
      FUZZ_CHECK(is_xrgb8888(*image, rgb.pixels, size_t(rgb.width) * rgb.height));
    }
    XDestroyImage(image);
  }
  std::free(rgb.pixels);
  return 0;
}
