// Boots whose theme holds a decompression bomb beside a good logo: the logo
// comes as it always does, and the process spends on the bomb no more than a
// screen-sized picture costs, whatever its header claims.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/harness/harness.h"

using namespace harness;

namespace {

constexpr uint32_t logo_rgb = 0x3060c0;

struct Bomb {
  const char* name;
  int claimed_width, claimed_height, components;
  bool progressive;
};

class BombBoot : public testing::TestWithParam<Bomb> {
 protected:
  void SetUp() override {
    x = start_xvfb(854, 480, 24);
    ASSERT_TRUE(x);
    root = make_sysroot();
    ASSERT_TRUE(root);
    write_theme_conf(*root, "custom");
    ASSERT_TRUE(write_jpeg(themes_dir(*root) + "/custom/tarvo-logo.jpg", 420, 180, logo_rgb));
  }

  // Boots until the logo shows, ends the process and gives its peak resident
  // memory in KiB (start-up, the rest of the pictures included, is over once
  // SIGTERM's action runs).
  long boot_peak_kb() {
    auto process = launch(x.get(), *root);
    EXPECT_TRUE(wait_rgb(x->display, 427, 240, logo_rgb, 24)) << process->stderr_text();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(), 0) << process->stderr_text();
    return process->peak_rss_kb;
  }

  std::unique_ptr<XServer> x;
  std::unique_ptr<Sysroot> root;
};

TEST_P(BombBoot, LogoShowsAndTheBombCostsLittle) {
  const std::string end_logo = themes_dir(*root) + "/custom/tarvo-logo-end.jpg";
  ASSERT_TRUE(write_jpeg(end_logo, 420, 180, 0x000000));
  const long without = boot_peak_kb();

  const Bomb& bomb = GetParam();
  ASSERT_TRUE(write_jpeg_bomb(end_logo, bomb.claimed_width, bomb.claimed_height, bomb.components,
                              bomb.progressive));
  const long with = boot_peak_kb();
  // Decoding any of these whole would take from 24 MB (the strip) to gigabytes.
  EXPECT_LT(with - without, 12 * 1024) << "peak " << with << " KiB against " << without << " KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BombBoot,
    testing::Values(Bomb{"GreyWiderThanAnyScreen", 65280, 2557, 1, false},
                    Bomb{"GreyWide", 16000, 2557, 1, false},
                    Bomb{"ColourHugeBothWays", 16384, 16384, 3, false},
                    Bomb{"ColourLongStrip", 16000, 8, 3, false},
                    Bomb{"ProgressiveHuge", 16000, 16000, 3, true},
                    Bomb{"ProgressiveTall", 1000, 9000, 3, true}),
    [](const testing::TestParamInfo<Bomb>& info) { return info.param.name; });

}  // namespace
