// Decoding theme pictures with jpeg_load_rgb: colour, greyscale, unsupported
// and damaged files, and what each leaves on standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tests/harness/harness.h"
#include "themes/jpeg.h"

namespace {

struct PixelsFree {
  void operator()(unsigned char* pixels) const { std::free(pixels); }
};

struct Decoded {
  bool ok = false;
  RgbImage image;
  std::unique_ptr<unsigned char, PixelsFree> pixels;
  std::string stderr_text;
};

Decoded decode(const std::string& path) {
  Decoded result;
  testing::internal::CaptureStderr();
  result.ok = jpeg_load_rgb(path.c_str(), result.image);
  result.stderr_text = testing::internal::GetCapturedStderr();
  result.pixels.reset(result.image.pixels);
  return result;
}

bool near(int a, int b, int tolerance = 4) { return std::abs(a - b) <= tolerance; }

class JpegLoad : public testing::Test {
 protected:
  fixtures::TempDir dir;
  std::string file(const char* name) const { return dir.path + "/" + name; }
};

// Flat 16 x 16 blocks of one colour each: chroma subsampling and block
// coding reproduce them almost exactly, so a wrong row stride or channel
// order shows as a wrong colour in some block.
uint32_t block_colour(int x, int y) {
  static constexpr uint32_t colours[] = {0xE02010, 0x20C040, 0x1030D0, 0xF0F0F0, 0x101010, 0x808000};
  return colours[(x / 16 + 3 * (y / 16)) % 6];
}

TEST_F(JpegLoad, ColourPictureGivesPackedRgbRows) {
  const int width = 48, height = 32;
  ASSERT_TRUE(fixtures::write_jpeg(file("colour.jpg"), width, height, 3, [](int x, int y, int c) {
    return static_cast<uint8_t>(block_colour(x, y) >> (16 - 8 * c));
  }));
  const Decoded d = decode(file("colour.jpg"));
  ASSERT_TRUE(d.ok) << d.stderr_text;
  EXPECT_EQ(d.stderr_text, "");
  ASSERT_EQ(d.image.width, 48u);
  ASSERT_EQ(d.image.height, 32u);
  for (int y = 4; y < height; y += 8) {
    for (int x = 4; x < width; x += 8) {
      const unsigned char* p = d.image.pixels + 3 * (y * width + x);
      const uint32_t want = block_colour(x, y);
      EXPECT_TRUE(near(p[0], want >> 16 & 0xFF) && near(p[1], want >> 8 & 0xFF) && near(p[2], want & 0xFF))
          << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    }
  }
}

TEST_F(JpegLoad, OddSizedPictureKeepsItsSize) {
  ASSERT_TRUE(fixtures::write_rgb_jpeg(file("odd.jpg"), 37, 21, 0x4080C0));
  const Decoded d = decode(file("odd.jpg"));
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.image.width, 37u);
  ASSERT_EQ(d.image.height, 21u);
  // The last pixel of the last row is still inside the buffer and decoded.
  const unsigned char* last = d.image.pixels + 3 * (37 * 21 - 1);
  EXPECT_TRUE(near(last[0], 0x40) && near(last[1], 0x80) && near(last[2], 0xC0));
}

TEST_F(JpegLoad, GreyscalePictureRepeatsEachSampleThreeTimes) {
  const int width = 40, height = 24;
  auto level = [](int x, int) { return static_cast<uint8_t>(x / 8 * 60); };
  ASSERT_TRUE(fixtures::write_jpeg(file("grey.jpg"), width, height, 1,
                                   [&](int x, int y, int) { return level(x, y); }));
  const Decoded d = decode(file("grey.jpg"));
  ASSERT_TRUE(d.ok) << d.stderr_text;
  ASSERT_EQ(d.image.width, 40u);
  ASSERT_EQ(d.image.height, 24u);
  for (int i = 0; i < width * height; ++i) {
    const unsigned char* p = d.image.pixels + 3 * i;
    ASSERT_EQ(p[0], p[1]) << "pixel " << i;
    ASSERT_EQ(p[0], p[2]) << "pixel " << i;
  }
  for (int x = 4; x < width; x += 8)
    EXPECT_TRUE(near(d.image.pixels[3 * (12 * width + x)], level(x, 12))) << "column " << x;
}

