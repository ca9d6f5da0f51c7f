// The last picture handed over to the X server when init ends the splash
// (LUMIVANE_RETAIN_SPLASH=1), through the lumivane binary on Xvfb: in every
// style the screen shows after the process has gone what it showed before
// SIGTERM or SIGINT, and nothing else in between (the framebuffer watched
// through Xvfb's -fbdir file); the video's frame comes from the overlay sink,
// not from the window, which on the handset holds only the key; the root
// names a live pixmap in _XROOTPMAP_ID and ESETROOT_PMAP_ID; the next boot,
// or a desktop setting its own background, frees it; without the variable
// nothing stays.
#include <gtest/gtest.h>

#include <X11/XWDFile.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/boot.h"
#include "tests/harness/harness.h"

namespace {

constexpr int width = 854, height = 480;
constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr uint32_t logo_rgb = 0xffffff;
constexpr uint32_t video_rgb = 0x20a0e0;
constexpr uint32_t colour_key = 0x140014;
constexpr uint32_t square_rgb = 0xff8000;  // the spinner's turning square
// The root before the splash: neither black (the borders beside the video)
// nor dark in blue (the GL pulse).
constexpr uint32_t root_rgb = 0x6080a0;
// The clip is 160 x 120: as an overlay keeping its shape shows it, 640 x 480
// in the middle of the screen, black beside it.
constexpr int video_x = (width - 640) / 2, video_width = 640;
// Pixels compared in each picture: every 4th in both directions.
constexpr int grid = 4;
constexpr int tolerance = 16;

std::string hex(uint32_t rgb) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06x", rgb);
  return text;
}

// A picture of the whole screen, 0xRRGGBB row by row from the top.
using Picture = std::vector<uint32_t>;

Picture picture_of(const harness::Snapshot& shot) {
  Picture picture;
  if (!shot.image) return picture;
  picture.reserve(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture.push_back(shot.rgb(x, y));
  }
  return picture;
}

// The first grid point where `a` and `b` differ, said in words; empty when
// they agree.
std::string difference(const Picture& a, const Picture& b) {
  if (a.size() != b.size()) return "no picture";
  for (int y = 0; y < height; y += grid) {
    for (int x = 0; x < width; x += grid) {
      const size_t i = size_t(y) * width + size_t(x);
      if (!harness::colour_near(a[i], b[i], tolerance)) {
        return "at (" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex(a[i]) +
               " instead of " + hex(b[i]);
      }
    }
  }
  return {};
}

// Xvfb's framebuffer as it keeps it in its -fbdir file: read without a round
// trip to the server, as often as the test can.
class Framebuffer {
 public:
  explicit Framebuffer(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    size_ = size_t(info.st_size);
    void* mapped = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<const unsigned char*>(mapped);
    XWDFileHeader header;
    std::memcpy(&header, base_, sizeof header);
    const auto field = [](CARD32 value) { return ntohl(value); };
    bytes_per_line_ = field(header.bytes_per_line);
    bits_per_pixel_ = field(header.bits_per_pixel);
    masks_[0] = field(header.red_mask);
    masks_[1] = field(header.green_mask);
    masks_[2] = field(header.blue_mask);
    pixels_ = base_ + field(header.header_size) + field(header.ncolors) * sz_XWDColor;
    if (field(header.pixmap_width) != unsigned(width) || field(header.pixmap_height) != unsigned(height) ||
        bits_per_pixel_ != 32 || pixels_ + size_t(bytes_per_line_) * height > base_ + size_) {
      pixels_ = nullptr;
    }
  }
  ~Framebuffer() {
    if (base_) munmap(const_cast<unsigned char*>(base_), size_);
  }
  bool ready() const { return pixels_ != nullptr; }

  uint32_t rgb(int x, int y) const {
    uint32_t pixel;
    std::memcpy(&pixel, pixels_ + size_t(y) * bytes_per_line_ + size_t(x) * 4, 4);
    uint32_t rgb = 0;
    for (uint32_t mask : masks_) {
      const int shift = __builtin_ctz(mask);
      rgb = rgb << 8 | (((pixel & mask) >> shift) * 255 / (mask >> shift));
    }
    return rgb;
  }

