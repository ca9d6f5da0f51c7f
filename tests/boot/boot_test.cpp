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
#include "tests/video/clips.h"
#include "tools/pvrenc/pvrtc_encode.h"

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

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) return false;
  }
  return true;
}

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

// The whole screen read in one request, so that all its pixels come from
// the same frame.
struct ImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

struct Snapshot {
  std::unique_ptr<XImage, ImageFree> image;
  uint32_t rgb(int x, int y) const {
    const unsigned long pixel = XGetPixel(image.get(), x, y);
    return uint32_t((pixel & image->red_mask) >> 16 << 16 | (pixel & image->green_mask) >> 8 << 8 |
                    (pixel & image->blue_mask));
  }
};

Snapshot snapshot(Display* display) {
  Snapshot shot;
  shot.image.reset(XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes,
                             ZPixmap));
  return shot;
}

// The turning square is W / 2.8 pixels a side and its centre lies W / 112
// pixels left of and below the window centre (X coordinates, y down). Whatever
// its angle, the points of its inscribed circle show the square's texture and
// the points beyond its circumscribed circle the blue spinner background.
bool spinner_shown(const Snapshot& shot, std::string* why = nullptr) {
  if (!shot.image) return false;
  const double cx = width / 2.0 - width / 112.0, cy = height / 2.0 + width / 112.0;
  const double half = width / 5.6;
  const uint32_t centre = shot.rgb(int(cx), int(cy));
  if (!near(centre, square_rgb, 14)) {
    if (why) *why = "square centre " + hex(centre);
    return false;
  }
  for (int degrees = 0; degrees < 360; degrees += 30) {
    const double a = degrees * M_PI / 180;
    const uint32_t inside = shot.rgb(int(cx + (half - 6) * std::cos(a)), int(cy + (half - 6) * std::sin(a)));
    const double far = half * std::sqrt(2.0) + 6;
    const uint32_t outside = shot.rgb(int(cx + far * std::cos(a)), int(cy + far * std::sin(a)));
    const bool blue = channel(outside, 0) > channel(outside, 16) + 4 &&
                      channel(outside, 0) >= channel(outside, 8);
    if (!near(inside, square_rgb, 14) || !blue) {
      if (why) *why = "at " + std::to_string(degrees) + " degrees: inside " + hex(inside) +
                      ", outside " + hex(outside);
      return false;
    }
  }
  return true;
}

