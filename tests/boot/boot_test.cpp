// Whole boots through the lumivane binary as init drives them: the GL theme's
// gray background, the white pulse, the hand-over to the start-up video at
// the animation's end point, the playlist and the end line for init, and the
// spinner that SIGUSR1 brings from every style; taps against the fake audio
// server. The GL theme uses the demo textures, except for the turning square,
// which is a solid colour here so that its place can be checked at any angle.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

namespace {

constexpr const char* themes_root = "/usr/share/Lumivane/themes";
constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr const char* media_dir = "/usr/share/hestrin/media";
constexpr int width = 854, height = 480;
constexpr int volume_step = 7;

constexpr uint32_t gray_rgb = 0x808080;     // the demo's still background
constexpr uint32_t square_rgb = 0xff8000;   // the turning square's texture
constexpr uint32_t first_clip_rgb = 0x00ff00;
constexpr uint32_t playlist_clip_rgb = 0x0000ff;

constexpr int corner_x = 20, corner_y = 20;  // background only, never the circle

const std::string volume_get = "Get com.Tarvo.MainVolume1 CurrentStep";
const std::string volume_mute = "Set com.Tarvo.MainVolume1 CurrentStep 0";
const std::string volume_restore =
    "Set com.Tarvo.MainVolume1 CurrentStep " + std::to_string(volume_step);

int channel(uint32_t rgb, int shift) { return int(rgb >> shift & 0xff); }

// A gray level when the three channels agree, else -1.
int gray_level(uint32_t rgb) {
  const int r = channel(rgb, 16), g = channel(rgb, 8), b = channel(rgb, 0);
  return std::abs(r - g) <= 4 && std::abs(g - b) <= 4 ? g : -1;
}

std::string hex(uint32_t rgb) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06x", rgb);
  return text;
}

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_boot(boot, {.width = width, .height = height, .volume_step = volume_step}));
    // The GL theme takes the logo pictures of "custom"; the spinner's
    // textures live with the GL theme whatever style the boot began in.
    ASSERT_TRUE(install_gl_textures(*boot.root, square_rgb));
  }

  // Starts the process with `theme` and gives its window the focus, as the
  // window manager does on the handset.
  void launch(const std::string& theme) {
    harness::write_theme_conf(*boot.root, theme);
    process = harness::launch(boot.x.get(), *boot.root, {}, boot.peers.bus.get());
    ASSERT_TRUE(process);
    const auto found = harness::find_window(boot.x->display, "lumivane");
    ASSERT_TRUE(found) << process->log();
    window = *found;
    ASSERT_TRUE(harness::set_focus(boot.x->display, window)) << process->log();
  }

  void tap() { harness::tap(boot.x->display, window, width / 2, height / 2); }

  bool wait_spinner() {
    std::string why;
    const bool shown = ::wait_spinner(boot.x->display, square_rgb, &why);
    if (!shown) ADD_FAILURE() << "no spinner: " << why << "\n" << process->log();
    return shown;
  }

  Boot boot;
  std::unique_ptr<harness::Process> process;
  Window window = None;
};

