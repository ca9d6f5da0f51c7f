// pvrenc as a theme author runs it: PNG and PNM pictures of every kind in,
// PVR files out, read back through the splash's own loader and decoder.
// Also the readers' exact samples, --resize and --pad, and the refusals with
// their messages.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gl/pvrtc.h"
#include "tests/harness/harness.h"
#include "tools/pvrenc/picture_fit.h"
#include "tools/pvrenc/png_read.h"
#include "tools/pvrenc/pvrtc_encode.h"

namespace {

namespace fs = std::filesystem;

// Owns one scratch directory for the length of a test and deletes it with everything in it when
// the test's scope ends, also when an ASSERT returns early. Keep it as a plain local and do not
// copy it: the first copy to be destroyed would remove the directory the other still points to.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place with a unique
    // suffix, so the template has to be a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "lumivane-pvrenc-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Replaces whatever the path held before. The whole length of the string is written, so zero bytes
// inside binary samples survive, and the stream is closed on return, before a reader opens the
// file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be read comes back as empty text. Callers therefore notice it as a wrong size
// or a failed comparison later on, not as an error here.
std::string read_text(const fs::path& path) { return harness::read_file(path).value_or(""); }

// ---- Pictures --------------------------------------------------------------

using Rgba = std::array<int, 4>;
// A picture as a function of the pixel position, channels 0..1.
using Shade = std::function<std::array<double, 4>(double x, double y)>;

// Flattens the pixels row by row into four bytes each. It sets only the sides and the samples,
// which is why a ReadCase carries the expected has_alpha apart from its picture. The pixel count
// is not checked against the sides; the reader test compares the sizes.
Picture picture_of(uint32_t width, uint32_t height, const std::vector<Rgba>& pixels) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  for (const Rgba& p : pixels) {
    for (int c : p) picture.rgba.push_back(uint8_t(c));
  }
  return picture;
}

// Rounds to nearest with halves going up: 0.5 is 127.5 and becomes 128, 0.25 is 63.75 and becomes
// 64. The clamp comes first because a value outside 0..1 would wrap around in the conversion to
// uint8_t.
uint8_t to_8bit(double value) { return uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255)); }

// `shade` at source position (x, y) of every pixel of a width x height picture.
Picture sample(uint32_t width, uint32_t height,
               const std::function<std::array<double, 4>(uint32_t, uint32_t)>& at) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Rows run from the top and channels in R, G, B, A order. The pixel comparisons in this file
      // index the bytes as (y * width + x) * 4 + channel and depend on this layout.
      for (double v : at(x, y)) picture.rgba.push_back(to_8bit(v));
    }
  }
  return picture;
}

// Pixel x takes the shade at exactly x, with no half-pixel shift. resized() subtracts 0.5 to come
// back to this same convention, so the two have to change together.
Picture sampled(const Shade& shade, uint32_t width, uint32_t height) {
  return sample(width, height, [&](uint32_t x, uint32_t y) { return shade(x, y); });
}

// What a picture of source_width x source_height drawn by `shade` should
// look like scaled to width x height: the shade at the pixel centres mapped
// back, held at the edges (exact for the linear shades used with it).
Picture resized(const Shade& shade, uint32_t source_width, uint32_t source_height,
                uint32_t width, uint32_t height) {
  return sample(width, height, [&](uint32_t x, uint32_t y) {
    // For 300 pixels scaled to 512, column 0 maps to 0.5 * 300 / 512 - 0.5 = -0.21 and is held at
    // 0, column 1 maps to 0.38, and column 511 maps to 299.21 and is held at 299. The added 0.5
    // also makes the product floating point, so nothing is cut off by integer division.
    const double sx = std::clamp((x + 0.5) * source_width / width - 0.5, 0.0, source_width - 1.0);
    const double sy = std::clamp((y + 0.5) * source_height / height - 0.5, 0.0, source_height - 1.0);
    return shade(sx, sy);
  });
}

// The picture centred on `fill`, the extra pixel of an odd margin right or below.
Picture padded(const Shade& shade, uint32_t source_width, uint32_t source_height, uint32_t width,
               uint32_t height, std::array<double, 4> fill) {
  // Integer division puts the smaller half of an odd margin first: 3 in 8 leaves 5, so 2 on the
  // left and 3 on the right. The target must be at least as large as the source, since these
  // unsigned differences would wrap otherwise.
  const uint32_t left = (width - source_width) / 2;
  const uint32_t top = (height - source_height) / 2;
  return sample(width, height, [&](uint32_t x, uint32_t y) {
    // The left and top tests must reject the margin before the shade is asked for: below them x -
    // left and y - top would wrap to huge positions.
    if (x < left || y < top || x >= left + source_width || y >= top + source_height) return fill;
    return shade(x - left, y - top);
  });
}

// Changes alpha alone and leaves the colour as it is, so the clear surroundings of soft_disc turn
// into solid black. The shade is captured by value because the returned function outlives the
// argument.
Shade opaque(const Shade& shade) {
  return [shade](double x, double y) {
    auto c = shade(x, y);
    c[3] = 1;
    return c;
  };
}

// Red across, green down, half blue: every pixel differs from its neighbours.
Shade gradient(uint32_t width, uint32_t height) {
  // Dividing by the side less one makes the last column and row reach exactly 1. Both sides must
  // therefore be at least 2, as a side of 1 gives 0 / 0.
  return [=](double x, double y) {
    return std::array<double, 4>{x / (width - 1), y / (height - 1), 0.5, 1};
  };
}

// Red and blue across only: PVRTC's wrap blends the left and right columns,
// two columns of a wide picture.
Shade across(uint32_t width) {
  return [=](double x, double) {
    return std::array<double, 4>{x / (width - 1), 0.5, 1 - x / (width - 1), 1};
  };
}

// Waves of one period across and down: smooth, and without the seam a
// gradient has where PVRTC's wrap meets its ends, so a small picture of them
// encodes as well as a large one.
Shade waves(uint32_t width, uint32_t height) {
  // The amplitudes keep red and green within 0.1..0.9 and blue within 0.2..0.8, so no wave is
  // flattened by clamping. Position `width` would repeat position 0, which is what makes the
  // picture join up with itself at the edges.
  constexpr double turn = 2 * M_PI;
  return [=](double x, double y) {
    return std::array<double, 4>{0.5 + 0.4 * std::sin(turn * x / width),
                                 0.5 + 0.4 * std::cos(turn * y / height),
                                 0.5 + 0.3 * std::sin(turn * (x / width + y / height)), 1};
  };
}

// One colour.
std::array<double, 4> orange(double, double) { return {0.9, 0.5, 0.1, 1}; }

// A blue disc fading out to transparent black, as drawing programs give it.
std::array<double, 4> soft_disc(double x, double y) {
  // The centre (31.5, 31.5) is the middle of a 64x64 picture, between its four central pixels.
  // Those lie 0.71 away and get alpha 1 - 0.71 / 30 = 0.976, or 249 in 8 bits; alpha reaches 0 at
  // a distance of 30. Other picture sizes would put the disc off centre.
  const double a = std::clamp(1 - std::hypot(x - 31.5, y - 31.5) / 30, 0.0, 1.0);
  // Clear pixels are black and not blue, so colour jumps at the rim while alpha fades smoothly.
  // That is why the comparisons weight colour by alpha.
  if (a == 0) return {0, 0, 0, 0};
  return {0.1, 0.25, 1, a};
}

