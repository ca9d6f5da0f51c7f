// Init's signals reach their actions whether or not the process could make
// its signal pipe or its start-up threads: without a pipe (no descriptor
// left) or threads (a thread limit at boot), the logo still shows, SIGUSR2
// still starts the video and SIGTERM still stops it, restores the main
// volume and ends the process with status 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/video/clips.h"

using namespace harness;

namespace {

constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr uint32_t logo_rgb = 0xffffff;
constexpr uint32_t clip_rgb = 0x00ff00;
constexpr int volume_step = 7;

const std::vector<std::string> muted_then_restored = {
    "Get com.Tarvo.MainVolume1 CurrentStep", "Set com.Tarvo.MainVolume1 CurrentStep 0",
    "Set com.Tarvo.MainVolume1 CurrentStep " + std::to_string(volume_step)};

struct Case {
  const char* name;
  const char* preload;  // in the build's lib/, or nullptr
  const char* refusal;  // what the preload says when it refuses
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Signals : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    x = start_xvfb(320, 240);
    ASSERT_TRUE(x);
    root = make_sysroot();
    ASSERT_TRUE(root);
    ASSERT_TRUE(start_boot_peers(peers, *root, logo_rgb, volume_step));
  }

  std::string log() const {
    std::string text;
    for (const auto& line : process->syslog()) text += line + "\n";
    return text + process->stderr_text();
  }

  // A tap on the window as the touch screen's driver reports it.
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

TEST_P(Signals, TermStopsTheVideoRestoresTheVolumeAndEndsWithStatusZero) {
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = clip_rgb, .video_frames = 3000}));
  write_theme_conf(*root, "custom");
  LaunchOptions options;
  if (GetParam().preload) {
    options.env.push_back("LD_PRELOAD=" + build_path("lib/lumivane_syslog_shim.so") + " " +
                          build_path(std::string("lib/") + GetParam().preload));
  }
  process = launch(x.get(), *root, options, peers.bus.get());
  ASSERT_TRUE(process);
  const auto window = find_window(x->display, "lumivane");
  ASSERT_TRUE(window) << log();
  ASSERT_TRUE(wait_rgb(x->display, 160, 120, logo_rgb, 24)) << log();
  // The preload did refuse (or, without it, nothing was refused).
  for (const char* refusal : {"pipe refused", "thread refused"}) {
    const bool expected = GetParam().refusal && std::string_view(GetParam().refusal) == refusal;
    EXPECT_EQ(process->stderr_text().find(refusal) != std::string::npos, expected) << log();
  }

  process->signal(SIGUSR2);
  ASSERT_TRUE(wait_rgb(x->display, 160, 120, clip_rgb, 24)) << log();
  tap(*window);
  ASSERT_TRUE(wait_until([&] { return peers.volume.calls().size() >= 2; })) << log();

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0) << log();
  EXPECT_EQ(peers.volume.calls(), muted_then_restored);
  EXPECT_TRUE(peers.init.calls().empty());
  EXPECT_EQ(process->syslog().back(), "closelog");
}

INSTANTIATE_TEST_SUITE_P(Refusals, Signals,
                         ::testing::Values(Case{"with the pipe", nullptr, nullptr},
                                           Case{"without the pipe", "pipe_refused.so", "pipe refused"},
                                           Case{"without threads", "threads_refused.so", "thread refused"}));

}  // namespace
