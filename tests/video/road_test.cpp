// The video road through the lumivane binary as init drives it: the logo,
// SIGUSR2, the start-up video and the playlist behind the colour key, the end
// line read from the FIFO by a fake init, a tap muting the fake audio server
// and the restore, SIGTERM in the middle of a video, and peers that restart
// while a video plays.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

namespace {

constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr const char* media_dir = "/usr/share/hestrin/media";
constexpr uint32_t logo_rgb = 0xffffff;
constexpr uint32_t colour_key = 0x140014;
constexpr int width = 320, height = 240;

// What the centre of the screen shows, sample by sample, on a connection of
// its own: the class of each sample (the nearest of a few known colours, or
// "other"), collapsed into runs.
class ScreenSampler {
 public:
  struct Colour {
    std::string name;
    uint32_t rgb;
  };
  struct Run {
    std::string name;
    long samples = 0;
    std::chrono::steady_clock::time_point first, last;
  };

  ScreenSampler(const std::string& display_name, int x, int y, std::vector<Colour> colours)
      : colours_(std::move(colours)) {
    display_ = harness::open_display(display_name);
    if (!display_) return;
    thread_ = std::thread([this, x, y] {
      while (!stop_) {
        record(classify(harness::screen_rgb(display_, x, y)));
        // Hundreds of samples a second still see every colour of the
        // sequence (none lasts less than a frame), and leave the CPU to the
        // process under test between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  ~ScreenSampler() {
    stop();
    harness::close_display(display_);
  }

  bool running() const { return display_ != nullptr; }

  std::vector<Run> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return runs_;
  }

  // The names of the runs, with "other" runs of at most `transition`
  // samples between two known colours left out and neighbours merged.
  static std::vector<std::string> sequence(const std::vector<Run>& runs, long transition) {
    std::vector<std::string> names;
    for (size_t i = 0; i < runs.size(); ++i) {
      const bool between = i > 0 && i + 1 < runs.size();
      if (runs[i].name == "other" && between && runs[i].samples <= transition) continue;
      if (names.empty() || names.back() != runs[i].name) names.push_back(runs[i].name);
    }
    return names;
  }

  static std::string describe(const std::vector<Run>& runs) {
    std::ostringstream out;
    const auto start = runs.empty() ? std::chrono::steady_clock::time_point{} : runs[0].first;
    for (const Run& run : runs) {
      const auto at = [&](auto t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
      };
      out << "  " << run.name << " x" << run.samples << " [" << at(run.first) << ".."
          << at(run.last) << " ms]\n";
    }
    return out.str();
  }

 private:
  std::string classify(uint32_t rgb) const {
    for (const Colour& colour : colours_) {
      if (harness::colour_near(rgb, colour.rgb, 12)) return colour.name;
    }
    return "other";
  }

  void record(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    if (runs_.empty() || runs_.back().name != name) runs_.push_back({name, 0, now, now});
    ++runs_.back().samples;
    runs_.back().last = now;
  }

  std::vector<Colour> colours_;
  Display* display_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Run> runs_;  // the sampling thread's until stop() has joined it
};

class VideoRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_boot(boot, {.width = width, .height = height, .logo_rgb = logo_rgb, .volume_step = 9}));
    harness::write_theme_conf(*boot.root, "custom");
  }

  void launch() {
    process = harness::launch(boot.x.get(), *boot.root, {}, boot.peers.bus.get());
    ASSERT_TRUE(process);
    ASSERT_TRUE(harness::wait_rgb(boot.x->display, width / 2, height / 2, logo_rgb, 24)) << process->log();
  }

  // A tap on the splash window, as the touch screen's driver reports it.
  void tap() {
    const auto window = harness::find_window(boot.x->display, "lumivane");
    ASSERT_TRUE(window);
    harness::tap(boot.x->display, *window, width / 2, height / 2);
  }

  // The tap has muted the volume while the video still plays: a mute that
  // came late (a lost race) shows here, not as a time-out further on.
  void expect_muted_during_the_video() {
    ASSERT_TRUE(harness::wait_until([&] { return boot.peers.volume.calls().size() >= 2; }))
        << process->log();
    EXPECT_EQ(boot.peers.volume.calls(), (std::vector<std::string>{"Get com.Tarvo.MainVolume1 CurrentStep",
                                                                  "Set com.Tarvo.MainVolume1 CurrentStep 0"}));
    ASSERT_TRUE(boot.peers.init.calls().empty()) << "the video ended before the tap was handled";
  }

  bool shows(uint32_t rgb) { return harness::wait_rgb(boot.x->display, width / 2, height / 2, rgb, 10); }

  Boot boot;
  std::unique_ptr<harness::Process> process;
};