// The disc with alpha in 16 steps, as a palette picture has it.
std::array<double, 4> stepped_disc(double x, double y) {
  auto c = soft_disc(x, y);
  // Rounding to fifteenths makes each level a multiple of 17 in 8 bits, which palette_disc() can
  // store exactly. The central 0.976 is 14.6 fifteenths and becomes 15, thus fully opaque.
  c[3] = std::round(c[3] * 15) / 15;
  // An alpha below 1/30 has just been rounded down to 0, so the colour has to be cleared again to
  // match the black of palette entry 0.
  return c[3] == 0 ? std::array<double, 4>{0, 0, 0, 0} : c;
}

// Colours weighted by alpha, as they show over black.
std::vector<uint8_t> premultiplied(const std::vector<uint8_t>& rgba) {
  // Works on a copy and keeps alpha as it was. Without this weighting the colour hidden under
  // clear pixels, which nobody sees, would count in the PSNR as much as visible colour.
  std::vector<uint8_t> result(rgba);
  for (size_t i = 0; i < result.size(); i += 4) {
    // Adding 127 before dividing rounds to nearest: 64 at alpha 128 is 8192 / 255 = 32.1 and gives
    // 32. The bytes are promoted to int, so the largest product, 65025, does not overflow.
    for (size_t c = 0; c < 3; ++c) result[i + c] = uint8_t((rgba[i + c] * rgba[i + 3] + 127) / 255);
  }
  return result;
}

// ---- PNG files -----------------------------------------------------------------

struct PngSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  int colour_type = PNG_COLOR_TYPE_RGB;
  // Bits of one sample, not of one pixel: an RGB picture at 8 here uses 24 bits a pixel.
  int bit_depth = 8;
  // Unpacked, one element a sample whatever the bit depth, and in the picture's own range, so 0..3
  // at 2 bits. For a palette picture these are indices. write_png() does the packing.
  std::vector<uint16_t> samples = {};  // row by row, as many a pixel as the colour type has
  bool interlaced = false;
  std::vector<png_color> palette = {};
  // One alpha for each palette entry from the first on. It may be shorter than the palette; PNG
  // treats the entries past its end as opaque.
  std::vector<png_byte> palette_alpha = {};            // tRNS of a palette picture
  // Given in sample units at the picture's own depth, so white in a 2-bit grey picture would be 3
  // and not 255. Ignored when palette_alpha is set.
  std::optional<png_color_16> transparent = {};  // tRNS of a grey or RGB picture
  // Chooses only which colour-space chunks go into the file. The samples are written the same in
  // all three cases, so a reader that applies the chunks shows up as changed values.
  enum { no_colour_chunks, linear_gamma, srgb_chunks } colour_chunks = no_colour_chunks;
};

// The tRNS colour of a grey or an RGB picture.
png_color_16 grey_key(uint16_t grey) {
  png_color_16 key{};
  key.gray = grey;
  return key;
}
png_color_16 rgb_key(uint16_t red, uint16_t green, uint16_t blue) {
  png_color_16 key{};
  key.red = red;
  key.green = green;
  key.blue = blue;
  return key;
}

// Samples a pixel as stored in the file. A palette pixel counts as one because only its index is
// stored; the default stands for RGBA.
int channels_of(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Writes packed rows as a PNG. libpng reports errors by longjmp, so no local
// of this function has a destructor.
bool png_write_rows(const char* path, const PngSpec& spec, png_byte** rows) {
  FILE* file = std::fopen(path, "wb");
  if (!file) return false;
  // With no error callbacks given, libpng uses its default handler, which jumps to the buffer set
  // below.
  png_struct* png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_info* info = png ? png_create_info_struct(png) : nullptr;
  // This is reached with `png` null as well as with only `info` missing; libpng's destroy function
  // accepts a null struct behind the pointer.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(file);
    return false;
  }
  // Must come before the calls that can raise an error, as libpng has nowhere to jump to before
  // it. An error in any of the writing calls below lands here with a nonzero result. The pointers
  // used for the clean-up are not assigned after this point, so their values are still defined.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
  if (!spec.palette_alpha.empty()) {
    png_set_tRNS(png, info, spec.palette_alpha.data(), int(spec.palette_alpha.size()), nullptr);
  } else if (spec.transparent) {
    png_set_tRNS(png, info, nullptr, 0, &*spec.transparent);
  }
  if (spec.colour_chunks == PngSpec::linear_gamma) png_set_gAMA(png, info, 1.0);
  if (spec.colour_chunks == PngSpec::srgb_chunks) {
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  }
  png_write_info(png, info);
  // The rows stay full width even for an interlaced file; libpng picks the pixels of each Adam7
  // pass out of them.
  if (spec.interlaced) png_set_interlace_handling(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // The last buffered bytes are flushed by fclose, so a write that fails only then, on a full disk
  // for example, still counts as a failure.
  return std::fclose(file) == 0;
}

// A failed ASSERT leaves only this function, since gtest returns from the enclosing void function.
// The test is marked as failed but its caller carries on.
void write_png(const fs::path& path, const PngSpec& spec) {
  const size_t per_row = size_t(spec.width) * channels_of(spec.colour_type);
  ASSERT_EQ(spec.samples.size(), per_row * spec.height);
  // Sized once before the loop, because `rows` keeps pointers into these buffers. They must stay
  // in place until libpng has written the picture.
  std::vector<std::vector<png_byte>> packed(spec.height);
  std::vector<png_byte*> rows;
  for (uint32_t y = 0; y < spec.height; ++y) {
    std::vector<png_byte>& row = packed[y];
    // Rounds the row up to whole bytes: 11 one-bit samples need (11 + 7) / 8 = 2. The zero fill is
    // needed because samples of up to 8 bits are ORed in, and it leaves the padding bits clear.
    row.assign((per_row * spec.bit_depth + 7) / 8, 0);
    for (size_t i = 0; i < per_row; ++i) {
      const uint16_t v = spec.samples[y * per_row + i];
      if (spec.bit_depth == 16) {
        // PNG stores 16-bit samples high byte first: 0x12F0 becomes 0x12, 0xF0.
        row[i * 2] = png_byte(v >> 8);
        row[i * 2 + 1] = png_byte(v);
      } else {
        const size_t bit = i * size_t(spec.bit_depth);
        // The first sample goes into the high bits. At 2 bits the samples 0, 1, 2, 3, 1 shift by
        // 6, 4, 2, 0 and again 6, giving 0x1B and 0x40. At 8 bits the shift is 0. Depths of 1, 2,
        // 4 and 8 divide a byte, so no sample straddles two, but a value too large for its depth
        // would spill into its neighbour.
        row[bit / 8] |= png_byte(v << (8 - spec.bit_depth - bit % 8));
      }
    }
    rows.push_back(row.data());
  }
  ASSERT_TRUE(png_write_rows(path.c_str(), spec, rows.data())) << path;
}

// A PNG of `shade` at this bit depth: grey from red, grey+alpha and RGBA with
// the shade's alpha.
PngSpec png_of(const Shade& shade, uint32_t width, uint32_t height, int colour_type,
               int bit_depth) {
  PngSpec spec{.width = width, .height = height, .colour_type = colour_type, .bit_depth = bit_depth};
  // The largest sample at this depth, 255 for 8 bits and 65535 for 16. The shade's values are
  // multiplied by it without clamping, so they have to lie within 0..1.
  const double top = (1 << bit_depth) - 1;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto c = shade(x, y);
      auto put = [&](double v) { spec.samples.push_back(uint16_t(std::lround(v * top))); };
      if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        put(c[0]);
      } else {
        put(c[0]);
        put(c[1]);
        put(c[2]);
      }
      // libpng sets this bit in both the grey+alpha and the RGBA colour type, so one test covers
      // the two, and alpha always follows the colour samples as the format asks.
      if (colour_type & PNG_COLOR_MASK_ALPHA) put(c[3]);
    }
  }
  return spec;
}

