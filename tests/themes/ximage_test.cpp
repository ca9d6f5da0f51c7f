// Converting R, G, B rasters to X images on real Xvfb screens of several
// depths, checked in the image buffer and on the screen after XPutImage.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "tests/harness/harness.h"
#include "themes/jpeg.h"

namespace {

// XDestroyImage frees the pixel buffer along with the structure, so the handle owns both.
// unique_ptr does not call its deleter for null, so the tests that expect no image can use the
// same handle.
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, ImageDestroyer>;

struct ScreenCase {
  const char* name;
  int depth;
  unsigned long red_mask, green_mask, blue_mask;
  // Size in memory, not depth / 8: a pixel of depth 24 takes 4 bytes and one of depth 15 takes 2.
  int bytes_per_pixel;
};

// Pixel i of the image, read least significant byte first.
uint32_t stored_pixel(const XImage* image, size_t i, int bytes_per_pixel) {
  // The index counts from the start of the buffer, which works across rows only because they have
  // no padding: in an image 256 wide, pixel 256 + v is column v of row 1.
  uint32_t value = 0;
  // The bytes 00 F8 give 0x00 | 0xF8 << 8 = 0xF800. The cast to unsigned char matters where char
  // is signed: F8 would otherwise be widened as a negative number and set all the higher bits.
  for (int b = 0; b < bytes_per_pixel; ++b)
    value |= uint32_t(static_cast<unsigned char>(image->data[i * bytes_per_pixel + b])) << (8 * b);
  return value;
}

class XImageOnScreen : public testing::TestWithParam<ScreenCase> {
 protected:
  void SetUp() override {
    server = harness::start_xvfb(64, 48, GetParam().depth);
    ASSERT_NE(server, nullptr);
    display = server->display;
    const Visual* visual = DefaultVisual(display, DefaultScreen(display));
    // Expected pixels are computed from the table's masks, so a server with another depth or
    // visual must stop the case here. A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(DefaultDepth(display, DefaultScreen(display)), GetParam().depth);
    ASSERT_EQ(visual->red_mask, GetParam().red_mask);
    ASSERT_EQ(visual->green_mask, GetParam().green_mask);
    ASSERT_EQ(visual->blue_mask, GetParam().blue_mask);
  }

  // The raster is packed R, G, B without row padding, width * height * 3 bytes. The returned
  // handle owns the image.
  ImageHandle convert(const std::vector<unsigned char>& raster, int width, int height) const {
    return ImageHandle(rgb_to_ximage(display, DefaultScreen(display), raster.data(), width, height));
  }

  std::unique_ptr<harness::XServer> server;
  // Borrowed from server and valid as long as it lives; not closed here.
  Display* display = nullptr;
};

TEST_P(XImageOnScreen, ImageHasTheScreenFormatAndAFittingBuffer) {
  const int width = 13, height = 7;  // odd width: no padding slack to hide in
  const std::vector<unsigned char> raster(width * height * 3, 0x55);
  const ImageHandle image = convert(raster, width, height);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, width);
  EXPECT_EQ(image->height, height);
  EXPECT_EQ(image->depth, GetParam().depth);
  EXPECT_EQ(image->format, ZPixmap);
  EXPECT_EQ(image->xoffset, 0);
  EXPECT_EQ(image->bits_per_pixel, 8 * GetParam().bytes_per_pixel);
  // Rows are packed: at depth 16 this is 13 * 2 = 26 bytes, where padding to 32 bits would give
  // 28.
  EXPECT_EQ(image->bytes_per_line, width * GetParam().bytes_per_pixel);
  EXPECT_EQ(image->byte_order, LSBFirst);
  EXPECT_EQ(image->bitmap_bit_order, MSBFirst);
}

TEST_P(XImageOnScreen, OnePixelRasterGivesOnePixelImage) {
  const ImageHandle image = convert({10, 20, 30}, 1, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 1);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->bytes_per_line, GetParam().bytes_per_pixel);
}

// Every value of every channel, against the scaling each channel is defined
// by: the value times mask / 255 in double precision, truncated, masked.
TEST_P(XImageOnScreen, EveryChannelValueFollowsTheMaskScaling) {
  // Three rows of 256 pixels, one row per channel; the other two channels stay 0. Value 10 of
  // green goes to byte 3 * (256 + 10) + 1 = 799.
  std::vector<unsigned char> raster(256 * 3 * 3, 0);
  for (int channel = 0; channel < 3; ++channel)
    for (int v = 0; v < 256; ++v) raster[3 * (channel * 256 + v) + channel] = static_cast<unsigned char>(v);
  const ImageHandle image = convert(raster, 256, 3);
  ASSERT_NE(image, nullptr);

  const unsigned long masks[] = {GetParam().red_mask, GetParam().green_mask, GetParam().blue_mask};
  for (int channel = 0; channel < 3; ++channel) {
    const uint32_t mask = static_cast<uint32_t>(masks[channel]);
    for (int v = 0; v < 256; ++v) {
      // Green 128 on a 16-bit screen: 128 * (0x07E0 / 255.0) is about 1011.95, truncated to 1011 =
      // 0x03F3, and masked to 0x03E0.
      const uint32_t want = static_cast<uint32_t>(v * (mask / 255.0)) & mask;
      // Compares the whole pixel, so a bit that strays into another channel fails too.
      ASSERT_EQ(stored_pixel(image.get(), channel * 256 + v, GetParam().bytes_per_pixel), want)
          << "channel " << channel << " value " << v;
    }
  }
}

