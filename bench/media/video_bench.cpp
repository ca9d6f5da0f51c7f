// Time from the video's start to its first frame on the screen, for the
// splash process and, side by side on the same Xvfb with the same file, for
// gst-launch-1.0 playbin from exec; and the splash process's peak resident
// memory while an 854x480 video plays.
//
// The splash is measured from the "Start playing video(s)" log line, written
// when the gate sees the grant; SIGUSR2 to that line is printed apart (it is
// the resource answer plus up to one 140 ms gate period).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

using namespace harness;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int width = 854, height = 480;
constexpr uint32_t frame_rgb = 0x00ff00;
constexpr int runs = 7;
constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > 16) return false;
  }
  return true;
}

// Polls the screen's centre without pause; the time when it shows `rgb`.
std::optional<clock_type::time_point> first_frame(Display* display,
                                                  std::chrono::seconds timeout = 20s) {
  const auto deadline = clock_type::now() + timeout;
  while (clock_type::now() < deadline) {
    if (near(screen_rgb(display, width / 2, height / 2), frame_rgb)) return clock_type::now();
  }
  return std::nullopt;
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

bool has_line(const Process& p, const std::string& entry) {
  for (const auto& line : p.syslog()) {
    if (line == entry) return true;
  }
  return false;
}

}  // namespace

int main() {
  auto x = start_xvfb(width, height, 24);
  auto root = make_sysroot();
  if (!x || !root) return 1;
  write_jpeg(themes_dir(*root) + "/custom/tarvo-logo.jpg", 300, 200, 0x3366CC);
  write_jpeg(themes_dir(*root) + "/custom/tarvo-logo-end.jpg", 300, 200, 0x336600);
  write_theme_conf(*root, "custom");
  // Three seconds of 854x480 video with sound.
  if (!make_clip(root->path(first_video),
                 {.video_rgb = frame_rgb, .video_frames = 90, .audio_buffers = 130,
                  .width = width, .height = height})) {
    std::fprintf(stderr, "cannot make the clip\n");
    return 1;
  }
  const std::string uri = "file://" + root->path(first_video);

  std::vector<double> splash_ms, signal_ms, launch_ms;
  long peak_kib = 0;
  for (int run = 0; run < runs; ++run) {
    // The splash process, ready and idle on its logo.
    {
      auto p = launch(x.get(), *root);
      if (!wait_rgb(x->display, width / 2, height / 2, 0x3366CC, 16)) return 1;
      const auto signalled = clock_type::now();
      p->signal(SIGUSR2);
      // Polled every millisecond: the log line marks the start to within that.
      const auto give_up = clock_type::now() + 20s;
      while (!has_line(*p, "syslog 7 Start playing video(s)")) {
        if (clock_type::now() > give_up) return 1;
        std::this_thread::sleep_for(1ms);
      }
      const auto started = clock_type::now();
      const auto shown = first_frame(x->display);
      if (!shown) return 1;
      splash_ms.push_back(std::chrono::duration<double, std::milli>(*shown - started).count());
      signal_ms.push_back(std::chrono::duration<double, std::milli>(started - signalled).count());
      wait_until([&] { return has_line(*p, "syslog 7 Playing finished"); }, 20s);
      peak_kib = std::max(peak_kib, status_kib(p->pid, "VmHWM:"));
      p->signal(SIGTERM);
      p->wait_exit();
    }
    wait_until([&] { return !near(screen_rgb(x->display, width / 2, height / 2), frame_rgb); });

    // gst-launch-1.0 playbin, from exec, with its own default sinks.
    {
      const auto start = clock_type::now();
      const pid_t pid = fork();
      if (pid == 0) {
        setenv("DISPLAY", x->name.c_str(), 1);
        execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "playbin", ("uri=" + uri).c_str(),
               nullptr);
        _exit(127);
      }
      const auto shown = first_frame(x->display);
      if (shown) {
        launch_ms.push_back(std::chrono::duration<double, std::milli>(*shown - start).count());
      }
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
      if (!shown) return 1;
    }
    wait_until([&] { return !near(screen_rgb(x->display, width / 2, height / 2), frame_rgb); });
  }

  const double splash = median(splash_ms), launch_time = median(launch_ms);
  std::printf("median of %d runs, %dx%d Theora/Vorbis on Xvfb:\n", runs, width, height);
  std::printf("  splash: gate open to first frame     %8.1f ms\n", splash);
  std::printf("  splash: SIGUSR2 to gate open         %8.1f ms\n", median(signal_ms));
  std::printf("  gst-launch-1.0 playbin: exec to frame %7.1f ms\n", launch_time);
  std::printf("  ratio splash / gst-launch            %8.2f (goal <= 1.2)\n",
              splash / launch_time);
  std::printf("  splash peak resident memory (VmHWM)   %7ld KiB\n", peak_kib);
  return 0;
}