// The stepped disc as an 8-bit palette picture with a tRNS chunk.
PngSpec palette_disc() {
  PngSpec spec{.width = 64, .height = 64, .colour_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8};
  // Entry 0 is transparent black and entry n has alpha n / 15, so an index is simply the alpha
  // step. Palette and palette_alpha are filled in step and must stay the same length for this to
  // hold.
  spec.palette.push_back({0, 0, 0});
  spec.palette_alpha.push_back(0);
  for (int step = 1; step <= 15; ++step) {
    spec.palette.push_back({to_8bit(0.1), to_8bit(0.25), 255});
    // 15 * 17 = 255, so the last step is fully opaque and n * 17 is exactly n / 15 in 8 bits.
    spec.palette_alpha.push_back(png_byte(step * 17));
  }
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      // stepped_disc gives alpha in fifteenths, so multiplying by 15 brings back the whole index;
      // lround only removes the floating-point error. Index 0 covers the clear surroundings.
      spec.samples.push_back(uint16_t(std::lround(stepped_disc(x, y)[3] * 15)));
    }
  }
  return spec;
}

// ---- PNM files -----------------------------------------------------------------

// A binary PNM: `header` and then samples of one or two bytes (maxval above 255).
std::string pnm(const std::string& header, uint32_t maxval, const std::vector<uint32_t>& samples) {
  std::string bytes = header;
  for (uint32_t v : samples) {
    // PNM stores two-byte samples high byte first. `maxval` only chooses the width here and is not
    // compared with the header; one refusal case passes 255 under a header of 65535 to get half
    // the bytes promised. The header must end with its own newline, as nothing is put between it
    // and the samples.
    if (maxval > 255) bytes += char(v >> 8);
    bytes += char(v & 0xFF);
  }
  return bytes;
}

// A P6 or P7 (with alpha) picture of `shade` at this maxval.
std::string pnm_of(const Shade& shade, uint32_t width, uint32_t height, uint32_t maxval,
                   bool alpha) {
  std::vector<uint32_t> samples;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto c = shade(x, y);
      // Scales by maxval and rounds: 0.5 at maxval 1023 is 511.5 and becomes 512. Without `alpha`
      // the fourth channel is left out, as P6 has no place for it.
      for (int i = 0; i < (alpha ? 4 : 3); ++i) samples.push_back(uint32_t(std::lround(c[i] * maxval)));
    }
  }
  const std::string sides = std::to_string(width) + " " + std::to_string(height);
  const std::string header =
      alpha ? "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                  "\nDEPTH 4\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
            : "P6\n" + sides + "\n" + std::to_string(maxval) + "\n";
  return pnm(header, maxval, samples);
}

// ---- Readers, sample by sample ---------------------------------------------------

struct ReadCase {
  const char* name;
  // Creates the file at the path given by the test, so a case holds no path of its own.
  std::function<void(const fs::path&)> write;
  Picture expected;
  // What the reader should report about the pixels, not about the file's format: RGBA that is
  // opaque throughout expects false.
  bool has_alpha;
};

