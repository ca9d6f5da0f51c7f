// Loading a theme's pictures into the image list for a real X screen:
// which pictures end up in the list, in which order, and what a screen that
// cannot show them gets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/display.h"
#include "fixtures.h"
#include "tests/harness/harness.h"
#include "themes/jpeg.h"
#include "themes/theme.h"

namespace {

// Each test runs against its own X server and its own sysroot. Pictures and configuration must be
// written before the load call, since that call reads the theme directory.
class ThemeLoad : public testing::Test {
 protected:
  // DISPLAY is set before display_open because that call is given no server name. The last setenv
  // argument overwrites a value left by the environment or an earlier screen.
  void open_screen(int depth) {
    server = harness::start_xvfb(64, 48, depth);
    ASSERT_NE(server, nullptr);
    setenv("DISPLAY", server->name.c_str(), 1);
    std::string reason;
    ASSERT_TRUE(display_open(reason)) << reason;
  }
  void SetUp() override { open_screen(24); }
  // The list is emptied while the display is still open. ShallowScreenKeepsEmptyEntriesAndTheStyle
  // also calls this itself, so within that test it runs twice, once per screen.
  void TearDown() override {
    image_list_clear();
    display_close();
  }

  // The name is relative to the themes directory and must contain a slash: "default/a.jpg" creates
  // "default" and then writes the file into it. Every picture gets the same colour, so tests tell
  // them apart by size.
  void picture(const std::string& name, int width, int height) const {
    fixtures::make_dirs(root.themes() + name.substr(0, name.rfind('/')));
    ASSERT_TRUE(fixtures::write_rgb_jpeg(root.themes() + name, width, height, 0x20A0E0));
  }

  fixtures::ScopedSysroot root;
  std::unique_ptr<harness::XServer> server;
};

// The width serves as a picture's identity. An empty entry becomes -1 instead of being skipped, so
// length and positions are checked too.
std::vector<int> widths() {
  std::vector<int> result;
  for (unsigned i = 0; i < image_list_size(); ++i) result.push_back(image_list_at(i) ? image_list_at(i)->width : -1);
  return result;
}

TEST_F(ThemeLoad, DefaultThemeLoadsEveryDecodablePictureInListingOrder) {
  picture("default/a.jpg", 10, 8);
  picture("default/b.jpg", 11, 8);
  picture("default/c.jpg", 12, 8);
  fixtures::write_bytes(root.themes() + "default/readme.jpg", "no picture here\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(theme_load_images(), STYLE_SLIDESHOW);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Not a JPEG file"), std::string::npos);

  // readdir promises no sorted order, so the expected list comes from reading the same directory.
  // The length test keeps "a.jpg" (5 characters) and drops "readme.jpg"; "c.jpg" gives 10 + 2 =
  // 12, the width it was written with.
  std::vector<int> listed;
  DIR* listing = opendir((root.themes() + "default").c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() == 5 && name.ends_with(".jpg")) listed.push_back(10 + (name[0] - 'a'));
  }
  closedir(listing);
  EXPECT_EQ(widths(), listed);
}

TEST_F(ThemeLoad, CustomLoadsTheTwoLogosInOrder) {
  root.write_conf("custom\n");
  // The end logo is written first, so the expected 40, 20 does not simply repeat the order of
  // creation.
  picture("custom/tarvo-logo-end.jpg", 20, 40);
  picture("custom/tarvo-logo.jpg", 40, 20);
  picture("custom/other.jpg", 8, 8);
  EXPECT_EQ(theme_load_images(), STYLE_LOGO_VIDEO);
  EXPECT_EQ(widths(), (std::vector<int>{40, 20}));
}