TEST_F(BootTest, GlAnimationHandsOverToTheVideoThenSpinner) {
  // Five seconds (longer where every wait is): the tap once the video shows
  // must be handled well before the two clips have ended and the volume was
  // restored.
  ASSERT_TRUE(make_clip(boot.root->path(first_video),
                        {.video_rgb = first_clip_rgb, .video_frames = outlasting_frames(150)}));
  ASSERT_TRUE(make_clip(boot.root->path(media_dir) + "/welcome.ogv",
                        {.video_rgb = playlist_clip_rgb, .video_frames = 30}));
  boot.root->write("/etc/hestrin.d/welcome.conf", "[hestrin]\nfilename=welcome.ogv\nsound=s\n");
  launch("opengl");
  Display* display = boot.x->display;

  // The still gray background over the whole window.
  ASSERT_TRUE(harness::wait_rgb(display, corner_x, corner_y, gray_rgb, 8)) << process->log();
  ASSERT_TRUE(harness::wait_rgb(display, width / 2, height / 2, gray_rgb, 8));
  // Before the grant a tap mutes nothing (checked before the next tap).
  tap();

  // The pulse: the white texture darkened by the offset starting at -0.4 and
  // blended by its own alpha, (1 - 0.4)^2 of full white, well below the gray.
  process->signal(SIGSTKFLT);
  ASSERT_TRUE(harness::wait_until([&] {
    const int level = gray_level(harness::screen_rgb(display, corner_x, corner_y));
    return level >= 0 && level < 0x70;
  })) << hex(harness::screen_rgb(display, corner_x, corner_y));

  // SIGUSR2 early in the first pulse: the gate waits for the end point, where
  // the rising pulse lies between -0.25 and -0.2, so the background of the
  // last frame before the colour key is an even gray of (1 + pulse)^2. (The
  // pulse never goes below (1 - 0.45)^2 of white; darker grays come from the
  // overlay sink's own start.)
  process->signal(SIGUSR2);
  int last_corner = -1;
  std::string levels;
  bool video_shown = false;
  // Every 20 ms: each frame of the animation stays 50 ms, so the last one
  // before the key is seen.
  ASSERT_TRUE(harness::wait_until([&] {
    const harness::Snapshot shot = harness::snapshot(display);
    if (!shot.image) return false;
    const uint32_t centre = shot.rgb(width / 2, height / 2);
    if (harness::colour_near(centre, first_clip_rgb, 24)) return video_shown = true;
    const int corner = gray_level(shot.rgb(corner_x, corner_y));
    if (corner >= 64 && corner != last_corner) levels += " " + std::to_string(corner);
    if (corner >= 64) last_corner = corner;
    return false;
  }, harness::default_timeout, std::chrono::milliseconds(20))) << process->log();
  ASSERT_TRUE(video_shown);
  EXPECT_GE(last_corner, 136) << "levels seen:" << levels;  // (1 - 0.25)^2 * 255 = 143
  EXPECT_LE(last_corner, 168) << "levels seen:" << levels;  // (1 - 0.2)^2 * 255 = 163
  ASSERT_TRUE(process->wait_syslog("syslog 7 Start playing video(s)"));

  // The tap before the grant, long handled (the animation ran on for
  // seconds), reached nobody.
  EXPECT_TRUE(boot.peers.volume.calls().empty()) << "a tap before the grant muted";
  // Now granted: a tap mutes, once.
  tap();
  ASSERT_TRUE(harness::wait_until([&] { return boot.peers.volume.calls().size() >= 2; }));
  EXPECT_EQ(boot.peers.volume.calls(), (std::vector<std::string>{volume_get, volume_mute}));

  // The playlist entry follows, then init reads the end line once and the
  // volume comes back.
  EXPECT_TRUE(harness::wait_rgb(display, width / 2, height / 2, playlist_clip_rgb, 24)) << process->log();
  ASSERT_TRUE(harness::wait_until([&] { return !boot.peers.init.calls().empty(); }));
  ASSERT_TRUE(process->wait_syslog("syslog 7 Playing finished"));
  EXPECT_EQ(boot.peers.init.calls(), std::vector<std::string>{"VIDEO_END"});
  EXPECT_EQ(boot.peers.volume.calls(), (std::vector<std::string>{volume_get, volume_mute, volume_restore}));

  // SIGUSR1: the pipeline goes and the spinner turns in the window.
  process->signal(SIGUSR1);
  ASSERT_TRUE(wait_spinner());
  ASSERT_TRUE(process->wait_syslog("syslog 7 Changing style to spinner."));
  // The spinner keeps turning: a later frame still shows it in place.
  ASSERT_TRUE(wait_spinner());
  EXPECT_EQ(process->syslog_count("syslog 7 Changing style to spinner."), 1);
  EXPECT_EQ(process->syslog_count("syslog 7 Start playing video(s)"), 1);
  EXPECT_EQ(process->syslog_count("syslog 7 Playing finished"), 1);

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(boot.peers.init.calls(), std::vector<std::string>{"VIDEO_END"});
}