std::vector<ReadCase> read_cases() {
  std::vector<ReadCase> cases;
  // Both helpers capture by value, because the cases are returned and their writers run after this
  // function has ended.
  auto png = [](PngSpec spec) { return [spec](const fs::path& path) { write_png(path, spec); }; };
  auto bytes = [](std::string text) {
    return [text](const fs::path& path) { write_bytes(path, text); };
  };
  const std::vector<Rgba> six = {{10, 20, 30, 255},   {200, 100, 0, 255}, {255, 255, 255, 255},
                                 {0, 0, 0, 255},      {1, 2, 3, 255},     {128, 64, 32, 255}};
  std::vector<uint16_t> six_rgb;
  // Drops the alpha of 255, so one table gives both the RGB samples to store and the RGBA pixels
  // to expect.
  for (const Rgba& p : six) six_rgb.insert(six_rgb.end(), {uint16_t(p[0]), uint16_t(p[1]), uint16_t(p[2])});

  cases.push_back({"PNG RGB 8-bit", png({.width = 3, .height = 2, .samples = six_rgb}),
                   picture_of(3, 2, six), false});
  cases.push_back({"PNG RGBA 8-bit, one pixel half transparent",
                   png({.width = 2, .height = 1, .colour_type = PNG_COLOR_TYPE_RGBA,
                        .samples = {10, 20, 30, 255, 40, 50, 60, 128}}),
                   picture_of(2, 1, {{10, 20, 30, 255}, {40, 50, 60, 128}}), true});
  cases.push_back({"PNG RGBA 8-bit, all opaque: no alpha",
                   png({.width = 2, .height = 1, .colour_type = PNG_COLOR_TYPE_RGBA,
                        .samples = {10, 20, 30, 255, 40, 50, 60, 255}}),
                   picture_of(2, 1, {{10, 20, 30, 255}, {40, 50, 60, 255}}), false});
  cases.push_back({"PNG grey 8-bit",
                   png({.width = 3, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY,
                        .samples = {0, 77, 255}}),
                   picture_of(3, 1, {{0, 0, 0, 255}, {77, 77, 77, 255}, {255, 255, 255, 255}}),
                   false});
  cases.push_back({"PNG grey and alpha 8-bit",
                   png({.width = 2, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY_ALPHA,
                        .samples = {90, 0, 200, 255}}),
                   picture_of(2, 1, {{90, 90, 90, 0}, {200, 200, 200, 255}}), true});
  cases.push_back({"PNG grey 1-bit, width not a multiple of 8",
                   png({.width = 11, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1,
                        .samples = {1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1}}),
                   picture_of(11, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 255},
                                      {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255},
                                      {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255},
                                      {0, 0, 0, 255}, {255, 255, 255, 255}}),
                   false});
  // Low depths are stretched to the full range: a 4-bit step is 255 / 15 = 17, so 5 gives 85 and
  // 15 gives 255.
  cases.push_back({"PNG grey 4-bit",
                   png({.width = 3, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 4,
                        .samples = {0, 5, 15}}),
                   picture_of(3, 1, {{0, 0, 0, 255}, {85, 85, 85, 255}, {255, 255, 255, 255}}), false});
  // 16 bits to 8 rounds: 0x0081 is 0.502 of a step (truncating gives 0),
  // 0x12F0 is 18.86 (19; truncating gives 18), 0x8000 is 127.502.
  cases.push_back({"PNG grey 16-bit rounds to 8 bits",
                   png({.width = 6, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 16,
                        .samples = {0x0080, 0x0081, 0x12F0, 0x7F80, 0x8000, 0xFFFF}}),
                   picture_of(6, 1, {{0, 0, 0, 255}, {1, 1, 1, 255}, {19, 19, 19, 255},
                                     {127, 127, 127, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}}),
                   false});
  // The alpha sample is rounded as the colours are: 0x8000 becomes 128. In the second pixel blue
  // 0x0080 is just under half a step and becomes 0.
  cases.push_back({"PNG RGBA 16-bit",
                   png({.width = 2, .height = 1, .colour_type = PNG_COLOR_TYPE_RGBA, .bit_depth = 16,
                        .samples = {0x0081, 0x12F0, 0xFFFF, 0x8000, 0xFFFF, 0, 0x0080, 0xFFFF}}),
                   picture_of(2, 1, {{1, 19, 255, 128}, {255, 0, 0, 255}}), true});
  cases.push_back({"PNG palette 8-bit",
                   png({.width = 3, .height = 1, .colour_type = PNG_COLOR_TYPE_PALETTE,
                        .samples = {2, 0, 1},
                        .palette = {{255, 0, 0}, {0, 255, 0}, {10, 20, 30}}}),
                   picture_of(3, 1, {{10, 20, 30, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}}), false});
  // Only two alphas are stored for four colours, so entries 2 and 3 must come out opaque. Entry 0
  // is fully transparent yet keeps its red, which shows that the reader does not clear hidden
  // colour.
  cases.push_back({"PNG palette 2-bit with tRNS",
                   png({.width = 5, .height = 1, .colour_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 2,
                        .samples = {0, 1, 2, 3, 1},
                        .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}},
                        .palette_alpha = {0, 100}}),
                   picture_of(5, 1, {{255, 0, 0, 0}, {0, 255, 0, 100}, {0, 0, 255, 255},
                                     {9, 9, 9, 255}, {0, 255, 0, 100}}),
                   true});
  cases.push_back({"PNG grey 8-bit with tRNS",
                   png({.width = 3, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY,
                        .samples = {7, 8, 7}, .transparent = grey_key(7)}),
                   picture_of(3, 1, {{7, 7, 7, 0}, {8, 8, 8, 255}, {7, 7, 7, 0}}), true});
  // The key is matched in 2-bit units: sample 2 equals it and becomes transparent, and its colour
  // is 2 * 85 = 170. A key compared after the scaling would not match.
  cases.push_back({"PNG grey 2-bit with tRNS",
                   png({.width = 4, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 2,
                        .samples = {0, 1, 2, 3}, .transparent = grey_key(2)}),
                   picture_of(4, 1, {{0, 0, 0, 255}, {85, 85, 85, 255}, {170, 170, 170, 0},
                                     {255, 255, 255, 255}}),
                   true});
  // Both pixels become 16, 32, 48 in 8 bits and differ only in the last bit of blue. Just the
  // exact 16-bit match may be transparent, so the key has to be compared before the samples are
  // reduced.
  cases.push_back({"PNG RGB 16-bit with tRNS",
                   png({.width = 2, .height = 1, .bit_depth = 16,
                        .samples = {0x1000, 0x2000, 0x3000, 0x1000, 0x2000, 0x3001},
                        .transparent = rgb_key(0x1000, 0x2000, 0x3000)}),
                   picture_of(2, 1, {{16, 32, 48, 0}, {16, 32, 48, 255}}), true});
  // A linear gamma, or sRGB with its gAMA and cHRM, would change every
  // sample if applied: authors expect the values they stored.
  cases.push_back({"PNG with gAMA 1.0: samples as stored",
                   png({.width = 3, .height = 2, .samples = six_rgb,
                        .colour_chunks = PngSpec::linear_gamma}),
                   picture_of(3, 2, six), false});
  cases.push_back({"PNG with sRGB, gAMA and cHRM: samples as stored",
                   png({.width = 3, .height = 2, .samples = six_rgb,
                        .colour_chunks = PngSpec::srgb_chunks}),
                   picture_of(3, 2, six), false});
  {
    const Shade shade = gradient(13, 11);
    // Neither side is a multiple of 8, so the interlace passes end in partly filled blocks. At 8
    // bits png_of rounds as sampled() does, so the comparison can be exact.
    PngSpec spec = png_of(shade, 13, 11, PNG_COLOR_TYPE_RGB, 8);
    spec.interlaced = true;
    cases.push_back({"PNG interlaced 13x11", png(spec), sampled(shade, 13, 11), false});
  }

  cases.push_back({"PPM maxval 255 with a comment",
                   bytes(pnm("P6\n# made by hand\n3 2\n255\n", 255,
                             {10, 20, 30, 200, 100, 0, 255, 255, 255, 0, 0, 0, 1, 2, 3, 128, 64, 32})),
                   picture_of(3, 2, six), false});
  cases.push_back({"PPM maxval 65535 rounds to 8 bits",
                   bytes(pnm("P6\n2 1\n65535\n", 65535, {0x0080, 0x0081, 0x12F0, 0x8000, 0xFFFF, 0x7F80})),
                   picture_of(2, 1, {{0, 1, 19, 255}, {128, 255, 127, 255}}), false});
  // 512 of 1023 is 127.6, 3 is 0.75, 2 is 0.499.
  cases.push_back({"PPM maxval 1023",
                   bytes(pnm("P6\n2 1\n1023\n", 1023, {512, 3, 2, 1023, 0, 1})),
                   picture_of(2, 1, {{128, 1, 0, 255}, {255, 0, 0, 255}}), false});
  // 50 of 100 is 127.5 and rounds to 128, 200 is held at 100 and gives 255, and 1 is 2.55 and
  // gives 3.
  cases.push_back({"PPM maxval 100, a sample above maxval counts as maxval",
                   bytes(pnm("P6\n1 1\n100\n", 100, {50, 200, 1})),
                   picture_of(1, 1, {{128, 255, 3, 255}}), false});
  cases.push_back({"PGM maxval 255", bytes(pnm("P5\n3 1\n255\n", 255, {0, 77, 255})),
                   picture_of(3, 1, {{0, 0, 0, 255}, {77, 77, 77, 255}, {255, 255, 255, 255}}), false});
  cases.push_back({"PGM maxval 65535", bytes(pnm("P5\n2 1\n65535\n", 65535, {0x0081, 0x12F0})),
                   picture_of(2, 1, {{1, 1, 1, 255}, {19, 19, 19, 255}}), false});
  // 10 pixels a row in two bytes, 1 for black, the last six bits padding.
  cases.push_back({"PBM 10x2", bytes(std::string("P4\n10 2\n") + char(0xA5) + char(0xC0) + char(0x00) + char(0x7F)),
                   picture_of(10, 2, [] {
                     std::vector<Rgba> pixels;
                     // 0xA5 is 10100101 and the top two bits of 0xC0 are 11, which makes the first
                     // row. In the second row 0x7F adds 0 and 1; its other six bits are padding
                     // but set to 1, so a reader that takes padding for pixels is caught.
                     const int bits[20] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
                     for (int b : bits) pixels.push_back(b ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255});
                     return pixels;
                   }()),
                   false});
  cases.push_back({"PAM grey and alpha, maxval 65535",
                   bytes(pnm("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
                             65535, {0x12F0, 0xFFFF, 0xFFFF, 0x8000})),
                   picture_of(2, 1, {{19, 19, 19, 255}, {255, 255, 255, 128}}), true});
  // With maxval 15 each step is 17: 8 gives 136, 15 gives 255, and alpha 1 gives 17.
  cases.push_back({"PAM RGB_ALPHA maxval 15",
                   bytes(pnm("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 15\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                             15, {8, 15, 0, 1})),
                   picture_of(1, 1, {{136, 255, 0, 17}}), true});
  return cases;
}

TEST(PvrencReaders, GiveTheSamplesOfEveryKindOfPicture) {
  TempDir dir;
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    // One name without an extension serves all cases, each overwriting the last, so the kind of
    // picture can only be told from the bytes.
    const fs::path path = dir.path / "picture";
    c.write(path);
    Picture picture;
    std::string error;
    const bool is_png = png_is_png(path);
    ASSERT_TRUE(is_png ? png_read(path, picture, error) : read_netpbm(path, picture, error)) << error;
    EXPECT_EQ(picture.width, c.expected.width);
    EXPECT_EQ(picture.height, c.expected.height);
    // Fatal on purpose: the loop below indexes both vectors with the same i.
    ASSERT_EQ(picture.rgba.size(), c.expected.rgba.size());
    for (size_t i = 0; i < picture.rgba.size(); ++i) {
      // Cast to int so that a failure prints numbers and not characters.
      ASSERT_EQ(int(picture.rgba[i]), int(c.expected.rgba[i]))
          << "pixel " << i / 4 << " channel " << i % 4;
    }
    EXPECT_EQ(picture.has_alpha, c.has_alpha);
  }
}