// A 64 x 64 opaque PVR texture of one colour at `absolute` under the root.
bool write_solid_texture(const harness::Sysroot& root, const char* absolute, uint32_t rgb) {
  constexpr uint32_t side = 64;
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < side * side; ++i) {
    rgba.insert(rgba.end(), {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255});
  }
  std::vector<uint8_t> data;
  if (!pvrtc_encode_4bpp(rgba, side, side, false, data)) return false;
  const std::vector<uint8_t> file = pvr_file_bytes(side, side, false, data);
  std::ofstream out(root.path(absolute), std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return bool(out);
}

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = harness::start_xvfb(width, height, 24);
    ASSERT_TRUE(server);
    root = harness::make_sysroot();
    ASSERT_TRUE(root);
    // The GL theme takes the logo pictures of "custom"; the spinner's
    // textures live with the GL theme whatever style the boot began in.
    ASSERT_TRUE(start_boot_peers(peers, *root, 0xffffff, volume_step));
    const std::string opengl = std::string(themes_root) + "/opengl";
    root->make_dir(opengl);
    for (const auto& entry : std::filesystem::directory_iterator(harness::build_path("demo-textures"))) {
      std::filesystem::copy_file(entry.path(), root->path(opengl) + "/" + entry.path().filename().string());
    }
    ASSERT_TRUE(write_solid_texture(*root, "/usr/share/Lumivane/themes/opengl/spinner-mask.pvr",
                                    square_rgb));
  }

  // Starts the process with `theme` and gives its window the focus, as the
  // window manager does on the handset.
  void launch(const std::string& theme) {
    harness::write_theme_conf(*root, theme);
    process = harness::launch(server.get(), *root, {}, peers.bus.get());
    ASSERT_TRUE(process);
    const auto found = harness::find_window(server->display, "lumivane");
    ASSERT_TRUE(found) << process->stderr_text();
    window = *found;
    ASSERT_TRUE(harness::set_focus(server->display, window)) << log();
  }

  // A tap on the splash window as the touch screen's driver reports it; the
  // round trip puts the event in the process's queue before the test goes on.
  void tap() {
    XEvent event{};
    event.xbutton.type = ButtonPress;
    event.xbutton.display = server->display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(server->display);
    event.xbutton.button = Button1;
    event.xbutton.x = event.xbutton.x_root = width / 2;
    event.xbutton.y = event.xbutton.y_root = height / 2;
    event.xbutton.same_screen = True;
    XSendEvent(server->display, window, False, ButtonPressMask, &event);
    XSync(server->display, False);
  }

  bool wait_spinner() {
    std::string why;
    // Whole-screen grabs, a few a second: the spinner stays once shown.
    const bool shown = harness::wait_until(
        [&] { return spinner_shown(snapshot(server->display), &why); }, harness::default_timeout,
        std::chrono::milliseconds(50));
    if (!shown) ADD_FAILURE() << "no spinner: " << why << "\n" << log();
    return shown;
  }

  std::string log() const {
    std::string text;
    for (const auto& line : process->syslog()) text += line + "\n";
    return text + process->stderr_text();
  }

  int syslog_count(const std::string& entry) const {
    const auto lines = process->syslog();
    return int(std::count(lines.begin(), lines.end(), entry));
  }

  std::unique_ptr<harness::XServer> server;
  std::unique_ptr<harness::Sysroot> root;
  BootPeers peers;
  std::unique_ptr<harness::Process> process;
  Window window = None;
};

TEST_F(BootTest, GlAnimationHandsOverToTheVideoThenSpinner) {
  // Five seconds: the tap once the video shows must be handled well before
  // the two clips have ended and the volume was restored.
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = first_clip_rgb, .video_frames = 150}));
  ASSERT_TRUE(make_clip(root->path(media_dir) + "/welcome.ogv",
                        {.video_rgb = playlist_clip_rgb, .video_frames = 30}));
  root->write("/etc/hestrin.d/welcome.conf", "[hestrin]\nfilename=welcome.ogv\nsound=s\n");
  launch("opengl");
  Display* display = server->display;

  // The still gray background over the whole window.
  ASSERT_TRUE(harness::wait_rgb(display, corner_x, corner_y, gray_rgb, 8)) << log();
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
    const Snapshot shot = snapshot(display);
    if (!shot.image) return false;
    const uint32_t centre = shot.rgb(width / 2, height / 2);
    if (near(centre, first_clip_rgb, 24)) return video_shown = true;
    const int corner = gray_level(shot.rgb(corner_x, corner_y));
    if (corner >= 64 && corner != last_corner) levels += " " + std::to_string(corner);
    if (corner >= 64) last_corner = corner;
    return false;
  }, harness::default_timeout, std::chrono::milliseconds(20))) << log();
  ASSERT_TRUE(video_shown);
  EXPECT_GE(last_corner, 136) << "levels seen:" << levels;  // (1 - 0.25)^2 * 255 = 143
  EXPECT_LE(last_corner, 168) << "levels seen:" << levels;  // (1 - 0.2)^2 * 255 = 163
  ASSERT_TRUE(process->wait_syslog("syslog 7 Start playing video(s)"));

  // The tap before the grant, long handled (the animation ran on for
  // seconds), reached nobody.
  EXPECT_TRUE(peers.volume.calls().empty()) << "a tap before the grant muted";
  // Now granted: a tap mutes, once.
  tap();
  ASSERT_TRUE(harness::wait_until([&] { return peers.volume.calls().size() >= 2; }));
  EXPECT_EQ(peers.volume.calls(), (std::vector<std::string>{volume_get, volume_mute}));

  // The playlist entry follows, then init reads the end line once and the
  // volume comes back.
  EXPECT_TRUE(harness::wait_rgb(display, width / 2, height / 2, playlist_clip_rgb, 24)) << log();
  ASSERT_TRUE(harness::wait_until([&] { return !peers.init.calls().empty(); }));
  ASSERT_TRUE(process->wait_syslog("syslog 7 Playing finished"));
  EXPECT_EQ(peers.init.calls(), std::vector<std::string>{"VIDEO_END"});
  EXPECT_EQ(peers.volume.calls(), (std::vector<std::string>{volume_get, volume_mute, volume_restore}));

  // SIGUSR1: the pipeline goes and the spinner turns in the window.
  process->signal(SIGUSR1);
  ASSERT_TRUE(wait_spinner());
  ASSERT_TRUE(process->wait_syslog("syslog 7 Changing style to spinner."));
  // The spinner keeps turning: a later frame still shows it in place.
  ASSERT_TRUE(wait_spinner());
  EXPECT_EQ(syslog_count("syslog 7 Changing style to spinner."), 1);
  EXPECT_EQ(syslog_count("syslog 7 Start playing video(s)"), 1);
  EXPECT_EQ(syslog_count("syslog 7 Playing finished"), 1);

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(peers.init.calls(), std::vector<std::string>{"VIDEO_END"});
}

