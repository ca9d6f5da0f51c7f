// SIGUSR1 while the playlist changes entries: sent at each moment of an
// entry change (the previous video playing, the next entry being read and
// its state change under way, the next video playing), in the logo style and
// in the GL style, the spinner's switch still stops the video at once and the
// process still ends on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/video/clips.h"

using namespace harness;

namespace {

constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr uint32_t logo_rgb = 0xffffff;
constexpr int volume_step = 7;
// The first video and the playlist's entries alternate between two colours.
constexpr uint32_t colours[] = {0x00ff00, 0x0000ff};
// Many short entries: the changes come every few frames, and the end of the
// playlist lies well beyond the changes the signal is sent at.
constexpr int entries = 16;
constexpr int clip_frames = 8;

const std::string volume_restore = "Set com.Tarvo.MainVolume1 CurrentStep " + std::to_string(volume_step);

enum class Moment { previous_playing, reading_next_entry, next_playing };

struct Case {
  const char* theme;  // "custom" (logo and video) or "opengl" (GL animation and video)
  int change;         // 1: from the first video to the first entry
  Moment moment;
};

void PrintTo(const Case& c, std::ostream* out) {
  const char* names[] = {"previous video playing", "next entry being read", "next video playing"};
  *out << c.theme << ", change " << c.change << ", " << names[static_cast<int>(c.moment)];
}

class PlaylistSignal : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    x = start_xvfb(320, 240);
    ASSERT_TRUE(x);
    root = make_sysroot();
    ASSERT_TRUE(root);
    ASSERT_TRUE(start_boot_peers(peers, *root, logo_rgb, volume_step));
    ASSERT_TRUE(make_clip(root->path(first_video),
                          {.video_rgb = colours[0], .video_frames = clip_frames}));
    for (int colour = 0; colour < 2; ++colour) {
      ASSERT_TRUE(make_clip(root->path("/usr/share/hestrin/media/" + std::to_string(colour) + ".ogv"),
                            {.video_rgb = colours[colour], .video_frames = clip_frames}));
    }
    // Entry n (from 1) shows colours[n % 2], after the first video's colours[0].
    for (int n = 1; n <= entries; ++n) {
      root->write("/etc/hestrin.d/" + std::to_string(100 + n) + ".conf",
                  "[hestrin]\nfilename=" + std::to_string(n % 2) + ".ogv\n");
    }
    // The GL style's textures.
    const std::string opengl = themes_dir(*root) + "/opengl/";
    for (const auto& entry : std::filesystem::directory_iterator(build_path("demo-textures"))) {
      std::filesystem::copy_file(entry.path(), opengl + entry.path().filename().string());
    }
    write_theme_conf(*root, GetParam().theme);
  }

  std::string log() const {
    std::string text;
    for (const auto& line : process->syslog()) text += line + "\n";
    return text + process->stderr_text() + process->stdout_text();
  }

  // Entries the playlist reader has begun to read (its debug lines).
  size_t entries_read() const {
    const std::string text = process->stdout_text();
    size_t count = 0;
    for (size_t at = text.find("read_conf_file("); at != std::string::npos;
         at = text.find("read_conf_file(", at + 1)) {
      ++count;
    }
    return count;
  }

  void tap(Window window) {
    XEvent event{};
    event.xbutton.type = ButtonPress;
    event.xbutton.display = x->display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(x->display);
    event.xbutton.button = Button1;
    event.xbutton.x = event.xbutton.x_root = 160;
    event.xbutton.y = event.xbutton.y_root = 120;
    event.xbutton.same_screen = True;
    XSendEvent(x->display, window, False, ButtonPressMask, &event);
    XSync(x->display, False);
  }

  std::unique_ptr<XServer> x;
  std::unique_ptr<Sysroot> root;
  BootPeers peers;
  std::unique_ptr<Process> process;
};

// Each boot waits for its moment by what the screen and the log show, then
// sends SIGUSR1 straight away; the moment is met again on several boots, each
// landing at a slightly different point of the same change.
TEST_P(PlaylistSignal, SpinnerSwitchStopsTheVideoAtOnce) {
  const Case c = GetParam();
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    LaunchOptions options;
    options.env.push_back("G_MESSAGES_DEBUG=all");
    process = launch(x.get(), *root, options, peers.bus.get());
    ASSERT_TRUE(process);
    const auto window = find_window(x->display, "lumivane");
    ASSERT_TRUE(window) << log();
    const bool gl_style = std::string(c.theme) == "opengl";
    if (gl_style) {
      // Away from the window: the video then starts without waiting for the
      // logo animation, and the animation's timers end.
      ASSERT_TRUE(process->wait_syslog("openlog lumivane 1 24")) << log();
      set_focus(x->display, *window);
      set_focus(x->display, None);
    } else {
      ASSERT_TRUE(wait_rgb(x->display, 160, 120, logo_rgb, 24)) << log();
    }
    const size_t restores_before = std::ranges::count(peers.volume.calls(), volume_restore);

    process->signal(SIGUSR2);
    ASSERT_TRUE(wait_rgb(x->display, 160, 120, colours[0], 24)) << log();
    // Muted now: the stop's restore marks that SIGUSR1's action has run.
    tap(*window);
    ASSERT_TRUE(wait_until([&] { return !peers.volume.calls().empty() &&
                                        peers.volume.calls().back().ends_with(" 0"); }))
        << log();

    // Entry `change` is read when video change - 1 ends.
    const uint32_t previous = colours[(c.change - 1) % 2];
    const uint32_t next = colours[c.change % 2];
    switch (c.moment) {
      case Moment::previous_playing:
        ASSERT_TRUE(wait_until([&] { return entries_read() + 1 >= static_cast<size_t>(c.change); }))
            << log();
        ASSERT_TRUE(wait_rgb(x->display, 160, 120, previous, 24)) << log();
        break;
      case Moment::reading_next_entry:
        ASSERT_TRUE(wait_until([&] { return entries_read() >= static_cast<size_t>(c.change); }))
            << log();
        break;
      case Moment::next_playing:
        ASSERT_TRUE(wait_until([&] { return entries_read() >= static_cast<size_t>(c.change); }))
            << log();
        ASSERT_TRUE(wait_rgb(x->display, 160, 120, next, 24)) << log();
        break;
    }
    process->signal(SIGUSR1);
    EXPECT_TRUE(wait_until([&] {
      return static_cast<size_t>(std::ranges::count(peers.volume.calls(), volume_restore)) >
             restores_before;
    })) << "SIGUSR1's action did not run\n" << log();
    // In the GL style the switch says so once it is done.
    if (gl_style) {
      EXPECT_TRUE(process->wait_syslog("syslog 7 Changing style to spinner.")) << log();
    }
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait_exit(), 0) << log();
    // The server takes the window down once it has seen its client go; the
    // next boot must not find this one's.
    ASSERT_TRUE(wait_until([&] { return !find_window(x->display, "lumivane", 0ms); }));
  }
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const char* theme : {"custom", "opengl"}) {
    for (int change = 1; change <= 2; ++change) {
      for (Moment moment :
           {Moment::previous_playing, Moment::reading_next_entry, Moment::next_playing}) {
        all.push_back({theme, change, moment});
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Changes, PlaylistSignal, ::testing::ValuesIn(cases()));

}  // namespace