// A broken or lying file is refused with the reason, and the reader leaves
// the picture alone (no half-read pixels).
TEST(PvrencReaders, RefuseBrokenFilesAndSayWhy) {
  TempDir dir;
  const Shade shade = gradient(64, 64);
  write_png(dir.path / "good.png", png_of(shade, 64, 64, PNG_COLOR_TYPE_RGB, 8));
  const std::string good = read_text(dir.path / "good.png");
  std::string bad_crc = good;
  // The signature takes 8 bytes, the chunk length 4, the type 4 and the header data 13, so byte 29
  // is the first of the checksum. Flipping one bit leaves the header itself intact.
  bad_crc[29] ^= 1;  // the IHDR's CRC

  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Literal samples are \1 and not \0, because a zero byte would end the string when it is
  // converted. The short files are worked out from the header: two 16-bit RGB pixels need 12 bytes
  // and get 6, and a PBM 9 wide needs 2 bytes a row, so 4 for two rows, and gets 2. Where only
  // "picture:" is expected, the test leaves the wording of the reason open.
  const Case cases[] = {
      {"PNG cut in its pixel data", good.substr(0, good.size() / 2), "picture:"},
      {"PNG with a damaged header CRC", bad_crc, "CRC"},
      {"PNG signature only", good.substr(0, 8), "picture:"},
      {"PPM maxval 0", "P6\n1 1\n0\n\1\1\1", "maxval 0"},
      {"PPM maxval 65536", "P6\n1 1\n65536\n\1\1\1\1\1\1", "maxval 65536"},
      {"16-bit PPM with 8-bit samples' worth of data", pnm("P6\n2 1\n65535\n", 255, {1, 2, 3, 4, 5, 6}),
       "fewer samples"},
      {"PBM one row short", "P4\n9 2\n\1\1", "fewer samples"},
      {"PAM without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\n", "ENDHDR"},
      {"PPM of no pixels", "P6\n0 4\n255\n", "no pixels"},
      {"PPM wider than pvrenc reads", "P6\n8193 1\n255\n", "sides up to 8192"},
      {"GIF", "GIF89a", "not a PNG or binary PNM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path / "picture";
    write_bytes(path, c.bytes);
    Picture picture;
    // A marker that no case has as its width. If it is still there after the refusal, the reader
    // did not touch the picture.
    picture.width = 77;
    std::string error;
    EXPECT_FALSE(png_is_png(path) ? png_read(path, picture, error) : read_netpbm(path, picture, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The message has to name the file as well as the reason.
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
    EXPECT_EQ(picture.width, 77u);
    EXPECT_TRUE(picture.rgba.empty());
  }
}

// ---- Sizing ----------------------------------------------------------------------

TEST(PictureFit, RefusalNamesTheSidesTakenAndWhatResizeAndPadGive) {
  struct Case {
    uint32_t width, height;
    const char* message;  // empty: fits
  };
  // The sides offered are the next power of two up, 300 to 512 and 3x5 to 4x8, held at 4096. Once
  // a side is above 4096 the text stops offering --pad, since padding only adds pixels. The whole
  // sentence is compared, so a change of wording must be made here too.
  const Case cases[] = {
      {512, 256, ""},
      {1, 4096, ""},
      {4, 2, ""},
      {512, 300,
       "512x300: each side must be a power of two from 1 to 4096; scale or pad the picture, or "
       "give --resize (scales it to 512x512) or --pad (pads it to 512x512)"},
      {3, 5,
       "3x5: each side must be a power of two from 1 to 4096; scale or pad the picture, or give "
       "--resize (scales it to 4x8) or --pad (pads it to 4x8)"},
      {5000, 8,
       "5000x8: each side must be a power of two from 1 to 4096; scale the picture down, or give "
       "--resize (scales it to 4096x8)"},
      {8192, 4096,
       "8192x4096: each side must be a power of two from 1 to 4096; scale the picture down, or "
       "give --resize (scales it to 4096x4096)"},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_refusal(c.width, c.height), c.message);
}

// Growing a linear shade bilinearly gives the shade at the mapped-back
// positions; shrinking averages; sides stay apart.
TEST(PictureFit, ResizeFollowsTheShadeBothWays) {
  struct Case {
    uint32_t from_width, from_height, width, height;
  };
  // Two cases that grow, one that shrinks both sides by different factors, and one that shrinks
  // the width eightfold with the height unchanged. Unequal factors bring out sides that have been
  // swapped.
  const Case cases[] = {{300, 200, 512, 256}, {37, 5, 64, 8}, {200, 120, 128, 64}, {4096, 8, 512, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from_width) + "x" + std::to_string(c.from_height));
    const Shade shade = gradient(c.from_width, c.from_height);
    const Picture result = picture_resize(sampled(shade, c.from_width, c.from_height), c.width, c.height);
    ASSERT_EQ(result.width, c.width);
    ASSERT_EQ(result.height, c.height);
    const Picture expected = resized(shade, c.from_width, c.from_height, c.width, c.height);
    // Inside, a pixel is off by rounding only; the edge rows and columns of a
    // shrunk picture average over the held edge.
    for (uint32_t y = 1; y + 1 < c.height; ++y) {
      // The borders are left out in both directions, and written as x + 1 < width so that nothing
      // is subtracted from an unsigned side.
      for (uint32_t x = 1; x + 1 < c.width; ++x) {
        for (size_t ch = 0; ch < 4; ++ch) {
          const size_t i = (size_t(y) * c.width + x) * 4 + ch;
          ASSERT_NEAR(result.rgba[i], expected.rgba[i], 1) << x << "," << y << " channel " << ch;
        }
      }
    }
  }
}

// Premultiplied: a transparent red half beside an opaque blue half lends
// no red to the blended column, which is blue and half transparent.
TEST(PictureFit, TransparentPixelsLendNoColourWhenResizing) {
  const Picture picture = sample(6, 2, [](uint32_t x, uint32_t) {
    return x < 3 ? std::array<double, 4>{1, 0, 0, 0} : std::array<double, 4>{0, 0, 1, 1};
  });
  // From 6 columns, 8 tests growing and 4 tests shrinking; in both the border between the halves
  // can fall inside a result pixel.
  for (uint32_t width : {8u, 4u}) {
    const Picture result = picture_resize(picture, width, 2);
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &result.rgba[x * 4];
      // A fully transparent pixel has no colour to speak of, so its bytes are not held to
      // anything.
      if (p[3] == 0) continue;
      EXPECT_EQ(p[0], 0) << "red in column " << x << " of " << width;
      // Exactly 255 is expected even where alpha is partial: after the weighted average the colour
      // has to be divided by alpha again, or the blended column would come out dark blue.
      EXPECT_EQ(p[2], 255) << "column " << x << " of " << width;
    }
    EXPECT_EQ(result.rgba[3], 0) << "left edge stays transparent";
    EXPECT_EQ(result.rgba[(width - 1) * 4 + 3], 255) << "right edge stays opaque";
  }
}

TEST(PictureFit, PadCentresWithTheExtraPixelRightAndBelow) {
  // Every pixel gets its own pair of red (85, 170, 255) and green (51 to 255 in steps of 51), so a
  // copy that is shifted or transposed cannot pass.
  const Picture picture = sample(3, 5, [](uint32_t x, uint32_t y) {
    return std::array<double, 4>{(x + 1) / 3.0, (y + 1) / 5.0, 1, 1};
  });
  // The fill has alpha 0 while the picture is opaque, so margin and picture pixels cannot be
  // mistaken for each other.
  const Picture result = picture_pad(picture, 8, 8, {9, 8, 7, 0});
  ASSERT_EQ(result.width, 8u);
  ASSERT_EQ(result.height, 8u);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t* p = &result.rgba[(size_t(y) * 8 + x) * 4];
      const bool inside = x >= 2 && x < 5 && y >= 1 && y < 6;  // margins 2|3 and 1|2
      // Stays null in the margin and is then not read, because the next line looks at q only when
      // `inside` is true.
      const uint8_t* q = inside ? &picture.rgba[(size_t(y - 1) * 3 + (x - 2)) * 4] : nullptr;
      const Rgba expected = inside ? Rgba{q[0], q[1], q[2], q[3]} : Rgba{9, 8, 7, 0};
      EXPECT_EQ((Rgba{p[0], p[1], p[2], p[3]}), expected) << x << "," << y;
    }
  }
}