TEST_F(JpegLoad, CmykPictureIsRefusedWithoutMessage) {
  ASSERT_TRUE(fixtures::write_jpeg(file("cmyk.jpg"), 16, 16, 4,
                                   [](int x, int, int c) { return static_cast<uint8_t>(x * 10 + c); }));
  const Decoded d = decode(file("cmyk.jpg"));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.stderr_text, "");
  EXPECT_EQ(d.image.pixels, nullptr);
}

// A FIFO named like a picture (the named themes do not look before they
// decode) is refused at once, not waited on.
TEST_F(JpegLoad, FifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(file("0.jpg").c_str(), 0644), 0);
  const Decoded d = decode(file("0.jpg"));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.stderr_text, file("0.jpg") + ": not a regular file\n");
}

TEST_F(JpegLoad, MissingFileGivesTheSystemText) {
  const Decoded d = decode(file("absent.jpg"));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.stderr_text, std::string(std::strerror(ENOENT)) + "\n");
}

// Files that libjpeg gives up on: false, the library's own message, nothing
// left allocated (the sanitizer build checks the last point).
struct BadFile {
  const char* name;
  // Makes the file's bytes from a valid 64 x 64 JPEG.
  std::string (*damage)(const std::string& valid);
  const char* message;  // part of the expected standard-error text
};

std::string text_file(const std::string&) { return "This is a text file, not a picture.\n"; }
std::string empty_file(const std::string&) { return ""; }
std::string header_only(const std::string& valid) { return valid.substr(0, 20); }

// The start-of-frame segment (FFC0) carries the sample precision right after
// its length; 8 is the only one this libjpeg decodes.
std::string bad_precision(const std::string& valid) {
  std::string bytes = valid;
  const size_t sof = bytes.find("\xFF\xC0");
  if (sof != std::string::npos) bytes[sof + 4] = 7;
  return bytes;
}

// A start-of-frame segment that claims zero rows.
std::string zero_height(const std::string& valid) {
  std::string bytes = valid;
  const size_t sof = bytes.find("\xFF\xC0");
  if (sof != std::string::npos) bytes[sof + 5] = bytes[sof + 6] = 0;
  return bytes;
}

// A quantisation-table segment (FFDB) whose length cannot hold its own length field.
std::string bogus_segment_length(const std::string& valid) {
  std::string bytes = valid;
  const size_t dqt = bytes.find("\xFF\xDB");
  if (dqt != std::string::npos) bytes[dqt + 2] = 0, bytes[dqt + 3] = 1;
  return bytes;
}

class JpegBadFile : public JpegLoad, public testing::WithParamInterface<BadFile> {};