  // The first point of a grid `step` pixels wide where the framebuffer
  // differs from `expected`.
  std::string difference(const Picture& expected, int step) const {
    for (int y = 0; y < height; y += step) {
      for (int x = 0; x < width; x += step) {
        const uint32_t seen = rgb(x, y);
        const uint32_t want = expected[size_t(y) * width + size_t(x)];
        if (!harness::colour_near(seen, want, tolerance)) {
          return "at (" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex(seen) +
                 " instead of " + hex(want);
        }
      }
    }
    return {};
  }

 private:
  const unsigned char* base_ = nullptr;
  size_t size_ = 0;
  const unsigned char* pixels_ = nullptr;
  unsigned bytes_per_line_ = 0, bits_per_pixel_ = 0;
  uint32_t masks_[3] = {};
};

// Reads the framebuffer over and over on a thread of its own until stopped,
// keeping the first picture that differs from `expected`.
class Watch {
 public:
  Watch(const Framebuffer& framebuffer, const Picture& expected)
      : thread_([this, &framebuffer, &expected] {
          while (!stop_) {
            ++looks_;
            // A coarser grid than the pictures', to look as often as it can:
            // any other picture covers far more than a few points.
            if (std::string differs = framebuffer.difference(expected, 4 * grid); !differs.empty()) {
              first_difference_ = differs;
              return;
            }
          }
        }) {}
  // Stops it; the first difference seen, empty when there was none.
  std::string stop() {
    stop_ = true;
    thread_.join();
    return first_difference_;
  }
  long looks() const { return looks_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> looks_{0};
  std::string first_difference_;
  std::thread thread_;
};

// The pixmap a root property names (type PIXMAP, format 32, one item).
std::optional<Pixmap> root_pixmap(Display* display, const char* name) {
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Pixmap> pixmap;
  if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_PIXMAP && format == 32 && count == 1 && data) {
    pixmap = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return pixmap;
}

// Whether the server still has the pixmap (the test's connection records
// the error rather than dying of it).
bool alive(Display* display, Pixmap pixmap) {
  const unsigned long errors = harness::x_errors(display);
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XGetGeometry(display, pixmap, &root, &x, &y, &w, &h, &border, &depth);
  XSync(display, False);
  // A freed pixmap's BadDrawable is the answer looked for, not a failure.
  const bool gone = harness::x_errors(display) != errors;
  if (gone) harness::take_x_errors(display);
  return !gone && w == unsigned(width) && h == unsigned(height);
}

// The root picture both properties name, when they agree.
std::optional<Pixmap> handed_over(Display* display) {
  const auto named = root_pixmap(display, "_XROOTPMAP_ID");
  const auto kept = root_pixmap(display, "ESETROOT_PMAP_ID");
  if (!named || !kept || *named != *kept) return std::nullopt;
  return named;
}

// What desktop programs do when they set the root's background: free the
// picture named alike in both properties (the client that made it), then
// put their own there, kept after they leave.
void desktop_sets_background(const std::string& display_name, uint32_t rgb) {
  Display* display = harness::open_display(display_name);
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  if (const auto earlier = handed_over(display)) XKillClient(display, *earlier);
  const Pixmap own = XCreatePixmap(display, root, 8, 8, unsigned(DefaultDepth(display, 0)));
  GC gc = XCreateGC(display, own, 0, nullptr);
  XSetForeground(display, gc, rgb);  // 24-bit TrueColor: the pixel is 0xRRGGBB
  XFillRectangle(display, own, gc, 0, 0, 8, 8);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, root, own);
  XClearWindow(display, root);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    XChangeProperty(display, root, XInternAtom(display, name, False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(const_cast<Pixmap*>(&own)), 1);
  }
  XSetCloseDownMode(display, RetainPermanent);
  harness::close_display(display);
}

enum class Drive {
  nothing,         // the logo, or the slideshow
  animation,       // SIGSTKFLT: the GL pulse
  spinner,         // SIGUSR1 from the logo style
  video_paused,    // SIGUSR2, the clip played to its end (paused on its last frame)
  video_playing,   // SIGUSR2, the clip still playing
};

