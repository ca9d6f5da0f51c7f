// Init may send a signal again and again. Every SIGUSR1 makes the spinner's
// three layers anew and every SIGSTKFLT the white background, each from a
// 512 x 512 texture (1 MB of RGBA once decoded): a few hundred of them, each
// one seen acted on, must leave the process's resident memory and its open
// descriptors where they were after a warm-up, with the spinner still on
// the screen. Both roads into the spinner: the GL style, and a slideshow
// switched over by its first SIGUSR1.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"
#include "tests/harness/textures.h"

namespace {

constexpr const char* opengl_dir = "/usr/share/Lumivane/themes/opengl";
constexpr int width = 854, height = 480;
constexpr uint32_t texture_side = 512;

constexpr uint32_t spinner_bg_rgb = 0x0000ff;
constexpr uint32_t square_rgb = 0xff8000;
constexpr uint32_t white_rgb = 0xffffff;
// Far right of the window: the spinner's background (layer 1) only.
constexpr int background_x = 800, background_y = 240;
// The turning square's centre, W / 112 pixels left of and below the window's.
constexpr int square_x = width / 2 - width / 112, square_y = height / 2 + width / 112;

constexpr int warm_up_rounds = 20;
constexpr int rounds = 250;  // each a SIGUSR1 and a SIGSTKFLT
// One leaked layer is 1 MB; a round makes four.
constexpr long growth_bound_kb = 8 * 1024;

const std::string spinner_line = "syslog 7 Changing style to spinner.";

// A texture_side square PVR texture of one colour; `opaque` false makes it
// wholly transparent.
bool write_texture(const harness::Sysroot& root, const std::string& name, uint32_t rgb,
                   bool opaque = true) {
  const std::string file = harness::solid_pvr_texture(texture_side, rgb, !opaque, opaque ? 255 : 0);
  root.write(std::string(opengl_dir) + "/" + name, file);
  return !file.empty();
}

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

class RepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_boot(boot, {.width = width, .height = height}));
    const harness::Sysroot& root = *boot.root;
    ASSERT_TRUE(write_texture(root, "themes_opengl_tarvobg_gray.pvr", 0x808080));
    ASSERT_TRUE(write_texture(root, "circle.pvr", 0xff0000));
    ASSERT_TRUE(write_texture(root, "themes_opengl_tarvobg_white.pvr", white_rgb));
    ASSERT_TRUE(write_texture(root, "spinner-bg.pvr", spinner_bg_rgb));
    ASSERT_TRUE(write_texture(root, "spinner-mask.pvr", square_rgb));
    ASSERT_TRUE(write_texture(root, "spinner-bg-mask.pvr", 0, false));
  }

  void launch(const std::string& theme) {
    harness::write_theme_conf(*boot.root, theme);
    harness::LaunchOptions options;
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MB
    // before it is used again, which would make resident memory follow the
    // quarantine rather than the process's own use. (Ignored in a plain build.)
    options.env = {"ASAN_OPTIONS=" + harness::asan_options("quarantine_size_mb=0")};
    process = harness::launch(boot.x.get(), *boot.root, options, boot.peers.bus.get());
    ASSERT_TRUE(process);
    const auto window = harness::find_window(boot.x->display, "lumivane");
    ASSERT_TRUE(window) << process->log();
    ASSERT_TRUE(harness::set_focus(boot.x->display, *window)) << process->log();
  }

  bool background_shows(uint32_t rgb) {
    return harness::wait_rgb(boot.x->display, background_x, background_y, rgb, 12);
  }

  int spinner_lines() const { return int(process->syslog_count(spinner_line)); }

  // One SIGUSR1, seen acted on when the spinner's own background is back in
  // layer 1 (and, in the GL style, by its log line), then one SIGSTKFLT, seen
  // when the white background has taken its place.
  void round(int expected_lines) {
    ASSERT_TRUE(process->signal(SIGUSR1));
    ASSERT_TRUE(background_shows(spinner_bg_rgb))
        << "SIGUSR1 not acted on; screen shows "
        << harness::screen_rgb(boot.x->display, background_x, background_y);
    ASSERT_TRUE(harness::wait_until([&] { return spinner_lines() == expected_lines; }))
        << spinner_lines() << " log lines, expected " << expected_lines;
    ASSERT_TRUE(process->signal(SIGSTKFLT));
    ASSERT_TRUE(background_shows(white_rgb)) << "SIGSTKFLT not acted on";
  }

  // Rounds of SIGUSR1 and SIGSTKFLT. `first_line` is the number of spinner
  // log lines after the first round's SIGUSR1: a switch from another style
  // logs none.
  void repeat_and_measure(int first_line) {
    int lines = first_line;
    for (int i = 0; i < warm_up_rounds; ++i) {
      ASSERT_NO_FATAL_FAILURE(round(lines));
      ++lines;
    }
    const long resident_before = resident_kb(process->pid);
    const int descriptors_before = open_descriptors(process->pid);
    ASSERT_GT(resident_before, 0);
    for (int i = 0; i < rounds; ++i) {
      ASSERT_NO_FATAL_FAILURE(round(lines)) << "round " << i;
      ++lines;
    }
    const long resident_after = resident_kb(process->pid);
    RecordProperty("resident_kb_after_warm_up", std::to_string(resident_before));
    RecordProperty("resident_kb_growth", std::to_string(resident_after - resident_before));
    EXPECT_LT(resident_after - resident_before, growth_bound_kb)
        << "resident " << resident_before << " kB after the warm-up, " << resident_after
        << " kB after " << rounds << " more rounds";
    EXPECT_EQ(open_descriptors(process->pid), descriptors_before);

    // The spinner still turns, on its own background, after one more SIGUSR1.
    ASSERT_TRUE(process->signal(SIGUSR1));
    EXPECT_TRUE(background_shows(spinner_bg_rgb));
    EXPECT_TRUE(harness::wait_rgb(boot.x->display, square_x, square_y, square_rgb, 14));
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(), 0);
  }

  Boot boot;
  std::unique_ptr<harness::Process> process;
};

TEST_F(RepeatTest, GlStyleStaysFlat) {
  launch("opengl");
  ASSERT_TRUE(background_shows(0x808080)) << process->log();
  repeat_and_measure(1);
}

TEST_F(RepeatTest, SlideshowSwitchedToTheSpinnerStaysFlat) {
  const std::string dir = harness::themes_dir(*boot.root) + "/default";
  ASSERT_TRUE(harness::write_jpeg(dir + "/a.jpg", width, height, 0xff00ff));
  ASSERT_TRUE(harness::write_jpeg(dir + "/b.jpg", width, height, 0xffff00));
  launch("default");
  ASSERT_TRUE(harness::wait_until([&] {
    const uint32_t rgb = harness::screen_rgb(boot.x->display, background_x, background_y);
    return (rgb & 0xc0c0c0) == 0xc000c0 || (rgb & 0xc0c0c0) == 0xc0c000;
  })) << process->log();
  // The first SIGUSR1 switches the style and logs nothing; later ones log.
  repeat_and_measure(0);
}

}  // namespace