TEST_F(VideoRoadTest, LogoVideoPlaylistEndLineAndVolume) {
  // Five seconds (longer where every wait is): the tap below must be handled
  // (a D-Bus round trip) well before the video and the entry end, however
  // busy the machine.
  ASSERT_TRUE(make_clip(boot.root->path(first_video),
                        {.video_rgb = 0x00ff00, .video_frames = outlasting_frames(150)}));
  ASSERT_TRUE(make_clip(boot.root->path(media_dir) + "/sea.ogv", {.video_rgb = std::nullopt}));
  boot.root->write("/etc/hestrin.d/sea.conf", "[hestrin]\nfilename=sea.ogv\nsound=s\n");
  launch();

  process->signal(SIGUSR2);
  ASSERT_TRUE(shows(0x00ff00)) << "first video: " << process->log();
  ASSERT_TRUE(process->wait_syslog("syslog 7 Start playing video(s)"));
  process->signal(SIGUSR2);  // a repeated request does not restart the video
  tap();
  expect_muted_during_the_video();

  // The audio-only entry leaves the colour key on the window.
  EXPECT_TRUE(shows(colour_key)) << "playlist entry";
  ASSERT_TRUE(harness::wait_until([&] { return boot.peers.init.calls() == std::vector<std::string>{"VIDEO_END"}; }));
  ASSERT_TRUE(process->wait_syslog("syslog 7 Playing finished"));
  EXPECT_EQ(boot.peers.volume.calls().back(), "Set com.Tarvo.MainVolume1 CurrentStep 9");
  EXPECT_EQ(process->syslog_count("syslog 7 Start playing video(s)"), 1);

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  // The teardown restores once more; init was told once.
  EXPECT_EQ(boot.peers.volume.calls().size(), 4u);
  EXPECT_EQ(boot.peers.volume.calls().back(), "Set com.Tarvo.MainVolume1 CurrentStep 9");
  EXPECT_EQ(boot.peers.init.calls(), std::vector<std::string>{"VIDEO_END"});
}

// As a colour-keyed overlay shows it: the logo stays until the window holds
// the key, no video pixel comes before that, and between two entries the
// last frame of the one is followed by the key, then by the next. The
// pictures of both clips begin 300 ms after their sound, so the key, shown
// from the paint to the first picture, lasts long enough to be sampled
// every time. The entry's file name needs escaping in its URI.
TEST_F(VideoRoadTest, ScreenShowsLogoKeyThenEachVideoInTurn) {
  constexpr uint32_t first_rgb = 0x00ff00, entry_rgb = 0x0000ff;
  const std::string entry_name = "boot clip #2 100% été.mp4";
  ASSERT_TRUE(make_clip(boot.root->path(first_video),
                        {.video_rgb = first_rgb, .video_frames = 30, .video_start_ms = 300}));
  ASSERT_TRUE(make_clip(boot.root->path(media_dir) + "/" + entry_name,
                        {.video_rgb = entry_rgb, .video_frames = 30, .video_start_ms = 300}));
  boot.root->write("/etc/hestrin.d/boot.conf", "[hestrin]\nfilename=" + entry_name + "\nsound=s\n");
  launch();

  ScreenSampler sampler(boot.x->name, width / 2, height / 2,
                        {{"logo", logo_rgb}, {"key", colour_key}, {"first video", first_rgb},
                         {"entry video", entry_rgb}});
  ASSERT_TRUE(sampler.running());
  process->signal(SIGUSR2);
  const bool ended = harness::wait_until(
      [&] { return boot.peers.init.calls() == std::vector<std::string>{"VIDEO_END"}; });
  // Paused on the last frame of the entry.
  const bool last_frame = shows(entry_rgb);
  const auto runs = sampler.stop();
  ASSERT_TRUE(ended) << process->log() << ScreenSampler::describe(runs);
  EXPECT_TRUE(last_frame);

  EXPECT_EQ(ScreenSampler::sequence(runs, 2),
            (std::vector<std::string>{"logo", "key", "first video", "key", "entry video"}))
      << ScreenSampler::describe(runs);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

TEST_F(VideoRoadTest, SigtermInTheMiddleOfTheVideo) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video),
                        {.video_rgb = 0x0000ff, .video_frames = outlasting_frames(600)}));
  launch();
  process->signal(SIGUSR2);
  ASSERT_TRUE(shows(0x0000ff));
  tap();
  expect_muted_during_the_video();

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(boot.peers.volume.calls().back(), "Set com.Tarvo.MainVolume1 CurrentStep 9");
  EXPECT_TRUE(boot.peers.init.calls().empty());
  EXPECT_EQ(process->syslog_count("syslog 7 Playing finished"), 0);
}