TEST_P(XImageOnScreen, PutImageShowsTheRasterColours) {
  // 0xC08040 differs in all three channels, so any swap of channels shows; the greys could not
  // reveal one.
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080, 0xFFFFFF, 0x000000, 0xC08040};
  const int count = std::size(colours);
  std::vector<unsigned char> raster;
  for (uint32_t c : colours)
    for (int shift : {16, 8, 0}) raster.push_back(static_cast<unsigned char>(c >> shift));
  const ImageHandle image = convert(raster, count, 1);
  ASSERT_NE(image, nullptr);

  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  // The row lands on the root window at x 5 to 11, y 5, where the loop below reads it back.
  XPutImage(display, root, gc, image.get(), 0, 0, 5, 5, count, 1);
  XFreeGC(display, gc);
  // Waits until the server has carried out the drawing; until then the request may still sit in
  // Xlib's buffer.
  XSync(display, False);
  // 5-bit channels read back about 8 off the 8-bit value.
  for (int i = 0; i < count; ++i)
    EXPECT_TRUE(harness::wait_rgb(display, 5 + i, 5, colours[i], 9)) << std::hex << colours[i] << " shows as "
                                                                     << harness::screen_rgb(display, 5 + i, 5);
}

TEST_P(XImageOnScreen, EmptyOrNegativeSizeGivesNoImage) {
  const std::vector<unsigned char> raster(3, 0);
  // Each size must be refused by its sign. The product of two INT_MIN is positive in mathematics
  // and overflows int, so a check of the product alone would not do. The raster holds a single
  // pixel, as none should be read.
  const int sizes[][2] = {{0, 1}, {1, 0}, {-1, 1}, {1, -5}, {INT_MIN, INT_MIN}};
  for (const auto& size : sizes)
    EXPECT_EQ(convert(raster, size[0], size[1]), nullptr) << size[0] << " x " << size[1];
}

// The masks give 8 bits per channel at depth 24, 5-6-5 at depth 16 and 5-5-5 at depth 15, where
// the top bit of the 2 bytes is unused.
INSTANTIATE_TEST_SUITE_P(
    Screens, XImageOnScreen,
    testing::Values(ScreenCase{"Depth24", 24, 0xFF0000, 0x00FF00, 0x0000FF, 4},
                    ScreenCase{"Depth16", 16, 0xF800, 0x07E0, 0x001F, 2},
                    ScreenCase{"Depth15", 15, 0x7C00, 0x03E0, 0x001F, 2}),
    [](const testing::TestParamInfo<ScreenCase>& info) { return info.param.name; });

struct KnownPixel {
  int depth;
  unsigned char r, g, b;
  uint32_t pixel;
};

// The examples pictures are checked against: exact byte placement on 24-bit
// screens, top bits of the scaled value on 16-bit ones.
TEST(XImageKnownPixels, MatchTheirDocumentedValues) {
  // Grey 128 at depth 16 is put together from 0x7800 for red, 0x03E0 for green and 0x000F for
  // blue, which makes 0x7BEF.
  const KnownPixel cases[] = {
      {24, 1, 2, 3, 0x010203},       {24, 128, 64, 32, 0x804020}, {24, 255, 255, 255, 0xFFFFFF},
      {24, 0, 0, 0, 0x000000},       {16, 128, 128, 128, 0x7BEF}, {16, 255, 0, 0, 0xF800},
      {16, 128, 0, 0, 0x7800},       {16, 0, 128, 0, 0x03E0},     {16, 0, 0, 128, 0x000F},
      {16, 255, 255, 255, 0xFFFF},   {16, 0, 0, 0, 0x0000},
  };
  // One server per depth takes all rows of that depth; the rows of the other depth are skipped.
  for (int depth : {24, 16}) {
    const auto server = harness::start_xvfb(32, 32, depth);
    ASSERT_NE(server, nullptr);
    for (const KnownPixel& c : cases) {
      if (c.depth != depth) continue;
      const unsigned char raster[] = {c.r, c.g, c.b};
      const ImageHandle image(rgb_to_ximage(server->display, 0, raster, 1, 1));
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(stored_pixel(image.get(), 0, depth == 24 ? 4 : 2), c.pixel)
          << "depth " << depth << " rgb " << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
}

TEST(XImageShallowScreen, DepthEightGivesNoImage) {
  const auto server = harness::start_xvfb(32, 32, 8);
  ASSERT_NE(server, nullptr);
  // Raster and size are valid, so with the depth confirmed as 8 it is the screen that accounts for
  // the null result.
  ASSERT_EQ(DefaultDepth(server->display, 0), 8);
  const unsigned char raster[] = {255, 255, 255};
  EXPECT_EQ(rgb_to_ximage(server->display, 0, raster, 1, 1), nullptr);
}

}  // namespace