TEST_F(BootTest, SpinnerStopsTheLogoStylesVideoAndRestoresTheVolume) {
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = first_clip_rgb, .video_frames = 600}));
  launch("custom");
  ASSERT_TRUE(harness::wait_rgb(server->display, width / 2, height / 2, 0xffffff, 24)) << log();
  process->signal(SIGUSR2);
  ASSERT_TRUE(harness::wait_rgb(server->display, width / 2, height / 2, first_clip_rgb, 24)) << log();
  tap();
  ASSERT_TRUE(harness::wait_until([&] { return peers.volume.calls().size() >= 2; }));

  process->signal(SIGUSR1);
  ASSERT_TRUE(wait_spinner());
  ASSERT_TRUE(harness::wait_until([&] { return peers.volume.calls().size() >= 3; }));
  EXPECT_EQ(peers.volume.calls(), (std::vector<std::string>{volume_get, volume_mute, volume_restore}));

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(syslog_count("syslog 7 Changing style to spinner."), 0);
  EXPECT_EQ(syslog_count("syslog 7 Playing finished"), 0);
  EXPECT_TRUE(peers.init.calls().empty());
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
  root->make_dir(dir);
  for (size_t i = 0; i < param.pictures.size(); ++i) {
    ASSERT_TRUE(harness::write_jpeg(root->path(dir) + "/" + param.pictures[i], width, height,
                                    colours[i % 2]));
  }
  launch(param.theme);
  Display* display = server->display;
  const int x = width / 2 - width / 112, y = height / 2 + width / 112;  // the square's centre
  auto picture_shown = [&] {
    const uint32_t rgb = harness::screen_rgb(display, x, y);
    return near(rgb, colours[0], 24) || near(rgb, colours[1], 24);
  };
  ASSERT_TRUE(harness::wait_until(picture_shown)) << log();

  // In a slideshow style a tap has no pipeline to mute.
  tap();
  process->signal(SIGUSR1);
  ASSERT_TRUE(wait_spinner());
  // Well over one period of either slideshow passes with no picture put over
  // the spinner; a picture would stay at least one 140 ms pause.
  EXPECT_FALSE(harness::wait_until(picture_shown, std::chrono::milliseconds(2000)));
  EXPECT_TRUE(spinner_shown(snapshot(display)));

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_TRUE(peers.volume.calls().empty());
  EXPECT_EQ(syslog_count("syslog 7 Changing style to spinner."), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, SlideshowToSpinnerTest,
    ::testing::Values(SlideshowCase{"dravel", {"0.jpg", "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}},
                      SlideshowCase{"default", {"a.jpg", "b.jpg"}}),
    [](const ::testing::TestParamInfo<SlideshowCase>& info) { return std::string(info.param.theme); });

}  // namespace
