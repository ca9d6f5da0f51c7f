// SIGUSR1 while the playlist changes entries: sent at each moment of an
// entry change (the previous video playing, the next entry being read and
// its state change under way, the next video playing), in the logo style and
// in the GL style, the spinner's switch stops the video at once, in that
// moment: the volume comes back well before the clip in play could have
// ended, with no entry read and no new picture shown meanwhile; the spinner
// shows, and the video never reaches an end (no "Playing finished", no end
// line for init). The process still ends on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

using namespace harness;

namespace {

constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr uint32_t logo_rgb = 0xffffff;
constexpr int volume_step = 7;
// The first video and the playlist's entries alternate between two colours.
constexpr uint32_t colours[] = {0x00ff00, 0x0000ff};
// Each clip's picture comes a second after its start (the sound starts at
// once) and lasts three more: long beside what a stop takes, so that each
// moment is met surely, and a stop that waits for the clip's end shows.
constexpr int clip_frames = 90;
constexpr std::chrono::milliseconds picture_delay = 1s;
// How soon after SIGUSR1 the volume must be back: the action runs at the
// loop's next wake-up, and the pipeline's end is quick.
constexpr std::chrono::milliseconds at_once = 1500ms;
// Two entries for the changes the signal is sent at, then a last one that
// outlasts every wait after the signal.
constexpr int entries = 3;
constexpr uint32_t square_rgb = 0xff8000;  // the spinner's turning square
const std::string media_dir = "/usr/share/hestrin/media/";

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
    ASSERT_TRUE(start_boot(boot, {.width = 320, .height = 240, .logo_rgb = logo_rgb,
                                  .volume_step = volume_step}));
    const Sysroot& root = *boot.root;
    auto clip = [](uint32_t rgb) {
      ClipSpec spec{.video_rgb = rgb, .video_frames = outlasting_frames(clip_frames)};
      spec.video_start_ms = int(scaled(picture_delay).count());
      return spec;
    };
    ASSERT_TRUE(make_clip(root.path(first_video), clip(colours[0])));
    for (int colour = 0; colour < 2; ++colour) {
      ASSERT_TRUE(make_clip(root.path(media_dir + std::to_string(colour) + ".ogv"), clip(colours[colour])));
    }
    // The last entry plays on beyond the waits after SIGUSR1 (the restore,
    // the spinner, the switch's log line, each up to the default time-out):
    // only the switch can stop the video, never its natural end. Its picture
    // comes only after all that, which costs nothing to encode.
    ASSERT_TRUE(make_clip(root.path(media_dir + "last.ogv"),
                          {.video_rgb = colours[entries % 2],
                           .video_start_ms = int(scaled(3 * default_timeout + 5s).count())}));
    // Entry n (from 1) shows colours[n % 2], after the first video's colours[0].
    for (int n = 1; n <= entries; ++n) {
      const std::string file = n == entries ? "last.ogv" : std::to_string(n % 2) + ".ogv";
      root.write("/etc/hestrin.d/" + std::to_string(100 + n) + ".conf", "[hestrin]\nfilename=" + file + "\n");
    }
    ASSERT_TRUE(install_gl_textures(root, square_rgb));
    write_theme_conf(root, GetParam().theme);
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

  Boot boot;
  std::unique_ptr<Process> process;
};

