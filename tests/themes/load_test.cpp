// Loading a theme's pictures into the image list for a real X screen:
// which pictures end up in the list, in which order, and what a screen that
// cannot show them gets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <string>

#include "core/display.h"
#include "fixtures.h"
#include "tests/harness/harness.h"
#include "themes/theme.h"

namespace {

class ThemeLoad : public testing::Test {
 protected:
  void open_screen(int depth) {
    server = harness::start_xvfb(64, 48, depth);
    ASSERT_NE(server, nullptr);
    setenv("DISPLAY", server->name.c_str(), 1);
    std::string reason;
    ASSERT_TRUE(display_open(reason)) << reason;
  }
  void SetUp() override { open_screen(24); }
  void TearDown() override {
    image_list_clear();
    display_close();
  }

  void picture(const std::string& name, int width, int height) const {
    fixtures::make_dirs(root.themes() + name.substr(0, name.rfind('/')));
    ASSERT_TRUE(fixtures::write_rgb_jpeg(root.themes() + name, width, height, 0x20A0E0));
  }

  fixtures::ScopedSysroot root;
  std::unique_ptr<harness::XServer> server;
};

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
  EXPECT_EQ(widths(), (std::vector<int>{30, 32}));
}

TEST_F(ThemeLoad, NoDecodablePictureGivesNone) {
  fixtures::write_bytes(root.themes() + "default/notes.txt", "text\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(theme_load_images(), STYLE_NONE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(image_list_size(), 0u);
  EXPECT_EQ(image_list_at(0), nullptr);
}

TEST_F(ThemeLoad, DestroyEmptiesTheEntriesButKeepsTheLength) {
  picture("default/a.jpg", 10, 8);
  picture("default/b.jpg", 11, 8);
  ASSERT_EQ(theme_load_images(), STYLE_SLIDESHOW);
  ASSERT_EQ(image_list_size(), 2u);
  EXPECT_NE(image_list_at(1), nullptr);
  EXPECT_EQ(image_list_at(2), nullptr);
  image_list_destroy();
  EXPECT_EQ(image_list_size(), 2u);
  EXPECT_EQ(image_list_at(0), nullptr);
  EXPECT_EQ(image_list_at(1), nullptr);
}

TEST_F(ThemeLoad, ShallowScreenKeepsEmptyEntriesAndTheStyle) {
  TearDown();
  open_screen(8);
  picture("default/a.jpg", 10, 8);
  picture("default/b.jpg", 11, 8);
  EXPECT_EQ(theme_load_images(), STYLE_SLIDESHOW);
  EXPECT_EQ(widths(), (std::vector<int>{-1, -1}));
}

}  // namespace