struct Row {
  const char* name;
  const char* theme;
  Drive drive;
  bool hidden_plane = false;  // the overlay's frames never reach the window
  int end_signal = SIGTERM;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fbdir = std::filesystem::temp_directory_path() / ("lumivane-fb-" + std::to_string(getpid()));
    std::filesystem::create_directories(fbdir);
    boot.x = harness::start_xvfb(width, height, 24, fbdir);
    boot.root = harness::make_sysroot();
    ASSERT_TRUE(boot.x && boot.root);
    ASSERT_TRUE(start_boot_peers(boot.peers, *boot.root, logo_rgb, 7));
    ASSERT_TRUE(install_gl_textures(*boot.root, square_rgb));
  }

  void TearDown() override {
    boot.x.reset();
    std::error_code ignored;
    std::filesystem::remove_all(fbdir, ignored);
  }

  // Boots `theme`, with the window focused as the window manager does.
  void launch(const std::string& theme, std::vector<std::string> env = {"LUMIVANE_RETAIN_SPLASH=1"}) {
    harness::write_theme_conf(*boot.root, theme);
    harness::LaunchOptions options;
    options.env = std::move(env);
    process = harness::launch(boot.x.get(), *boot.root, options, boot.peers.bus.get());
    ASSERT_TRUE(process);
    const auto found = harness::find_window(boot.x->display, "lumivane");
    ASSERT_TRUE(found) << process->log();
    window = *found;
    ASSERT_TRUE(harness::set_focus(boot.x->display, window)) << process->log();
  }

  // Boots the logo style, waits for the logo and ends the process.
  void boot_logo_and_end(std::vector<std::string> env = {"LUMIVANE_RETAIN_SPLASH=1"}) {
    launch("custom", std::move(env));
    ASSERT_TRUE(harness::wait_rgb(boot.x->display, width / 2, height / 2, logo_rgb, 24));
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait_exit(), 0) << process->log();
  }

  // Waits until the screen stays as it is (two whole-screen grabs a
  // tenth of a second apart agree), and gives it.
  Picture settled() {
    Picture last, now;
    harness::wait_until([&] {
      now = picture_of(harness::snapshot(boot.x->display));
      const bool same = !now.empty() && now == last;
      last = now;
      return same;
    }, harness::default_timeout, std::chrono::milliseconds(100));
    return now;
  }

  // Ends the process with `sig` while a Watch follows the framebuffer; the
  // first picture that differed from `expected`, if any.
  std::string end_watched(int sig, const Picture& expected, const Framebuffer* framebuffer) {
    std::optional<Watch> watch;
    if (framebuffer) watch.emplace(*framebuffer, expected);
    process->signal(sig);
    status = process->wait_exit();
    if (!watch) return {};
    const std::string differs = watch->stop();
    EXPECT_GT(watch->looks(), 1) << "the framebuffer was not watched";
    return differs;
  }

  std::filesystem::path fbdir;
  Boot boot;
  std::unique_ptr<harness::Process> process;
  Window window = None;
  std::optional<int> status;
};

class HandOverStyles : public HandOverTest, public ::testing::WithParamInterface<Row> {};