// ---- The tool ----------------------------------------------------------------------

// pvrenc in `dir`, its arguments split as the shell splits them.
harness::ProgramRun run_pvrenc(const fs::path& dir, const std::string& arguments) {
  // The directory becomes the working directory, so arguments and the tool's messages carry bare
  // file names. The arguments are left unquoted for the shell to split; `exec` lets the tool take
  // the shell's place, so its exit status comes back directly.
  return harness::run_program({"sh", "-c", "exec '" PVRENC_BINARY "' " + arguments}, {.dir = dir.string()});
}

// The file as the splash loads and decodes it.
struct Decoded {
  // Sides, format and compressed data as the loader filled them in; the tests compare them with
  // what the case expects.
  PvrFile file;
  // Four bytes a pixel whatever the format of the file, so it can be compared directly with the
  // bytes of a Picture.
  std::vector<uint8_t> rgba;
};

::testing::AssertionResult load_and_decode(const fs::path& path, Decoded& decoded) {
  if (!pvr_read_file(path.c_str(), decoded.file)) {
    return ::testing::AssertionFailure() << "the splash's loader refuses " << path;
  }
  // The buffer gets its full size before the decoder runs. Widening to size_t first keeps the
  // product from being computed in a narrower type.
  decoded.rgba.assign(size_t(decoded.file.width) * decoded.file.height * 4, 0);
  if (!pvrtc_decode_4bpp(decoded.file.data, decoded.file.width, decoded.file.height, decoded.rgba)) {
    return ::testing::AssertionFailure() << "the decoder refuses " << path;
  }
  return ::testing::AssertionSuccess();
}

// The fixtures of the tool table, written once into `dir`.
void write_tool_fixtures(const fs::path& dir) {
  write_png(dir / "gradient.png", png_of(gradient(300, 200), 300, 200, PNG_COLOR_TYPE_RGB, 8));
  write_bytes(dir / "gradient16.ppm", pnm_of(gradient(300, 200), 300, 200, 65535, false));
  write_png(dir / "disc16.png", png_of(soft_disc, 64, 64, PNG_COLOR_TYPE_RGBA, 16));
  write_png(dir / "palette-disc.png", palette_disc());
  write_png(dir / "opaque-rgba.png", png_of(waves(128, 64), 128, 64, PNG_COLOR_TYPE_RGBA, 8));
  PngSpec grey = png_of(waves(128, 64), 128, 64, PNG_COLOR_TYPE_GRAY, 16);
  // Set after the samples are made: interlacing changes the order in which libpng stores them, not
  // the list in the spec.
  grey.interlaced = true;
  write_png(dir / "grey16-interlaced.png", grey);
  write_bytes(dir / "disc1023.pam", pnm_of(soft_disc, 64, 64, 1023, true));
  // Wider than a PVR file may be but within the 8192 the readers take, so it gets as far as the
  // sizing step. The 9000 wide picture below is stopped before that.
  write_png(dir / "wide.png", png_of(across(5000), 5000, 8, PNG_COLOR_TYPE_RGB, 8));
  write_png(dir / "tiny.png", png_of(orange, 3, 5, PNG_COLOR_TYPE_RGB, 8));
  write_png(dir / "huge.png", png_of(gradient(9000, 2), 9000, 2, PNG_COLOR_TYPE_RGB, 8));
  const std::string whole = read_text(dir / "gradient.png");
  // The first third still begins with the PNG signature, so the tool takes it for a PNG and fails
  // while reading it, not for an unknown format.
  write_bytes(dir / "cut.png", whole.substr(0, whole.size() / 3));
}

struct ToolCase {
  const char* name;
  std::string arguments;  // the output, out.pvr, goes last
  // In these cases 0 means written, 1 that the picture was refused or could not be read, and 2
  // that the options were wrong.
  int status;
  // Null when the status is 0, where the test does not look at it.
  const char* message;  // a part of standard error when the tool refuses
  uint32_t width, height;
  // Whether the PVR file should be in the RGBA format. This can differ from the input, through
  // --alpha, --opaque or a picture that is opaque throughout.
  bool alpha;
  // A function and not a picture, so that each reference is drawn only when its case is reached.
  // Null for a refusal, which returns to the loop before it would be called.
  std::function<Picture()> expected;  // what the file decodes close to
  // PVRTC is lossy, so closeness is asked for and not equality. The floors are lower where hard
  // edges or tiny pictures encode worse, as with padding and the disc on black.
  double min_psnr;                    // colour (weighted by alpha) and alpha, in dB
};

