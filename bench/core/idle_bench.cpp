// Wake-ups of the idle process: in the logo style, after start-up, the
// process should sleep in poll until something happens. Counts its voluntary
// context switches over ten idle seconds.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/harness/harness.h"

using namespace harness;

namespace {

long voluntary_switches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

}  // namespace

int main() {
  auto x = start_xvfb();
  auto root = make_sysroot();
  if (!x || !root) return 1;
  write_jpeg(themes_dir(*root) + "/custom/tarvo-logo.jpg", 300, 200, 0x3366CC);
  write_jpeg(themes_dir(*root) + "/custom/tarvo-logo-end.jpg", 300, 200, 0x336600);
  write_theme_conf(*root, "custom");
  auto p = launch(x.get(), *root);
  if (!wait_rgb(x->display, 427, 240, 0x3366CC, 16)) return 1;
  std::this_thread::sleep_for(1s);  // let start-up settle before counting
  const long before = voluntary_switches(p->pid);
  std::this_thread::sleep_for(10s);
  const long after = voluntary_switches(p->pid);
  std::printf("voluntary context switches over 10 idle seconds (logo style): %ld (goal <= 2)\n",
              after - before);
  p->signal(SIGTERM);
  p->wait_exit();
  return 0;
}
