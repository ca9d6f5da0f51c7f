// Time from exec to the logo's centre pixel on an Xvfb screen, side by side
// with the time djpeg takes (also from exec) to decode the same picture.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"

using namespace harness;
using clock_type = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double djpeg_ms(const std::string& picture) {
  const auto start = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("djpeg", "djpeg", "-outfile", "/dev/null", picture.c_str(), nullptr);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main() {
  auto x = start_xvfb();
  auto root = make_sysroot();
  if (!x || !root) return 1;
  const std::string logo = themes_dir(*root) + "/custom/tarvo-logo.jpg";
  // A logo of the screen's size: a gradient, so the decoder has real work.
  write_jpeg(logo, 854, 480, [](int px, int py) {
    return static_cast<uint32_t>((px * 255 / 853) << 16 | (py * 255 / 479) << 8 | 0x80);
  });
  write_jpeg(themes_dir(*root) + "/custom/tarvo-logo-end.jpg", 16, 16, 0);
  write_theme_conf(*root, "custom");

  std::vector<double> splash, djpeg;
  for (int run = 0; run < 7; ++run) {
    // Paint the screen white first, so the logo's centre is a change to see.
    XSetWindowBackground(x->display, DefaultRootWindow(x->display), 0xFFFFFF);
    XClearWindow(x->display, DefaultRootWindow(x->display));
    XSync(x->display, False);
    const auto start = clock_type::now();
    auto p = launch(x.get(), *root);
    bool seen = false;
    while (!seen && clock_type::now() - start < 30s) {
      seen = screen_rgb(x->display, 427, 240) != 0xFFFFFF;
      if (!seen) std::this_thread::sleep_for(200us);
    }
    splash.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    p->signal(SIGTERM);
    p->wait_exit();
    djpeg.push_back(djpeg_ms(logo));
  }
  const double s = median(splash), d = median(djpeg);
  std::printf("exec to logo on screen: %.1f ms (median of %zu)\n", s, splash.size());
  std::printf("djpeg of the same 854x480 picture: %.1f ms\n", d);
  std::printf("ratio splash / djpeg: %.2f\n", s / d);
  return 0;
}