TEST_P(JpegBadFile, IsRefusedWithTheLibraryMessage) {
  ASSERT_TRUE(fixtures::write_rgb_jpeg(file("valid.jpg"), 64, 64, 0x336699));
  const std::string valid = harness::read_file(file("valid.jpg")).value_or("");
  fixtures::write_bytes(file("bad.jpg"), GetParam().damage(valid));

  const Decoded d = decode(file("bad.jpg"));
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.stderr_text.find(GetParam().message), std::string::npos) << d.stderr_text;
  EXPECT_EQ(d.image.pixels, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, JpegBadFile,
    testing::Values(BadFile{"TextFile", text_file, "Not a JPEG file"},
                    BadFile{"ZeroSized", empty_file, "Empty input file"},
                    BadFile{"TruncatedInHeader", header_only, "JPEG datastream contains no image"},
                    BadFile{"UnsupportedPrecision", bad_precision, "Unsupported JPEG data precision 7"},
                    BadFile{"ZeroHeight", zero_height, "Empty JPEG image"},
                    BadFile{"BogusSegmentLength", bogus_segment_length, "Bogus marker length"}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

// Damage inside the compressed scan is only a warning for libjpeg: the
// picture decodes (with filler where data is missing) and the warning stands
// on standard error.
TEST_F(JpegLoad, TruncatedScanDecodesWithWarning) {
  ASSERT_TRUE(fixtures::write_jpeg(file("valid.jpg"), 64, 64, 3,
                                   [](int x, int y, int c) { return static_cast<uint8_t>(x * 3 + y * 5 + c * 70); }));
  const std::string valid = harness::read_file(file("valid.jpg")).value_or("");
  fixtures::write_bytes(file("cut.jpg"), std::string_view(valid).substr(0, valid.size() * 3 / 4));

  const Decoded d = decode(file("cut.jpg"));
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.image.width, 64u);
  EXPECT_EQ(d.image.height, 64u);
  EXPECT_NE(d.stderr_text.find("Premature end of JPEG file"), std::string::npos) << d.stderr_text;
}

struct SizeCase {
  uint64_t width, height;
  unsigned bytes_per_pixel;
  bool fits;
  uint64_t size;
};

TEST(PixelBufferSize, RefusesProductsThatDoNotFitSizeT) {
  const SizeCase cases[] = {
      {854, 480, 3, true, 1229760},
      {854, 480, 4, true, 1639680},
      {1, 1, 2, true, 2},
      {0, 100, 4, true, 0},
      {65500, 65500, 3, sizeof(size_t) >= 8, 12870750000ull},
      {uint64_t{1} << 31, uint64_t{1} << 31, 3, sizeof(size_t) >= 8, uint64_t{3} << 62},
      {uint64_t{1} << 31, uint64_t{1} << 31, 4, false, 0},
      {uint64_t{1} << 32, uint64_t{1} << 32, 1, false, 0},
      {UINT32_MAX, UINT32_MAX, 3, false, 0},
      // Just below and at 4 GiB: the edge of a 32-bit size_t (the handset).
      {65535, 65535, 1, true, 4294836225ull},
      {65535, 32768, 2, true, 4294901760ull},
      // Wraps to 131073 in a 32-bit multiplication.
      {65537, 65537, 1, sizeof(size_t) >= 8, 4295098369ull},
      {65536, 65536, 1, sizeof(size_t) >= 8, uint64_t{1} << 32},
      {32768, 32768, 4, sizeof(size_t) >= 8, uint64_t{1} << 32},
      {65535, 65535, 3, sizeof(size_t) >= 8, 12884508675ull},
  };
  for (const SizeCase& c : cases) {
    size_t size = 0;
    EXPECT_EQ(pixel_buffer_size(c.width, c.height, c.bytes_per_pixel, size), c.fits)
        << c.width << " x " << c.height << " x " << c.bytes_per_pixel;
    if (c.fits) {
      EXPECT_EQ(size, c.size);
    }
  }
}



// ---- Pictures larger than the screen -------------------------------------------

// Only the centred window of a larger picture is decoded, and it is exactly
// that part of the whole decoded picture.
struct WindowCase {
  const char* name;
  int width, height, components;
  bool progressive;
  uint32_t window_width, window_height;
};

class JpegWindow : public JpegLoad, public testing::WithParamInterface<WindowCase> {};

TEST_P(JpegWindow, IsTheCentredPartOfTheWholePicture) {
  const WindowCase& c = GetParam();
  ASSERT_TRUE(harness::write_jpeg_samples(file("big.jpg"), c.width, c.height, c.components,
                                          [](int x, int y, int k) {
                                            return static_cast<uint8_t>((x * 7 + y * 13 + k * 50 + (x * y) % 23) & 0xFF);
                                          }, 90, c.progressive));
  const Decoded whole = decode(file("big.jpg"));
  ASSERT_TRUE(whole.ok) << whole.stderr_text;

  RgbImage part;
  ASSERT_TRUE(jpeg_load_rgb(file("big.jpg").c_str(), part, c.window_width, c.window_height));
  const std::unique_ptr<unsigned char, PixelsFree> owned(part.pixels);
  const uint32_t width = std::min<uint32_t>(c.width, c.window_width);
  const uint32_t height = std::min<uint32_t>(c.height, c.window_height);
  ASSERT_EQ(part.width, width);
  ASSERT_EQ(part.height, height);
  // Where a screen of the window's size puts the whole picture, halves truncated.
  const uint32_t left = c.width / 2 - width / 2, top = c.height / 2 - height / 2;
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* want = whole.image.pixels + 3 * ((top + y) * c.width + left);
    ASSERT_EQ(std::memcmp(part.pixels + 3 * y * width, want, 3 * width), 0) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, JpegWindow,
    testing::Values(WindowCase{"Wider", 301, 40, 3, false, 64, 48},
                    WindowCase{"Taller", 50, 257, 3, false, 64, 48},
                    WindowCase{"BothOddSizes", 333, 211, 3, false, 101, 77},
                    WindowCase{"BothOddWindowOnOddRow", 200, 199, 3, false, 63, 47},
                    WindowCase{"Greyscale", 421, 233, 1, false, 120, 90},
                    WindowCase{"Progressive", 310, 190, 3, true, 64, 48},
                    WindowCase{"ProgressiveGreyscale", 190, 310, 1, true, 64, 48},
                    WindowCase{"SmallerThanTheWindow", 40, 30, 3, false, 64, 48}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// Decoding straight into a screen's layout gives the conversion's values,
// whether libjpeg writes the bytes itself (whole-byte channels) or the
// pixels are converted row by row.
struct LayoutCase {
  const char* name;
  PixelFormat format;
};

class JpegScreenLayout : public JpegLoad, public testing::WithParamInterface<LayoutCase> {};

TEST_P(JpegScreenLayout, MatchesTheConversionOfTheDecodedRaster) {
  const PixelFormat& format = GetParam().format;
  for (int components : {3, 1}) {
    ASSERT_TRUE(harness::write_jpeg_samples(file("p.jpg"), 97, 61, components, [](int x, int y, int k) {
      return static_cast<uint8_t>((x * 5 + y * 11 + k * 70) & 0xFF);
    }));
    const Decoded whole = decode(file("p.jpg"));
    ASSERT_TRUE(whole.ok);
    ScreenPicture picture;
    ASSERT_TRUE(jpeg_load_screen(file("p.jpg").c_str(), format, 64, 48, picture));
    const std::unique_ptr<unsigned char, PixelsFree> owned(picture.pixels);
    ASSERT_EQ(picture.width, 64u);
    ASSERT_EQ(picture.height, 48u);
    const size_t bytes = format.bits_per_pixel / 8;
    ASSERT_EQ(picture.stride, 64 * bytes);

    const uint32_t colour_bits = format.red_mask | format.green_mask | format.blue_mask;
    std::vector<unsigned char> want(64 * bytes);
    for (uint32_t y = 0; y < 48; ++y) {
      rgb_to_pixels(format, whole.image.pixels + 3 * ((y + 30 - 24) * 97 + 48 - 32), 64, want.data());
      for (size_t x = 0; x < 64; ++x) {
        uint32_t got = 0, expected = 0;
        for (size_t b = 0; b < bytes; ++b) {
          got |= uint32_t(picture.pixels[y * picture.stride + x * bytes + b]) << (8 * b);
          expected |= uint32_t(want[x * bytes + b]) << (8 * b);
        }
        // Bits outside the colour masks are padding no screen shows.
        ASSERT_EQ(got & colour_bits, expected) << components << " components, pixel " << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, JpegScreenLayout,
    testing::Values(LayoutCase{"Bgrx", {32, 0xFF0000, 0x00FF00, 0x0000FF}},
                    LayoutCase{"Rgbx", {32, 0x0000FF, 0x00FF00, 0xFF0000}},
                    LayoutCase{"Xrgb", {32, 0x0000FF00, 0x00FF0000, 0xFF000000}},
                    LayoutCase{"Xbgr", {32, 0xFF000000, 0x00FF0000, 0x0000FF00}},
                    LayoutCase{"Deep30", {32, 0x3FF00000, 0x000FFC00, 0x000003FF}},
                    LayoutCase{"Rgb565", {16, 0xF800, 0x07E0, 0x001F}},
                    LayoutCase{"Rgb555", {16, 0x7C00, 0x03E0, 0x001F}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// Files whose headers claim far more than they hold: what a screen shows of
// them is decoded, a side beyond any screen is refused at the header, and a
// progressive picture whose coefficients exceed the budget is refused before
// they are allocated. Each leaves exactly one line on standard error.
struct BombCase {
  const char* name;
  int claimed_width, claimed_height, components;
  bool progressive;
  bool decodes;
  bool names_file;   // the line begins with the file's path and ": "
  const char* line;  // the rest of the one line expected on standard error
};

class JpegBomb : public JpegLoad, public testing::WithParamInterface<BombCase> {};

TEST_P(JpegBomb, CostsNoMoreThanTheWindow) {
  const BombCase& c = GetParam();
  const std::string path = file("bomb.jpg");
  ASSERT_TRUE(harness::write_jpeg_bomb(path, c.claimed_width, c.claimed_height,
                                       harness::plain_coding(c.components, c.progressive)));
  RgbImage image;
  testing::internal::CaptureStderr();
  const bool decoded = jpeg_load_rgb(path.c_str(), image, 854, 480);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  const std::unique_ptr<unsigned char, PixelsFree> owned(image.pixels);
  EXPECT_EQ(decoded, c.decodes) << stderr_text;
  EXPECT_EQ(stderr_text, (c.names_file ? path + ": " : std::string()) + c.line + "\n");
  if (decoded) {
    EXPECT_EQ(image.width, std::min(854u, uint32_t(c.claimed_width)));
    EXPECT_EQ(image.height, std::min(480u, uint32_t(c.claimed_height)));
  } else {
    EXPECT_EQ(image.pixels, nullptr);
  }
}

const char* const premature_end = "Corrupt JPEG data: premature end of data segment";

INSTANTIATE_TEST_SUITE_P(
    Files, JpegBomb,
    testing::Values(
        BombCase{"GreyWiderThanAnyScreen", 65280, 2557, 1, false, false, true, "65280x2557 pixels, more than 16384 a side"},
        BombCase{"ColourLongStrip", 65000, 8, 3, false, false, true, "65000x8 pixels, more than 16384 a side"},
        BombCase{"ColourAtTheLimit", 16384, 16384, 3, false, true, false, premature_end},
        BombCase{"GreyWide", 16000, 2557, 1, false, true, false, premature_end},
        BombCase{"ProgressiveBeyondTheBudget", 16000, 16000, 3, true, false, true,
                 "16000x16000 progressive JPEG: decoding it would take 733 MiB, more than the 72 MiB "
                 "limit for a picture that is not baseline; save it as a baseline JPEG, or scale it "
                 "down to the screen's size"},
        BombCase{"ProgressiveWithinTheBudget", 1600, 1000, 3, true, false, true,
                 "1600x1000 progressive JPEG whose data ends within its first scan: it holds next to "
                 "nothing of the picture it claims to be; save the picture again"}),
    [](const testing::TestParamInfo<BombCase>& info) { return info.param.name; });

// The budget at its edge, for each way of coding a multi-scan picture: the
// coefficient memory read from the header is libjpeg's to the byte (whole
// MCUs), and one MCU row more than the budget is refused with the line that
// says what to do. Files that only claim a size within the budget pass that
// check and libjpeg's allocation of the whole picture (held to the budget
// and a little room for rows: past that it would fail with its own
// message), and are then refused as their data ends in the first scan, with
// nothing touched; a real picture at the budget decodes. 72 MiB is 75497472
// bytes.
enum class Edge { within, beyond, real_within };

struct BudgetCase {
  const char* name;
  int width, height;
  fixtures::Coding coding;
  uint64_t buffered_bytes;  // 128 bytes a block, every component's blocks in whole MCUs
  Edge edge;
};

class JpegBudget : public JpegLoad, public testing::WithParamInterface<BudgetCase> {};

TEST_P(JpegBudget, AdmitsUpToTheBudgetAndNoMore) {
  const BudgetCase& c = GetParam();
  const std::string path = file("picture.jpg");
  if (c.edge == Edge::real_within) {
    ASSERT_TRUE(fixtures::write_jpeg_coded(path, c.width, c.height, c.coding,
                                           [](int x, int y, int ch) { return uint8_t(x / 64 + y / 64 + ch * 80); }));
  } else {
    ASSERT_TRUE(fixtures::write_jpeg_bomb(path, c.width, c.height, c.coding));
  }
  JpegHeader header;
  char message[200];
  ASSERT_TRUE(jpeg_read_header_only(path.c_str(), header, message, sizeof message)) << message;
  EXPECT_EQ(header.multi_scan, c.coding.scans != fixtures::Scans::baseline);
  EXPECT_EQ(header.buffered_bytes, c.buffered_bytes);

  RgbImage image;
  testing::internal::CaptureStderr();
  const bool decoded = jpeg_load_rgb(path.c_str(), image, 854, 480);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  const std::unique_ptr<unsigned char, PixelsFree> owned(image.pixels);
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height) +
                           (c.coding.scans == fixtures::Scans::progressive ? " progressive" : " multi-scan");
  switch (c.edge) {
    case Edge::beyond:
      EXPECT_FALSE(decoded);
      EXPECT_EQ(stderr_text, path + ": " + size + " JPEG: decoding it would take 73 MiB, more than the "
                                                  "72 MiB limit for a picture that is not baseline; save "
                                                  "it as a baseline JPEG, or scale it down to the "
                                                  "screen's size\n");
      break;
    case Edge::within:
      EXPECT_FALSE(decoded);
      EXPECT_EQ(stderr_text, path + ": " + size + " JPEG whose data ends within its first scan: it holds "
                                                  "next to nothing of the picture it claims to be; save "
                                                  "the picture again\n");
      break;
    case Edge::real_within:
      EXPECT_TRUE(decoded) << stderr_text;
      EXPECT_EQ(stderr_text, "");
      EXPECT_EQ(image.width, 854u);
      EXPECT_EQ(image.height, 480u);
      break;
  }
}

using fixtures::Scans;
constexpr fixtures::Coding yuv420{3, 2, 2, Scans::progressive};
constexpr fixtures::Coding yuv422{3, 2, 1, Scans::progressive};
constexpr fixtures::Coding yuv444{3, 1, 1, Scans::progressive};
constexpr fixtures::Coding grey{1, 1, 1, Scans::progressive};
constexpr fixtures::Coding yuv420_per_component{3, 2, 2, Scans::per_component};
constexpr fixtures::Coding yuv444_baseline{3, 1, 1, Scans::baseline};

INSTANTIATE_TEST_SUITE_P(
    Edge, JpegBudget,
    testing::Values(
        // 24 million pixels at 4:2:0: 16x16 MCUs of 6 blocks.
        BudgetCase{"Photo420Of24Megapixels", 6000, 4000, yuv420, 375 * 250 * 6 * 128ull, Edge::within},
        BudgetCase{"OddSized420", 6001, 4001, yuv420, 376 * 251 * 6 * 128ull, Edge::within},
        BudgetCase{"Thinnest420Of24Megapixels", 16384, 1465, yuv420, 1024 * 92 * 6 * 128ull, Edge::within},
        BudgetCase{"At420", 6144, 4096, yuv420, 384 * 256 * 6 * 128ull, Edge::within},
        BudgetCase{"JustBeyond420", 6144, 4112, yuv420, 384 * 257 * 6 * 128ull, Edge::beyond},
        // 12 million pixels at 4:4:4: 8x8 MCUs of 3 blocks.
        BudgetCase{"Photo444Of12Megapixels", 4000, 3000, yuv444, 500 * 375 * 3 * 128ull, Edge::within},
        BudgetCase{"At444", 4096, 3072, yuv444, 512 * 384 * 3 * 128ull, Edge::within},
        BudgetCase{"RealPictureAt444", 4096, 3072, yuv444, 512 * 384 * 3 * 128ull, Edge::real_within},
        BudgetCase{"JustBeyond444", 4096, 3080, yuv444, 512 * 385 * 3 * 128ull, Edge::beyond},
        // 16x8 MCUs of 4 blocks.
        BudgetCase{"JustBeyond422", 6144, 3080, yuv422, 384 * 385 * 4 * 128ull, Edge::beyond},
        BudgetCase{"GreyAt", 16384, 2304, grey, 2048 * 288 * 128ull, Edge::within},
        BudgetCase{"GreyJustBeyond", 16384, 2312, grey, 2048 * 289 * 128ull, Edge::beyond},
        // Sequential, but one scan per component: libjpeg keeps it whole too.
        BudgetCase{"PerComponentScansAt", 6144, 4096, yuv420_per_component, 384 * 256 * 6 * 128ull, Edge::within},
        BudgetCase{"PerComponentScansJustBeyond", 6144, 4112, yuv420_per_component, 384 * 257 * 6 * 128ull,
                   Edge::beyond}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// A progressive picture cut short shows, at the quality of the scans it
// holds, as any damaged picture does: cut within a later scan, right after
// its first, or even within its first when the file is not a bomb (see
// JpegBomb for those).
TEST_F(JpegLoad, ProgressiveCutShortShowsWhatItsScansHold) {
  const auto sample = [](int x, int y, int c) { return static_cast<uint8_t>(block_colour(x, y) >> (16 - 8 * c)); };
  const std::string path = file("cut.jpg");
  ASSERT_TRUE(fixtures::write_jpeg_coded(path, 96, 64, yuv420, sample));
  const std::string whole = harness::read_file(path).value_or("");
  const std::string_view bytes(whole);
  // Halfway through the data of a scan: after its header, before the next marker.
  const auto middle_of_scan = [&](size_t sos) {
    const size_t data = sos + 2 + (size_t(uint8_t(bytes[sos + 2])) << 8 | uint8_t(bytes[sos + 3]));
    size_t end = data;
    while (end + 1 < bytes.size() && !(bytes[end] == '\xFF' && bytes[end + 1] != 0)) ++end;
    return data + (end - data) / 2;
  };
  const size_t first_scan = bytes.find("\xFF\xDA");
  const size_t second_scan = bytes.find("\xFF\xDA", first_scan + 2);
  const size_t third_scan = bytes.find("\xFF\xDA", second_scan + 2);
  ASSERT_NE(third_scan, std::string_view::npos);

  const struct {
    const char* where;
    size_t length;
    bool first_scan_whole;  // every block's average is there
  } cuts[] = {
      {"within the third scan", middle_of_scan(third_scan), true},
      {"right after the first scan", second_scan, true},
      {"within the first scan", middle_of_scan(first_scan), false},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.where);
    fixtures::write_bytes(path, bytes.substr(0, cut.length));
    const Decoded d = decode(path);
    EXPECT_TRUE(d.ok) << d.stderr_text;
    EXPECT_NE(d.stderr_text.find("Premature end of JPEG file\n"), std::string::npos) << d.stderr_text;
    ASSERT_EQ(d.image.width, 96u);
    ASSERT_EQ(d.image.height, 64u);
    if (!cut.first_scan_whole) continue;
    // The first scan holds every block's average: the colours are there.
    const unsigned char* p = d.image.pixels + (size_t(8) * 96 + 8) * 3;
    EXPECT_TRUE(near(p[0], 0xE0, 40) && near(p[1], 0x20, 40) && near(p[2], 0x10, 40))
        << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
  }
}

// Every scan is another pass over the whole picture: a file that repeats one
// is decoded up to the scan limit and refused beyond it.
TEST_F(JpegLoad, ScansBeyondTheLimitAreRefused) {
  const auto sample = [](int x, int y, int c) { return static_cast<uint8_t>(block_colour(x, y) >> (16 - 8 * c)); };
  for (const int scans : {jpeg_max_scans, jpeg_max_scans + 1}) {
    const std::string path = file("scans.jpg");
    ASSERT_TRUE(fixtures::write_jpeg_coded(path, 48, 32, yuv420, sample));
    ASSERT_TRUE(fixtures::repeat_last_scan(path, scans));
    const Decoded d = decode(path);
    if (scans <= jpeg_max_scans) {
      EXPECT_TRUE(d.ok) << d.stderr_text;
      EXPECT_EQ(d.stderr_text.find(path), std::string::npos) << d.stderr_text;
    } else {
      EXPECT_FALSE(d.ok);
      // After libjpeg's own warning of the repeated scan.
      EXPECT_TRUE(d.stderr_text.ends_with("\n" + path + ": 48x32 JPEG with more than 32 scans, far more "
                                          "than any encoder writes; save it again as a baseline JPEG\n"))
          << d.stderr_text;
    }
  }
}

// A real picture of each multi-scan kind decodes to what was written.
TEST_F(JpegLoad, MultiScanPicturesDecodeWhole) {
  const auto sample = [](int x, int y, int c) { return static_cast<uint8_t>(block_colour(x, y) >> (16 - 8 * c)); };
  for (const fixtures::Coding& coding : {yuv420, yuv444, yuv420_per_component}) {
    ASSERT_TRUE(fixtures::write_jpeg_coded(file("scans.jpg"), 96, 64, coding, sample));
    const Decoded d = decode(file("scans.jpg"));
    ASSERT_TRUE(d.ok) << d.stderr_text;
    EXPECT_EQ(d.stderr_text, "");
    ASSERT_EQ(d.image.width, 96u);
    ASSERT_EQ(d.image.height, 64u);
    for (int y = 4; y < 64; y += 16) {
      for (int x = 4; x < 96; x += 16) {
        const unsigned char* p = d.image.pixels + (size_t(y) * 96 + size_t(x)) * 3;
        const uint32_t want = block_colour(x, y);
        EXPECT_TRUE(near(p[0], int(want >> 16) & 0xFF, 12) && near(p[1], int(want >> 8) & 0xFF, 12) &&
                    near(p[2], int(want) & 0xFF, 12))
            << "scans " << int(coding.scans) << " pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace

// ---- The header alone ------------------------------------------------------------
// What lumivane-theme reads before it decodes: sizes, the colour model the
// decoders refuse, multi-scan pictures, and the message of a file that is
// not a JPEG, all without a word on standard error.

struct HeaderRead {
  bool ok = false;
  JpegHeader header;
  std::string message;
  std::string stderr_text;
};

HeaderRead read_header(const std::string& path) {
  HeaderRead result;
  char message[200];
  testing::internal::CaptureStderr();
  result.ok = jpeg_read_header_only(path.c_str(), result.header, message, sizeof message);
  result.stderr_text = testing::internal::GetCapturedStderr();
  result.message = message;
  return result;
}

TEST_F(JpegLoad, HeaderGivesSizeAndColourModel) {
  const auto sample = [](int x, int y, int c) { return static_cast<uint8_t>(x + y + c); };
  ASSERT_TRUE(fixtures::write_jpeg(file("colour.jpg"), 40, 24, 3, sample));
  ASSERT_TRUE(fixtures::write_jpeg(file("grey.jpg"), 8, 64, 1, sample));
  ASSERT_TRUE(fixtures::write_jpeg(file("cmyk.jpg"), 16, 16, 4, sample));
  ASSERT_TRUE(harness::write_jpeg_samples(file("progressive.jpg"), 32, 32, 3, sample, 90, true));

  const HeaderRead colour = read_header(file("colour.jpg"));
  ASSERT_TRUE(colour.ok) << colour.message;
  EXPECT_EQ(colour.header.width, 40u);
  EXPECT_EQ(colour.header.height, 24u);
  EXPECT_EQ(colour.header.components, 3);
  EXPECT_TRUE(colour.header.rgb_or_grey);
  EXPECT_FALSE(colour.header.multi_scan);

  const HeaderRead grey = read_header(file("grey.jpg"));
  ASSERT_TRUE(grey.ok);
  EXPECT_EQ(grey.header.components, 1);
  EXPECT_TRUE(grey.header.rgb_or_grey);

  const HeaderRead cmyk = read_header(file("cmyk.jpg"));
  ASSERT_TRUE(cmyk.ok);
  EXPECT_EQ(cmyk.header.components, 4);
  EXPECT_FALSE(cmyk.header.rgb_or_grey);

  const HeaderRead progressive = read_header(file("progressive.jpg"));
  ASSERT_TRUE(progressive.ok);
  EXPECT_TRUE(progressive.header.multi_scan);

  for (const HeaderRead* read : {&colour, &grey, &cmyk, &progressive}) EXPECT_EQ(read->stderr_text, "");
}

TEST_F(JpegLoad, HeaderOfABadFileGivesTheMessageQuietly) {
  fixtures::write_bytes(file("text.jpg"), "This is a text file, not a picture.\n");
  const HeaderRead text = read_header(file("text.jpg"));
  EXPECT_FALSE(text.ok);
  EXPECT_NE(text.message.find("Not a JPEG file"), std::string::npos) << text.message;
  EXPECT_EQ(text.stderr_text, "");

  const HeaderRead missing = read_header(file("absent.jpg"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, std::strerror(ENOENT));
  EXPECT_EQ(missing.stderr_text, "");
}