// The audio server restarts after a tap has muted it: the kept connection
// is gone, and the restores at the end of the video and at SIGTERM reach the
// new server with the step read before the restart.
TEST_F(VideoRoadTest, AudioServerRestartedBetweenTapAndEnd) {
  // Long enough (12 s, longer where every wait is) for the tap and the
  // restart (two processes stopped and started) to happen well before its
  // end on a busy machine.
  ASSERT_TRUE(make_clip(boot.root->path(first_video),
                        {.video_rgb = 0x00ff00, .video_frames = outlasting_frames(360)}));
  launch();
  process->signal(SIGUSR2);
  ASSERT_TRUE(shows(0x00ff00)) << process->log();
  tap();
  expect_muted_during_the_video();

  ASSERT_EQ(boot.peers.volume.stop(), 0);
  harness::Peer restarted;
  ASSERT_TRUE(harness::start_peer(restarted, harness::build_path("bin/fake-mainvolume"),
                                  {"--socket", boot.root->path("/var/run/pulse/dbus-socket"),
                                   "--step", "3"},
                                  boot.root->dir + "/volume-restarted.record"));
  ASSERT_TRUE(boot.peers.init.calls().empty()) << "the clip ended before the restart";

  ASSERT_TRUE(harness::wait_until([&] { return !boot.peers.init.calls().empty(); }, std::chrono::seconds(30)))
      << process->log();
  ASSERT_TRUE(process->wait_syslog("syslog 7 Playing finished"));
  EXPECT_EQ(boot.peers.init.calls(), std::vector<std::string>{"VIDEO_END"});
  EXPECT_EQ(boot.peers.volume.calls(), (std::vector<std::string>{"Get com.Tarvo.MainVolume1 CurrentStep",
                                                            "Set com.Tarvo.MainVolume1 CurrentStep 0"}));
  const std::string restore = "Set com.Tarvo.MainVolume1 CurrentStep 9";
  EXPECT_EQ(restarted.calls(), std::vector<std::string>{restore});

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(restarted.calls(), (std::vector<std::string>{restore, restore}));
}

// The system bus daemon restarts while the video plays: the splash is not
// taken down with the lost connection, and the video ends as before.
TEST_F(VideoRoadTest, SystemBusRestartedMidVideo) {
  // Ten seconds (longer where every wait is): the bus daemon is stopped and
  // another started well before its end.
  ASSERT_TRUE(make_clip(boot.root->path(first_video),
                        {.video_rgb = 0x0000ff, .video_frames = outlasting_frames(300)}));
  launch();
  process->signal(SIGUSR2);
  ASSERT_TRUE(shows(0x0000ff)) << process->log();

  boot.peers.bus.reset();
  boot.peers.bus = harness::start_bus(*boot.root);
  ASSERT_TRUE(boot.peers.bus);
  ASSERT_TRUE(boot.peers.init.calls().empty()) << "the clip ended before the restart";

  ASSERT_TRUE(harness::wait_until([&] { return !boot.peers.init.calls().empty(); }, std::chrono::seconds(30)))
      << process->log();
  EXPECT_EQ(boot.peers.init.calls(), std::vector<std::string>{"VIDEO_END"});
  ASSERT_TRUE(process->wait_syslog("syslog 7 Playing finished"));
  // Still up, paused on the clip's last frame.
  EXPECT_TRUE(process->running());
  EXPECT_TRUE(shows(0x0000ff));
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

TEST_F(VideoRoadTest, WithoutTheGrantTheLogoStaysAndTapsDoNothing) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video), {.video_rgb = 0x00ff00}));
  harness::LaunchOptions options;
  // The resource stand-in logs each answer at debug level, on standard output.
  options.env = {"LUMIVANE_RESOURCE_GRANT=2", "G_MESSAGES_DEBUG=all"};
  process = harness::launch(boot.x.get(), *boot.root, options, boot.peers.bus.get());
  ASSERT_TRUE(shows(logo_rgb));
  process->signal(SIGUSR2);
  const auto answered = [&] {
    const std::string out = process->stdout_text() + process->stderr_text();
    return out.find("resource set 'player' granted 0x2") != std::string::npos;
  };
  ASSERT_TRUE(harness::wait_until(answered)) << process->stdout_text() << process->stderr_text();
  tap();  // after the partial grant: the resources are still not granted
  // Several gate periods pass within the next second; a clip on the window or
  // a mute would show in that time.
  EXPECT_FALSE(harness::wait_until([&] { return !boot.peers.volume.calls().empty(); }, std::chrono::seconds(1)));
  EXPECT_EQ(harness::screen_rgb(boot.x->display, width / 2, height / 2), logo_rgb);
  EXPECT_EQ(process->syslog_count("syslog 7 Start playing video(s)"), 0);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

}  // namespace