TEST_F(BootTest, SpinnerStopsTheLogoStylesVideoAndRestoresTheVolume) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video),
                        {.video_rgb = first_clip_rgb, .video_frames = outlasting_frames(600)}));
  launch("custom");
  ASSERT_TRUE(harness::wait_rgb(boot.x->display, width / 2, height / 2, 0xffffff, 24)) << process->log();
  process->signal(SIGUSR2);
  ASSERT_TRUE(harness::wait_rgb(boot.x->display, width / 2, height / 2, first_clip_rgb, 24)) << process->log();
  tap();
  ASSERT_TRUE(harness::wait_until([&] { return boot.peers.volume.calls().size() >= 2; }));

  process->signal(SIGUSR1);
  ASSERT_TRUE(wait_spinner());
  ASSERT_TRUE(harness::wait_until([&] { return boot.peers.volume.calls().size() >= 3; }));
  EXPECT_EQ(boot.peers.volume.calls(), (std::vector<std::string>{volume_get, volume_mute, volume_restore}));

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(process->syslog_count("syslog 7 Changing style to spinner."), 0);
  EXPECT_EQ(process->syslog_count("syslog 7 Playing finished"), 0);
  EXPECT_TRUE(boot.peers.init.calls().empty());
}

struct SlideshowCase {
  const char* theme;
  std::vector<std::string> pictures;
};

void PrintTo(const SlideshowCase& param, std::ostream* out) { *out << param.theme; }

class SlideshowToSpinnerTest : public BootTest,
                               public ::testing::WithParamInterface<SlideshowCase> {};

TEST_P(SlideshowToSpinnerTest, SpinnerCoversTheWindowAndTheSlideshowStops) {
  const SlideshowCase& param = GetParam();
  // Full-window pictures in two colours that neither the spinner nor its
  // background shows.
  const uint32_t colours[] = {0xff00ff, 0xffff00};
  const std::string dir = std::string(themes_root) + "/" + param.theme;
  boot.root->make_dir(dir);
  for (size_t i = 0; i < param.pictures.size(); ++i) {
    ASSERT_TRUE(harness::write_jpeg(boot.root->path(dir) + "/" + param.pictures[i], width, height,
                                    colours[i % 2]));
  }
  launch(param.theme);
  Display* display = boot.x->display;
  const int x = width / 2 - width / 112, y = height / 2 + width / 112;  // the square's centre
  auto picture_shown = [&] {
    const uint32_t rgb = harness::screen_rgb(display, x, y);
    return harness::colour_near(rgb, colours[0], 24) || harness::colour_near(rgb, colours[1], 24);
  };
  ASSERT_TRUE(harness::wait_until(picture_shown)) << process->log();

  // In a slideshow style a tap has no pipeline to mute.
  tap();
  process->signal(SIGUSR1);
  ASSERT_TRUE(wait_spinner());
  // Well over one period of either slideshow passes with no picture put over
  // the spinner; a picture would stay at least one 140 ms pause.
  EXPECT_FALSE(harness::wait_until(picture_shown, std::chrono::milliseconds(2000)));
  EXPECT_TRUE(spinner_shown(harness::snapshot(display), square_rgb));

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_TRUE(boot.peers.volume.calls().empty());
  EXPECT_EQ(process->syslog_count("syslog 7 Changing style to spinner."), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, SlideshowToSpinnerTest,
    ::testing::Values(SlideshowCase{"dravel", {"0.jpg", "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}},
                      SlideshowCase{"default", {"a.jpg", "b.jpg"}}),
    [](const ::testing::TestParamInfo<SlideshowCase>& info) { return std::string(info.param.theme); });

}  // namespace
