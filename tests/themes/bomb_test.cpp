// Boots whose theme holds a decompression bomb beside a good logo: the logo
// comes as it always does, and the process spends on the bomb no more than a
// screen-sized picture costs, whatever its header claims: progressive ones
// are refused at their header beyond the multi-scan budget, and within it as
// soon as their data ends in the first scan. And boots
// whose logo is a progressive photo as cameras and editors write them: its
// centre shows.
#include <gtest/gtest.h>

#include <signal.h>

#include "fixtures.h"
#include "tests/harness/harness.h"

using namespace harness;

namespace {

constexpr uint32_t logo_rgb = 0x3060c0;

struct Bomb {
  const char* name;
  int claimed_width, claimed_height, components;
  bool progressive;
  const char* refusal;  // in the one line it gets on standard error, or nullptr
};

// Decoding any of these whole would take from 24 MB (the strip) to gigabytes,
// the progressive ones within the budget 26 to 72 MiB.
constexpr long little = 12 * 1024;

class LogoBoot : public testing::Test {
 protected:
  void SetUp() override {
    x = start_xvfb(854, 480, 24);
    ASSERT_TRUE(x);
    root = make_sysroot();
    ASSERT_TRUE(root);
    write_theme_conf(*root, "custom");
    ASSERT_TRUE(write_jpeg(logo_path(), 420, 180, logo_rgb));
  }

  std::string logo_path() const { return themes_dir(*root) + "/custom/tarvo-logo.jpg"; }

  // Boots until the logo shows, ends the process and gives its peak resident
  // memory in KiB (start-up, the rest of the pictures included, is over once
  // SIGTERM's action runs).
  long boot_peak_kb(std::string* stderr_text = nullptr) {
    auto process = launch(x.get(), *root);
    EXPECT_TRUE(wait_rgb(x->display, 427, 240, logo_rgb, 24)) << process->stderr_text();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(), 0) << process->stderr_text();
    if (stderr_text) *stderr_text = process->stderr_text();
    return process->peak_rss_kb;
  }

  std::unique_ptr<XServer> x;
  std::unique_ptr<Sysroot> root;
};

class BombBoot : public LogoBoot, public testing::WithParamInterface<Bomb> {};

TEST_P(BombBoot, LogoShowsAndTheBombCostsLittle) {
  const std::string end_logo = themes_dir(*root) + "/custom/tarvo-logo-end.jpg";
  ASSERT_TRUE(write_jpeg(end_logo, 420, 180, 0x000000));
  const long without = boot_peak_kb();

  const Bomb& bomb = GetParam();
  ASSERT_TRUE(write_jpeg_bomb(end_logo, bomb.claimed_width, bomb.claimed_height,
                              plain_coding(bomb.components, bomb.progressive)));
  std::string stderr_text;
  const long with = boot_peak_kb(&stderr_text);
  EXPECT_LT(with - without, little) << "peak " << with << " KiB against " << without << " KiB";
  if (bomb.refusal) {
    EXPECT_NE(stderr_text.find(end_logo + ": " + bomb.refusal), std::string::npos) << stderr_text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BombBoot,
    testing::Values(Bomb{"GreyWiderThanAnyScreen", 65280, 2557, 1, false, "65280x2557 pixels, more than 16384 a side"},
                    Bomb{"GreyWide", 16000, 2557, 1, false, nullptr},
                    Bomb{"ColourHugeBothWays", 16384, 16384, 3, false, nullptr},
                    Bomb{"ColourLongStrip", 16000, 8, 3, false, nullptr},
                    Bomb{"ProgressiveHuge", 16000, 16000, 3, true,
                         "16000x16000 progressive JPEG: decoding it would take 733 MiB, more than the 72 MiB limit"},
                    Bomb{"ProgressiveTall", 1000, 9000, 3, true,
                         "1000x9000 progressive JPEG whose data ends within its first scan"},
                    Bomb{"ProgressiveJustOutsideTheBudget", 6144, 4112, 3, true,
                         "6144x4112 progressive JPEG: decoding it would take 73 MiB, more than the 72 MiB limit"},
                    Bomb{"ProgressiveAtTheBudget", 6144, 4096, 3, true,
                         "6144x4096 progressive JPEG whose data ends within its first scan"}),
    [](const testing::TestParamInfo<Bomb>& info) { return info.param.name; });

// The photos that showed nothing when the budget followed the screen's size.
struct Photo {
  const char* name;
  int width, height;
  fixtures::Coding coding;
};

class PhotoBoot : public LogoBoot, public testing::WithParamInterface<Photo> {};

TEST_P(PhotoBoot, ItsCentreShows) {
  const Photo& photo = GetParam();
  // A frame around the screen-sized centre, so that a window taken from
  // anywhere else shows the frame's colour in some corner.
  constexpr uint32_t centre_rgb = 0xe08020, frame_rgb = 0x2040e0;
  ASSERT_TRUE(fixtures::write_jpeg_coded(logo_path(), photo.width, photo.height, photo.coding,
                                         [&](int px, int py, int c) {
                                           const bool centre = std::abs(px - photo.width / 2) < 440 &&
                                                               std::abs(py - photo.height / 2) < 250;
                                           return uint8_t((centre ? centre_rgb : frame_rgb) >> (16 - 8 * c));
                                         }));
  ASSERT_TRUE(write_jpeg(themes_dir(*root) + "/custom/tarvo-logo-end.jpg", 420, 180, 0x000000));
  auto process = launch(x.get(), *root);
  for (const auto& [px, py] : {std::pair{427, 240}, {3, 3}, {850, 3}, {3, 476}, {850, 476}}) {
    EXPECT_TRUE(wait_rgb(x->display, px, py, centre_rgb, 24))
        << px << "," << py << " " << process->stderr_text();
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(process->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Progressive, PhotoBoot,
    testing::Values(Photo{"FullHd444", 1920, 1080, {3, 1, 1, fixtures::Scans::progressive}},
                    Photo{"Qhd422", 2560, 1440, {3, 2, 1, fixtures::Scans::progressive}},
                    Photo{"Phone420", 4000, 3000, {3, 2, 2, fixtures::Scans::progressive}},
                    Photo{"Sxga444", 1280, 1024, {3, 1, 1, fixtures::Scans::progressive}},
                    Photo{"Camera420Of24Megapixels", 6000, 4000, {3, 2, 2, fixtures::Scans::progressive}},
                    Photo{"PerComponentScans", 1920, 1080, {3, 2, 2, fixtures::Scans::per_component}}),
    [](const testing::TestParamInfo<Photo>& info) { return info.param.name; });

}  // namespace