TEST_P(HandOverStyles, TheLastPictureStaysWithNoOtherBetween) {
  const Row& row = GetParam();
  Display* display = boot.x->display;
  // The GL styles' waits at GL's pace: above all the screen's settling,
  // whose grabs must be further apart than a frame takes.
  std::optional<harness::WaitPace> pace;
  if (row.drive == Drive::animation || row.drive == Drive::spinner) pace.emplace(harness::Pace::gl);
  const bool video = row.drive == Drive::video_paused || row.drive == Drive::video_playing;
  if (video) {
    ASSERT_TRUE(make_clip(boot.root->path(first_video),
                          {.video_rgb = video_rgb,
                           .video_frames = row.drive == Drive::video_playing ? outlasting_frames(900) : 10}));
  }
  if (std::string(row.theme) == "default") {
    // One picture smaller than the screen, two colours, black around it.
    ASSERT_TRUE(harness::write_jpeg(harness::themes_dir(*boot.root) + "/default/only.jpg", 400, 300,
                                    [](int x, int) { return x < 200 ? 0xff00ffu : 0xffff00u; }));
  }
  // What the screen showed before: the window has no background, so it
  // stays where the splash draws nothing (around the logo).
  XSetWindowBackground(display, DefaultRootWindow(display), root_rgb);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  std::vector<std::string> env{"LUMIVANE_RETAIN_SPLASH=1"};
  if (row.hidden_plane) env.push_back("LUMIVANE_OVERLAY_HIDDEN=1");
  launch(row.theme, env);

  switch (row.drive) {
    case Drive::nothing:
      // The logo, or the slideshow's picture (yellow in its right half).
      ASSERT_TRUE(harness::wait_until([&] {
        const uint32_t centre = harness::screen_rgb(display, width / 2, height / 2);
        return harness::colour_near(centre, logo_rgb, 24) || harness::colour_near(centre, 0xffff00, 24);
      })) << process->log();
      break;
    case Drive::animation:
      process->signal(SIGSTKFLT);
      // The pulse darkens the white background well below the still gray.
      ASSERT_TRUE(harness::wait_until([&] {
        const uint32_t corner = harness::screen_rgb(display, 20, 20);
        return corner != 0 && (corner & 0xff) < 0x70;
      })) << process->log();
      break;
    case Drive::spinner: {
      ASSERT_TRUE(harness::wait_rgb(display, width / 2, height / 2, logo_rgb, 24)) << process->log();
      process->signal(SIGUSR1);
      std::string why;
      ASSERT_TRUE(wait_spinner(display, square_rgb, &why)) << why << "\n" << process->log();
      break;
    }
    case Drive::video_paused:
    case Drive::video_playing:
      ASSERT_TRUE(harness::wait_rgb(display, width / 2, height / 2, logo_rgb, 24)) << process->log();
      process->signal(SIGUSR2);
      if (row.drive == Drive::video_paused) {
        ASSERT_TRUE(harness::wait_until([&] { return !boot.peers.init.calls().empty(); }))
            << process->log();
      }
      // The overlay shows the clip: in the window, or, on a hidden plane,
      // with the key in the window and the borders painted.
      ASSERT_TRUE(harness::wait_until([&] {
        return harness::colour_near(harness::screen_rgb(display, width / 2, height / 2),
                                    row.hidden_plane ? colour_key : video_rgb, 12) &&
               harness::screen_rgb(display, video_x / 2, height / 2) == 0;
      })) << process->log();
      break;
  }
  // The GL styles turn no further once the window has lost the focus.
  ASSERT_TRUE(harness::set_focus(display, None));
  const Picture before = settled();
  ASSERT_FALSE(before.empty());

  // What the user sees: on a hidden plane, the clip where the window holds the key.
  Picture expected = before;
  if (row.hidden_plane) {
    for (int y = 0; y < height; ++y) {
      for (int x = video_x; x < video_x + video_width; ++x) expected[size_t(y) * width + x] = video_rgb;
    }
  }
  // The framebuffer is watched where the screen shows what the user sees.
  const Framebuffer framebuffer((fbdir / "Xvfb_screen0").string());
  ASSERT_TRUE(framebuffer.ready());
  const std::string between = end_watched(row.end_signal, expected, row.hidden_plane ? nullptr : &framebuffer);
  ASSERT_EQ(status, 0) << process->log();
  EXPECT_EQ(between, "") << "another picture before the process had gone\n" << process->log();

  // The root's background shows the picture, named in both properties.
  const Picture after = picture_of(harness::snapshot(display));
  EXPECT_EQ(difference(after, expected), "") << process->log();
  const auto pixmap = handed_over(display);
  ASSERT_TRUE(pixmap) << "the root names no picture\n" << process->log();
  EXPECT_TRUE(alive(display, *pixmap));

  // The rest of the end as without the hand-over.
  EXPECT_EQ(process->stderr_text().find("not kept"), std::string::npos) << process->stderr_text();
  const auto syslog = process->syslog();
  ASSERT_FALSE(syslog.empty());
  EXPECT_EQ(syslog.back(), "closelog");
  if (row.drive == Drive::video_playing) {
    EXPECT_TRUE(boot.peers.init.calls().empty());
    EXPECT_EQ(process->syslog_count("syslog 7 Playing finished"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Styles, HandOverStyles,
    ::testing::Values(Row{"Logo", "custom", Drive::nothing},
                      Row{"Slideshow", "default", Drive::nothing, false, SIGINT},
                      Row{"GlAnimation", "opengl", Drive::animation},
                      Row{"Spinner", "custom", Drive::spinner},
                      Row{"VideoPaused", "custom", Drive::video_paused},
                      Row{"VideoPlaying", "custom", Drive::video_playing},
                      Row{"VideoPausedOnAHiddenPlane", "custom", Drive::video_paused, true},
                      Row{"VideoPlayingOnAHiddenPlane", "custom", Drive::video_playing, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST_F(HandOverTest, TheNextBootFreesTheEarlierPicture) {
  ASSERT_NO_FATAL_FAILURE(boot_logo_and_end());
  const auto first = handed_over(boot.x->display);
  ASSERT_TRUE(first);
  ASSERT_TRUE(alive(boot.x->display, *first));

  ASSERT_NO_FATAL_FAILURE(boot_logo_and_end());
  const auto second = handed_over(boot.x->display);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(alive(boot.x->display, *second));
  EXPECT_FALSE(alive(boot.x->display, *first)) << "the first boot's picture is still kept";
}

TEST_F(HandOverTest, ADesktopSettingItsOwnBackgroundFreesThePicture) {
  ASSERT_NO_FATAL_FAILURE(boot_logo_and_end());
  const auto picture = handed_over(boot.x->display);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(harness::colour_near(harness::screen_rgb(boot.x->display, width / 2, height / 2), logo_rgb, 8));

  desktop_sets_background(boot.x->name, 0x336699);
  EXPECT_FALSE(alive(boot.x->display, *picture));
  EXPECT_TRUE(harness::wait_rgb(boot.x->display, width / 2, height / 2, 0x336699, 0));
}

// The spinner without GL (no EGL vendor to be found): its frame cannot be
// read back, so nothing is handed over, the process ends as it would have,
// and says why.
TEST_F(HandOverTest, AHandOverThatFailsLeavesNothingAndSaysWhy) {
  launch("custom", {"LUMIVANE_RETAIN_SPLASH=1", "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json"});
  ASSERT_TRUE(harness::wait_rgb(boot.x->display, width / 2, height / 2, logo_rgb, 24));
  process->signal(SIGUSR1);
  process->signal(SIGTERM);
  ASSERT_EQ(process->wait_exit(), 0) << process->log();
  EXPECT_NE(process->stderr_text().find("lumivane: the last picture is not kept: no GL frame"),
            std::string::npos)
      << process->stderr_text();
  EXPECT_FALSE(root_pixmap(boot.x->display, "_XROOTPMAP_ID"));
  EXPECT_FALSE(root_pixmap(boot.x->display, "ESETROOT_PMAP_ID"));
  EXPECT_EQ(harness::screen_rgb(boot.x->display, width / 2, height / 2), 0x000000u);
}

// An X server that does not answer does not hold the end: the process ends
// with 0 a bounded time after SIGTERM, and says why nothing was kept.
TEST_F(HandOverTest, AServerThatDoesNotAnswerDoesNotHoldTheEnd) {
  launch("custom");
  ASSERT_TRUE(harness::wait_rgb(boot.x->display, width / 2, height / 2, logo_rgb, 24));
  ASSERT_EQ(kill(boot.x->pid, SIGSTOP), 0);
  process->signal(SIGTERM);
  const bool ended = harness::wait_until([&] { return !process->running(); }, std::chrono::seconds(10));
  kill(boot.x->pid, SIGCONT);
  ASSERT_TRUE(ended) << "still running 10 s after SIGTERM";
  EXPECT_EQ(process->status, 0) << process->log();
  EXPECT_NE(process->stderr_text().find("the X server did not take it within 2 s"), std::string::npos)
      << process->stderr_text();
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_FALSE(root_pixmap(boot.x->display, "_XROOTPMAP_ID"));
}

TEST_F(HandOverTest, WithoutTheVariableNothingStays) {
  ASSERT_NO_FATAL_FAILURE(boot_logo_and_end({}));
  EXPECT_FALSE(root_pixmap(boot.x->display, "_XROOTPMAP_ID"));
  EXPECT_FALSE(root_pixmap(boot.x->display, "ESETROOT_PMAP_ID"));
  // The server's own root background, where the logo was.
  EXPECT_EQ(harness::screen_rgb(boot.x->display, width / 2, height / 2), 0x000000u);
}

}  // namespace