TEST_F(ThemeLoad, OpenglWithoutDecodableLogosGivesNone) {
  root.write_conf("opengl\n");
  fixtures::make_dirs(root.themes() + "opengl");
  picture("opengl/tarvo-logo.jpg", 40, 20);  // not where the logos are taken from
  // This directory exists but holds no logos, which leaves the picture under opengl as the only
  // decodable one.
  fixtures::make_dirs(root.themes() + "custom");
  testing::internal::CaptureStderr();
  EXPECT_EQ(theme_load_images(), STYLE_NONE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(image_list_size(), 0u);
}

TEST_F(ThemeLoad, DravelLoadsOnlyTheNumberedPicturesThatExist) {
  root.write_conf("dravel\n");
  picture("dravel/0.jpg", 30, 8);
  picture("dravel/2.jpg", 32, 8);
  picture("dravel/7.jpg", 37, 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(theme_load_images(), STYLE_FRAME_SEQUENCE);
  testing::internal::GetCapturedStderr();
  // The missing 1.jpg leaves no empty entry behind, and 7.jpg is ignored although it exists and
  // decodes.
  EXPECT_EQ(widths(), (std::vector<int>{30, 32}));
}

// The first picture that decodes is all start-up waits for; the others
// follow in order, after it.
TEST_F(ThemeLoad, FirstStopsAtTheFirstDecodablePictureAndRestAppendsTheOthers) {
  root.write_conf("dravel\n");
  fixtures::write_bytes(root.themes() + "dravel/0.jpg", "not a picture\n");
  picture("dravel/1.jpg", 31, 8);
  picture("dravel/3.jpg", 33, 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(theme_load_first(), STYLE_FRAME_SEQUENCE);
  // The undecodable 0.jpg is passed over without an entry, and 3.jpg is not in the list until
  // theme_load_rest runs.
  EXPECT_EQ(widths(), (std::vector<int>{31}));
  theme_load_rest();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(widths(), (std::vector<int>{31, 33}));
}

TEST_F(ThemeLoad, NoDecodablePictureGivesNone) {
  fixtures::write_bytes(root.themes() + "default/notes.txt", "text\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(theme_load_images(), STYLE_NONE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(image_list_size(), 0u);
  // An index past the end yields null, even for an empty list.
  EXPECT_EQ(image_list_at(0), nullptr);
}

TEST_F(ThemeLoad, DestroyEmptiesTheEntriesButKeepsTheLength) {
  picture("default/a.jpg", 10, 8);
  picture("default/b.jpg", 11, 8);
  ASSERT_EQ(theme_load_images(), STYLE_SLIDESHOW);
  ASSERT_EQ(image_list_size(), 2u);
  EXPECT_NE(image_list_at(1), nullptr);
  EXPECT_EQ(image_list_at(2), nullptr);
  // After this call the size no longer tells how many images can be used, so callers have to check
  // each entry for null.
  image_list_destroy();
  EXPECT_EQ(image_list_size(), 2u);
  EXPECT_EQ(image_list_at(0), nullptr);
  EXPECT_EQ(image_list_at(1), nullptr);
}

TEST_F(ThemeLoad, ShallowScreenKeepsEmptyEntriesAndTheStyle) {
  // The 24-bit display from SetUp has to be closed first, because open_screen destroys the old
  // server object when it assigns the new one.
  TearDown();
  open_screen(8);
  picture("default/a.jpg", 10, 8);
  picture("default/b.jpg", 11, 8);
  EXPECT_EQ(theme_load_images(), STYLE_SLIDESHOW);
  EXPECT_EQ(widths(), (std::vector<int>{-1, -1}));
}

// A picture larger than the screen is decoded only in the part the screen
// shows, and the screen shows exactly what it showed when the whole picture
// was decoded and converted: in each direction, odd sizes included, on 16-
// and 24-bit screens.
struct LargeCase {
  const char* name;
  int depth;
  int width, height;
};

class LargePicture : public ThemeLoad, public testing::WithParamInterface<LargeCase> {
 protected:
  void SetUp() override { open_screen(GetParam().depth); }

  // The window's content, after filling it black and putting `image` centred.
  std::vector<unsigned long> shown(XImage* image) const {
    const DisplayContext* context = display_context();
    // Filling first wipes what an earlier call drew, so the border around a picture smaller than
    // the screen compares equal.
    display_fill(context, BlackPixelOfScreen(context->screen));
    EXPECT_TRUE(display_put_centered(context, image));
    // XGetImage waits for the server's reply, so drawing requests sent earlier on this connection
    // are already carried out.
    XImage* grab = XGetImage(context->display, context->window, 0, 0, 64, 48, AllPlanes, ZPixmap);
    std::vector<unsigned long> pixels;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) pixels.push_back(XGetPixel(grab, x, y));
    XDestroyImage(grab);
    return pixels;
  }
};

TEST_P(LargePicture, ShowsWhatTheWholePictureShowed) {
  const LargeCase& c = GetParam();
  const std::string path = root.themes() + "default/large.jpg";
  fixtures::make_dirs(root.themes() + "default");
  ASSERT_TRUE(harness::write_photo_jpeg(path, c.width, c.height));
  ASSERT_EQ(theme_load_images(), STYLE_SLIDESHOW);
  // The list keeps ownership of this image and TearDown clears it; only whole_image is destroyed
  // by the test.
  XImage* window_part = image_list_at(0);
  ASSERT_NE(window_part, nullptr);
  // A picture is cut only in the direction where it exceeds the screen: 301 x 40 becomes 64 x 40.
  EXPECT_EQ(window_part->width, std::min(c.width, 64));
  EXPECT_EQ(window_part->height, std::min(c.height, 48));

  RgbImage whole;
  ASSERT_TRUE(jpeg_load_rgb(path.c_str(), whole));
  const DisplayContext* context = display_context();
  XImage* whole_image = rgb_to_ximage(context->display, context->screen_number, whole.pixels,
                                      c.width, c.height);
  std::free(whole.pixels);
  ASSERT_NE(whole_image, nullptr);
  const std::vector<unsigned long> expected = shown(whole_image);
  XDestroyImage(whole_image);
  EXPECT_EQ(shown(window_part), expected);
}

// Both depths get a picture too wide, one too tall and one too large both ways. Each cut is an odd
// number of pixels, such as 127 - 64 = 63, so the two sides cannot be equal and a different
// rounding of the centre would show.
INSTANTIATE_TEST_SUITE_P(
    Screens, LargePicture,
    testing::Values(LargeCase{"Wider24", 24, 301, 40}, LargeCase{"Taller24", 24, 50, 203},
                    LargeCase{"BothOdd24", 24, 333, 211}, LargeCase{"Wider16", 16, 127, 31},
                    LargeCase{"Taller16", 16, 33, 99}, LargeCase{"BothOdd16", 16, 185, 113}),
    [](const testing::TestParamInfo<LargeCase>& info) { return info.param.name; });

}  // namespace
