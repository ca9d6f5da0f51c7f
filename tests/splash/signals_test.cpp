// Init's signals reach their actions whether or not the process could make
// its signal pipe or its start-up threads: without a pipe (no descriptor
// left) or threads (a thread limit at boot), the display-on request still
// reaches the mode-control daemon, the logo still shows, SIGUSR2 still
// starts the video and SIGTERM still stops it, restores the main volume and
// ends the process with status 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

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
    ASSERT_TRUE(start_boot(boot, {.width = 320, .height = 240, .logo_rgb = logo_rgb,
                                  .volume_step = volume_step}));
    ASSERT_TRUE(start_peer(vantor, build_path("bin/fake-vantor"), {"--bus", boot.peers.bus->address},
                           boot.root->dir + "/vantor.record"));
  }

  Boot boot;
  Peer vantor;
  std::unique_ptr<Process> process;
};

TEST_P(Signals, TermStopsTheVideoRestoresTheVolumeAndEndsWithStatusZero) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video), {.video_rgb = clip_rgb, .video_frames = 3000}));
  write_theme_conf(*boot.root, "custom");
  LaunchOptions options;
  if (GetParam().preload) {
    options.env.push_back("LD_PRELOAD=" + build_path("lib/lumivane_syslog_shim.so") + " " +
                          build_path(std::string("lib/") + GetParam().preload));
  }
  process = launch(boot.x.get(), *boot.root, options, boot.peers.bus.get());
  ASSERT_TRUE(process);
  const auto window = find_window(boot.x->display, "lumivane");
  ASSERT_TRUE(window) << process->log();
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24)) << process->log();
  // The request's answer comes before the logo.
  EXPECT_EQ(vantor.calls(), std::vector<std::string>{"req_display_state_on"}) << process->log();
  // The preload did refuse (or, without it, nothing was refused).
  for (const char* refusal : {"pipe refused", "thread refused"}) {
    const bool expected = GetParam().refusal && std::string_view(GetParam().refusal) == refusal;
    EXPECT_EQ(process->stderr_text().find(refusal) != std::string::npos, expected) << process->log();
  }

  process->signal(SIGUSR2);
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, clip_rgb, 24)) << process->log();
  tap(boot.x->display, *window, 160, 120);
  ASSERT_TRUE(wait_until([&] { return boot.peers.volume.calls().size() >= 2; })) << process->log();

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0) << process->log();
  EXPECT_EQ(boot.peers.volume.calls(), muted_then_restored);
  EXPECT_TRUE(boot.peers.init.calls().empty());
  EXPECT_EQ(process->syslog().back(), "closelog");
}

INSTANTIATE_TEST_SUITE_P(Refusals, Signals,
                         ::testing::Values(Case{"with the pipe", nullptr, nullptr},
                                           Case{"without the pipe", "pipe_refused.so", "pipe refused"},
                                           Case{"without threads", "threads_refused.so", "thread refused"}));

}  // namespace