// Fills in the fields a refusal has no use for, so the table shows just the arguments, the status
// and the message.
ToolCase refused(const char* name, const std::string& arguments, int status, const char* message) {
  return {name, arguments, status, message, 0, 0, false, nullptr, 0};
}

std::vector<ToolCase> tool_cases() {
  const Shade g300 = gradient(300, 200);
  const std::array<double, 4> black = {0, 0, 0, 1};
  const std::array<double, 4> clear = {0, 0, 0, 0};
  const char* refusal_300 =
      "gradient.png: 300x200: each side must be a power of two from 1 to 4096; scale or pad the "
      "picture, or give --resize (scales it to 512x256) or --pad (pads it to 512x256)";
  return {
      refused("8-bit PNG of 300x200 is refused with what would fit", "gradient.png", 1, refusal_300),
      refused("16-bit PPM (ImageMagick's default) of 300x200 is refused alike", "gradient16.ppm", 1,
       "gradient16.ppm: 300x200: each side must be a power of two"),
      {"--resize scales 300x200 to 512x256", "--resize gradient.png", 0, nullptr, 512, 256, false,
       [=] { return resized(g300, 300, 200, 512, 256); }, 34},
      {"--resize reads a 16-bit PPM", "--resize gradient16.ppm", 0, nullptr, 512, 256, false,
       [=] { return resized(g300, 300, 200, 512, 256); }, 34},
      {"--pad centres 300x200 on black", "--pad gradient.png", 0, nullptr, 512, 256, false,
       [=] { return padded(g300, 300, 200, 512, 256, black); }, 30},
      {"--pad --alpha centres it on transparent pixels", "--pad --alpha gradient.png", 0, nullptr,
       512, 256, true, [=] { return padded(g300, 300, 200, 512, 256, clear); }, 30},
      {"--pad of 3x5 gives 4x8", "--pad tiny.png", 0, nullptr, 4, 8, false,
       [] { return padded(orange, 3, 5, 4, 8, {0, 0, 0, 1}); }, 25},
      refused("a side above 4096 is refused", "wide.png", 1,
       "wide.png: 5000x8: each side must be a power of two from 1 to 4096; scale the picture "
       "down, or give --resize (scales it to 4096x8)"),
      refused("--pad cannot shrink a side above 4096", "--pad wide.png", 1,
       "--pad cannot shrink it; 5000x8"),
      {"--resize scales a side above 4096 down to 4096", "--resize wide.png", 0, nullptr, 4096, 8,
       false, [] { return resized(across(5000), 5000, 8, 4096, 8); }, 34},
      {"16-bit RGBA PNG with transparent pixels gives RGBA", "disc16.png", 0, nullptr, 64, 64, true,
       [] { return sampled(soft_disc, 64, 64); }, 31},
      {"palette PNG with tRNS gives RGBA", "palette-disc.png", 0, nullptr, 64, 64, true,
       [] { return sampled(stepped_disc, 64, 64); }, 30},
      {"RGBA PNG that is all opaque gives RGB", "opaque-rgba.png", 0, nullptr, 128, 64, false,
       [] { return sampled(waves(128, 64), 128, 64); }, 34},
      {"--alpha keeps an alpha channel for it", "--alpha opaque-rgba.png", 0, nullptr, 128, 64, true,
       [] { return sampled(waves(128, 64), 128, 64); }, 34},
      {"--opaque drops the alpha of a transparent picture", "--opaque disc16.png", 0, nullptr, 64,
       64, false, [] { return sampled(opaque(soft_disc), 64, 64); }, 25},
      {"interlaced 16-bit grey PNG", "grey16-interlaced.png", 0, nullptr, 128, 64, false,
       [] {
         // Takes red alone, because png_of() writes a grey picture from the red channel; the
         // decoded file must show that value in all three colours.
         const Shade grey = [](double x, double y) {
           const double v = waves(128, 64)(x, y)[0];
           return std::array<double, 4>{v, v, v, 1};
         };
         return sampled(grey, 128, 64);
       },
       34},
      {"PAM with alpha, maxval 1023", "disc1023.pam", 0, nullptr, 64, 64, true,
       [] { return sampled(soft_disc, 64, 64); }, 31},
      refused("a picture larger than pvrenc reads", "--resize huge.png", 1,
       "huge.png: 9000x2 is larger than pvrenc reads (sides up to 8192)"),
      refused("a PNG cut short", "cut.png", 1, "cut.png: "),
      refused("a missing file", "missing.png", 1, "cannot open missing.png"),
      refused("--resize and --pad together", "--resize --pad gradient.png", 2, "usage: pvrenc"),
  };
}

TEST(PvrencTool, TakesAuthorsPicturesAndRefusesWithReasons) {
  TempDir dir;
  write_tool_fixtures(dir.path);
  for (const ToolCase& c : tool_cases()) {
    SCOPED_TRACE(c.name);
    // All cases write to the same name. A file left by the case before would make a refusal look
    // as if it had written output, or hide that this run wrote none.
    fs::remove(dir.path / "out.pvr");
    const harness::ProgramRun run = run_pvrenc(dir.path, c.arguments + " out.pvr");
    ASSERT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(dir.path / "out.pvr"));
      continue;
    }
    // A successful run must be silent on standard error, so warnings fail the test as well.
    EXPECT_EQ(run.err, "");
    Decoded decoded;
    ASSERT_TRUE(load_and_decode(dir.path / "out.pvr", decoded));
    EXPECT_EQ(decoded.file.width, c.width);
    EXPECT_EQ(decoded.file.height, c.height);
    EXPECT_EQ(decoded.file.gl_format, c.alpha ? pvr_format_rgba_4bpp : pvr_format_rgb_4bpp);
    const Picture expected = c.expected();
    ASSERT_EQ(expected.rgba.size(), decoded.rgba.size());
    if (c.alpha) {
      EXPECT_GE(rgba_psnr(premultiplied(expected.rgba), premultiplied(decoded.rgba), 3), c.min_psnr);
      EXPECT_GE(alpha_psnr(expected.rgba, decoded.rgba), c.min_psnr);
    } else {
      EXPECT_GE(rgba_psnr(expected.rgba, decoded.rgba, 3), c.min_psnr);
      // A file without alpha has to decode as opaque in each pixel; the PSNR above looks at colour
      // and would not show it.
      for (size_t i = 3; i < decoded.rgba.size(); i += 4) ASSERT_EQ(decoded.rgba[i], 255) << i / 4;
    }
  }
}