// Each boot waits for its moment by what the screen and the log show, then
// sends SIGUSR1 straight away; the moment is met again on several boots, each
// landing at a slightly different point of the same change.
TEST_P(PlaylistSignal, SpinnerSwitchStopsTheVideoAtOnce) {
  const Case c = GetParam();
  Display* display = boot.x->display;
  for (int boot_number = 0; boot_number < 2; ++boot_number) {
    SCOPED_TRACE("boot " + std::to_string(boot_number));
    LaunchOptions options;
    options.env.push_back("G_MESSAGES_DEBUG=all");
    process = launch(boot.x.get(), *boot.root, options, boot.peers.bus.get());
    ASSERT_TRUE(process);
    const auto window = find_window(display, "lumivane");
    ASSERT_TRUE(window) << process->log();
    const bool gl_style = std::string(c.theme) == "opengl";
    if (gl_style) {
      // Away from the window: the video then starts without waiting for the
      // logo animation, and the animation's timers end.
      ASSERT_TRUE(process->wait_syslog("openlog lumivane 1 24")) << process->log();
      ASSERT_TRUE(set_focus(display, *window)) << process->log();
      ASSERT_TRUE(set_focus(display, None)) << process->log();
    } else {
      ASSERT_TRUE(wait_rgb(display, 160, 120, logo_rgb, 24)) << process->log();
    }
    const size_t restores_before = std::ranges::count(boot.peers.volume.calls(), volume_restore);

    process->signal(SIGUSR2);
    ASSERT_TRUE(wait_rgb(display, 160, 120, colours[0], 24)) << process->log();
    // Muted now: the stop's restore marks that SIGUSR1's action has run.
    tap(display, *window, 160, 120);
    ASSERT_TRUE(wait_until([&] { return !boot.peers.volume.calls().empty() &&
                                        boot.peers.volume.calls().back().ends_with(" 0"); }))
        << process->log();

    // Entry `change` is read when video change - 1 ends.
    const size_t change = static_cast<size_t>(c.change);
    const uint32_t previous = colours[(c.change - 1) % 2];
    const uint32_t next = colours[c.change % 2];
    switch (c.moment) {
      case Moment::previous_playing:
        ASSERT_TRUE(wait_until([&] { return entries_read() + 1 >= change; })) << process->log();
        ASSERT_TRUE(wait_rgb(display, 160, 120, previous, 24)) << process->log();
        ASSERT_EQ(entries_read() + 1, change) << "the previous video has already ended\n" << process->log();
        break;
      case Moment::reading_next_entry:
        ASSERT_TRUE(wait_until([&] { return entries_read() >= change; })) << process->log();
        ASSERT_FALSE(colour_near(screen_rgb(display, 160, 120), next, 24))
            << "the next video already shows\n" << process->log();
        break;
      case Moment::next_playing:
        ASSERT_TRUE(wait_until([&] { return entries_read() >= change; })) << process->log();
        ASSERT_TRUE(wait_rgb(display, 160, 120, next, 24)) << process->log();
        break;
    }
    const size_t read_at_signal = entries_read();
    const auto signalled = std::chrono::steady_clock::now();
    process->signal(SIGUSR1);
    // The stop restores the volume. Until then no entry is read and, before
    // the next video plays, its picture does not come: the action ran in
    // the moment the signal was sent at.
    bool next_shown = false;
    EXPECT_TRUE(wait_until([&] {
      next_shown = next_shown || (c.moment != Moment::next_playing &&
                                  colour_near(screen_rgb(display, 160, 120), next, 24));
      return static_cast<size_t>(std::ranges::count(boot.peers.volume.calls(), volume_restore)) >
             restores_before;
    })) << "SIGUSR1's action did not restore the volume\n" << process->log();
    const auto restored_after = std::chrono::steady_clock::now() - signalled;
    EXPECT_LE(restored_after, scaled(at_once))
        << "the volume came back " << std::chrono::duration_cast<std::chrono::milliseconds>(restored_after).count()
        << " ms after SIGUSR1\n" << process->log();
    EXPECT_EQ(entries_read(), read_at_signal) << "an entry was read after SIGUSR1\n" << process->log();
    EXPECT_FALSE(next_shown) << "the next video showed after SIGUSR1\n" << process->log();

    // The window turns into the spinner; its GL timer runs while the window
    // has the focus.
    ASSERT_TRUE(set_focus(display, *window)) << process->log();
    std::string why;
    EXPECT_TRUE(wait_spinner(display, square_rgb, &why)) << "no spinner: " << why << "\n" << process->log();
    // In the GL style the switch says so once it is done.
    if (gl_style) {
      EXPECT_TRUE(process->wait_syslog("syslog 7 Changing style to spinner.")) << process->log();
    }
    // The video was stopped, not played to its end: no end line for init.
    EXPECT_EQ(process->syslog_count("syslog 7 Playing finished"), 0) << process->log();
    EXPECT_TRUE(boot.peers.init.calls().empty());
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait_exit(), 0) << process->log();
    EXPECT_EQ(process->syslog_count("syslog 7 Playing finished"), 0) << process->log();
    EXPECT_TRUE(boot.peers.init.calls().empty());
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