// Rounds as a printed figure, 34.26 to "34.3", so the report can be compared as text without a
// tolerance.
std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// --report's figures are those of the file as the splash decodes it,
// against the picture as read and fitted: colour weighted by alpha, and alpha.
TEST(PvrencTool, ReportGivesThePsnrOfTheFileAsDecoded) {
  TempDir dir;
  write_tool_fixtures(dir.path);
  struct Case {
    const char* options;
    const char* input;
    // Holds the size and format of the output and, where the picture was fitted, how and from what
    // size, so those parts are checked to the letter too.
    const char* head;  // the line up to the figures
    bool alpha;
  };
  const Case cases[] = {
      {"--report", "disc16.png", "out.pvr: 64x64 RGBA, PSNR ", true},
      {"--report", "opaque-rgba.png", "out.pvr: 128x64 RGB, PSNR ", false},
      {"--report --resize", "gradient.png", "out.pvr: 512x256 RGB (resized from 300x200), PSNR ", false},
      {"--pad --report", "tiny.png", "out.pvr: 4x8 RGB (padded from 3x5), PSNR ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.input);
    const harness::ProgramRun run = run_pvrenc(dir.path, std::string(c.options) + " " + c.input + " out.pvr");
    ASSERT_EQ(run.status, 0) << run.err;
    Picture picture;
    std::string error;
    ASSERT_TRUE(png_read(dir.path / c.input, picture, error)) << error;
    // Repeats the fitting the tool was asked to do, with the sizing functions of tools/pvrenc,
    // because the PSNR is measured against the fitted picture and not the input. A picture that
    // fits is left as read. For 300x200 both sides grow, to 512x256.
    if (!fit_refusal(picture.width, picture.height).empty()) {
      picture = std::string(c.options).find("--resize") != std::string::npos
                    ? picture_resize(picture, fit_resized_side(picture.width), fit_resized_side(picture.height))
                    : picture_pad(picture, fit_padded_side(picture.width), fit_padded_side(picture.height),
                                  {0, 0, 0, 255});
    }
    Decoded decoded;
    ASSERT_TRUE(load_and_decode(dir.path / "out.pvr", decoded));
    const std::string line =
        c.alpha ? one_decimal(rgba_psnr(premultiplied(picture.rgba), premultiplied(decoded.rgba), 3)) +
                      " dB RGB (weighted by alpha), " +
                      one_decimal(alpha_psnr(picture.rgba, decoded.rgba)) + " dB alpha"
                : one_decimal(rgba_psnr(picture.rgba, decoded.rgba, 3)) + " dB RGB";
    // Compares the whole of standard output, so nothing but this one line may be printed there.
    EXPECT_EQ(run.out, c.head + line + "\n");
  }
}

TEST(PvrencTool, HelpNamesTheFormatsSidesAndOptions) {
  TempDir dir;
  const harness::ProgramRun run = run_pvrenc(dir.path, "--help");
  EXPECT_EQ(run.status, 0);
  // Only these fragments are required, on standard output and with status 0; the rest of the help
  // text is free to change.
  for (const char* text : {"PNG", "PNM", "65535", "powers of two from 1 to 4096", "--resize", "--pad",
                           "--alpha", "--opaque", "--report", "--raw", "centre", "transparent"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

// ---- Pictures from ImageMagick, in its default formats ------------------------------

// Pictures as authors make them: ImageMagick writes 16-bit PNG and PPM for
// gradients, palette PNG with tRNS for a few colours with transparency. Each
// goes through pvrenc and comes back close to ImageMagick's own 8-bit
// rendering of the same file (scaled by ImageMagick where --resize is given).
TEST(PvrencTool, TakesImageMagickPicturesInItsDefaultFormats) {
  // The path is fixed when the test is built. An empty one fails the test instead of skipping it,
  // so a machine without the program is noticed.
  const std::string convert = CONVERT_BINARY;
  ASSERT_FALSE(convert.empty()) << "ImageMagick's convert is needed (scripts/install-deps.sh)";
  TempDir dir;
  struct Case {
    const char* make;       // convert's arguments
    // May carry a format prefix such as PNG8:, which convert needs when writing but which is not
    // part of the name on disk.
    const char* file;
    const char* options;    // for pvrenc
    // Puts convert through the same fitting as the tool. The `!` makes -resize take the exact size
    // instead of keeping the proportions, as pvrenc scales each side on its own.
    const char* reference;  // convert's arguments for the RGBA reference, after the file
    uint32_t width, height;
    bool alpha;
    double min_psnr;
  };
  // The order matters: the second case converts the x.png that the first one made. The last pads
  // 60x60 to 64x64, a margin of 2 on each side, with a clear background in the reference because
  // the picture itself has transparency.
  const Case cases[] = {
      {"-size 300x200 gradient:red-blue", "x.png", "--resize", "-resize 512x256!", 512, 256, false, 38},
      {"x.png", "x.ppm", "--resize", "-resize 512x256!", 512, 256, false, 38},
      {"-size 64x64 radial-gradient:blue-none", "disc.png", "", "", 64, 64, true, 30},
      {"-size 100x100 gradient:none-blue", "fade.png", "--resize", "-resize 128x128!", 128, 128, true, 30},
      {"-size 64x64 gradient:", "grey.png", "", "", 64, 64, false, 32},
      {"-size 64x64 gradient:red-blue -colors 16", "PNG8:palette.png", "", "", 64, 64, false, 30},
      {"-size 60x60 xc:none -fill orange -draw \"circle 30,30 30,8\"", "logo.png", "--pad", "-background none -gravity center -extent 64x64", 64, 64, true, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.make) + " " + c.file);
    // The arguments are pasted in unquoted so that the shell handles the quotes inside them, as in
    // the -draw text; the paths are quoted.
    const std::string make = "cd '" + dir.path.string() + "' && '" + convert + "' " + c.make + " " + c.file;
    ASSERT_EQ(harness::run_program({"sh", "-c", make}).status, 0) << make;
    std::string file = c.file;
    if (file.starts_with("PNG8:")) file = file.substr(5);
    // The `rgba:` output is bare samples with no header, four bytes a pixel at 8 bits, in the same
    // layout as the decoded picture.
    const std::string reference = "cd '" + dir.path.string() + "' && '" + convert + "' " + file + " " +
                                  c.reference + " -depth 8 rgba:reference.rgba";
    ASSERT_EQ(harness::run_program({"sh", "-c", reference}).status, 0) << reference;
    const harness::ProgramRun run = run_pvrenc(dir.path, std::string(c.options) + " " + file + " out.pvr");
    ASSERT_EQ(run.status, 0) << run.err;
    Decoded decoded;
    ASSERT_TRUE(load_and_decode(dir.path / "out.pvr", decoded));
    EXPECT_EQ(decoded.file.width, c.width);
    EXPECT_EQ(decoded.file.height, c.height);
    EXPECT_EQ(decoded.file.gl_format, c.alpha ? pvr_format_rgba_4bpp : pvr_format_rgb_4bpp);
    const std::string expected_text = read_text(dir.path / "reference.rgba");
    const std::vector<uint8_t> expected(expected_text.begin(), expected_text.end());
    // Also confirms that convert made the picture at the expected size, since the raw file holds
    // no sides: 512x256 must be 524288 bytes.
    ASSERT_EQ(expected.size(), decoded.rgba.size());
    if (c.alpha) {
      EXPECT_GE(rgba_psnr(premultiplied(expected), premultiplied(decoded.rgba), 3), c.min_psnr);
      EXPECT_GE(alpha_psnr(expected, decoded.rgba), c.min_psnr);
    } else {
      EXPECT_GE(rgba_psnr(expected, decoded.rgba, 3), c.min_psnr);
    }
  }
}

}  // namespace
