// Time from exec to the first picture on the screen: the splash beside the
// floor program (bench/core/floor.c: the least a program must do to show a
// JPEG picture) and feh --fullscreen, on the same 854x480 photo-like picture
// and the same Xvfb, in interleaved runs. The splash runs twice a round: with
// a private system bus and the mode-control peer answering (as at boot on the
// handset), and with no bus at all. Then the splash's time to its first GL
// frame in the "opengl" theme, the peak resident memory of the splash in the
// logo style beside feh's, and, under callgrind, the instructions each
// program executes up to the moment the picture goes to the X server, with
// the splash's split by shared object (where the remaining work lies).
//
//   startup_bench [RUNS] [--one-core]
//
// RUNS defaults to 15, after two warm-up rounds. --one-core pins the bench,
// its X server, bus and every program measured to the first processor, as on
// the handset's single core, where work beside the decoding no longer hides.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tools/pvrenc/pvrtc_encode.h"

using namespace harness;
using clock_type = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int width = 854, height = 480;
constexpr uint32_t sentinel = 0xff00ff;  // the root window before each run
constexpr uint32_t gl_gray = 0x808080;
constexpr const char* gray_texture = "/usr/share/Lumivane/themes/opengl/themes_opengl_tarvobg_gray.pvr";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > tolerance) return false;
  }
  return true;
}

struct Child {
  pid_t pid = -1;
  long peak_rss_kb = 0;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& assignment : extra_env) {
    const std::string name = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(assignment);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  std::fflush(stdout);  // or the child's freopen writes our pending lines again
  child.pid = fork();
  if (child.pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return child;
}

// SIGTERM (whose action the splash runs only once its start-up is over), and
// SIGKILL for a program that does not end on it within two seconds.
void stop(Child& child) {
  kill(child.pid, SIGTERM);
  int status = 0;
  rusage usage{};
  const auto deadline = clock_type::now() + std::chrono::seconds(2);
  while (wait4(child.pid, &status, WNOHANG, &usage) != child.pid) {
    if (clock_type::now() > deadline) {
      kill(child.pid, SIGKILL);
      wait4(child.pid, &status, 0, &usage);
      break;
    }
    usleep(1000);
  }
  child.peak_rss_kb = usage.ru_maxrss;
}

void paint_sentinel(Display* display) {
  XSetWindowBackground(display, DefaultRootWindow(display), sentinel);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
}

// Milliseconds from exec until the screen's centre leaves the sentinel (or
// shows `want`, when given); nullopt after 20 s.
std::optional<double> time_to_centre(Display* display, Child& child, const clock_type::time_point start,
                                     std::optional<uint32_t> want = std::nullopt) {
  while (clock_type::now() - start < std::chrono::seconds(20)) {
    const uint32_t rgb = screen_rgb(display, width / 2, height / 2);
    const bool shown = want ? near(rgb, *want, 16) : !near(rgb, sentinel, 8);
    if (shown) return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    // A short pause, so that the polling does not take the CPU from what it measures.
    usleep(200);
  }
  (void)child;
  return std::nullopt;
}

struct Program {
  const char* name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<uint32_t> want;
  std::vector<double> times;
  std::vector<double> peaks_kb;
};

void run(Display* display, Program& program, bool record) {
  paint_sentinel(display);
  const auto start = clock_type::now();
  Child child = spawn(program.argv, program.env);
  const std::optional<double> ms = time_to_centre(display, child, start, program.want);
  stop(child);
  if (!record) return;
  if (ms) program.times.push_back(*ms);
  program.peaks_kb.push_back(double(child.peak_rss_kb));
}

bool write_gray_texture(const Sysroot& root, const char* absolute) {
  constexpr uint32_t side = 64;
  std::vector<uint8_t> rgba(side * side * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0x80, rgba[i + 3] = 255;
  std::vector<uint8_t> data;
  if (!pvrtc_encode_4bpp(rgba, side, side, false, data)) return false;
  const std::vector<uint8_t> file = pvr_file_bytes(side, side, false, data);
  root.write(absolute, std::string(file.begin(), file.end()));
  return true;
}

// ---- Instructions up to the picture ------------------------------------------
// callgrind dumps its counts (every thread's together) when the first
// XPutImage returns: the floor's and the splash's picture requests both go
// through it, and the splash puts nothing before its first picture.

struct Instructions {
  uint64_t total = 0;
  std::vector<std::pair<std::string, uint64_t>> by_object;  // largest first
};

bool have_valgrind() { return std::system("command -v valgrind >/dev/null 2>&1") == 0; }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Self cost per shared object, from callgrind_annotate's function lines
// ("1,234 (5.6%)  file:function [/path/object]").
std::vector<std::pair<std::string, uint64_t>> cost_by_object(const std::string& dump) {
  std::map<std::string, uint64_t> sums;
  FILE* annotate = popen(("callgrind_annotate --inclusive=no --threshold=100 " + dump + " 2>/dev/null").c_str(), "r");
  if (!annotate) return {};
  char line[4096];
  while (std::fgets(line, sizeof line, annotate)) {
    const std::string text(line);
    // The object is the last bracket holding a path ("[abi:cxx11]" is part of a name).
    const size_t open = text.rfind(" [/"), close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string digits;
    size_t i = text.find_first_not_of(' ');
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ','); ++i) {
      if (text[i] != ',') digits += text[i];
    }
    if (digits.empty()) continue;
    std::string object = text.substr(open + 2, close - open - 2);
    object = object.substr(object.rfind('/') + 1);
    sums[object] += std::stoull(digits);
  }
  pclose(annotate);
  std::vector<std::pair<std::string, uint64_t>> sorted(sums.begin(), sums.end());
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return sorted;
}

std::optional<Instructions> instructions_to_picture(const Program& program, const std::string& dir,
                                                    const std::string& tag) {
  const std::string out = dir + "/" + tag + ".callgrind";
  std::vector<std::string> argv = {"valgrind", "--tool=callgrind", "--dump-after=XPutImage",
                                   "--callgrind-out-file=" + out};
  argv.insert(argv.end(), program.argv.begin(), program.argv.end());
  Child child = spawn(argv, program.env);
  // The first dump holds everything up to the picture; it is whole once its
  // totals line is written.
  const std::string dump = out + ".1";
  const auto deadline = clock_type::now() + std::chrono::seconds(120);
  std::optional<Instructions> result;
  while (clock_type::now() < deadline) {
    const std::string text = read_text(dump);
    const size_t totals = text.find("\ntotals: ");
    if (totals != std::string::npos && text.find('\n', totals + 1) != std::string::npos) {
      result = Instructions{std::stoull(text.substr(totals + 9)), cost_by_object(dump)};
      break;
    }
    usleep(20000);
  }
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  bool one_core = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--one-core") {
      one_core = true;
    } else {
      runs = std::max(3, std::atoi(argv[i]));
    }
  }
  if (one_core) {
    // Inherited by everything started from here on.
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(0, &first);
    if (sched_setaffinity(0, sizeof first, &first) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
  }
  auto x = start_xvfb(width, height, 24);
  auto logo_root = make_sysroot();
  auto gl_root = make_sysroot();
  if (!x || !logo_root || !gl_root) return 1;

  // The "custom" theme with two photo-like pictures of the screen's size.
  const std::string logo = themes_dir(*logo_root) + "/custom/tarvo-logo.jpg";
  if (!write_photo_jpeg(logo, width, height, 1) ||
      !write_photo_jpeg(themes_dir(*logo_root) + "/custom/tarvo-logo-end.jpg", width, height, 2)) {
    return 1;
  }
  write_theme_conf(*logo_root, "custom");

  // The "opengl" theme: its gray background (and the logos it needs to start).
  write_theme_conf(*gl_root, "opengl");
  gl_root->make_dir("/usr/share/Lumivane/themes/opengl");
  if (!write_jpeg(themes_dir(*gl_root) + "/custom/tarvo-logo.jpg", 64, 64, 0xffffff) ||
      !write_gray_texture(*gl_root, gray_texture)) {
    return 1;
  }

  // The system bus of a boot: a private dbus-daemon with the mode-control
  // peer owning its name, so that the display-on request is answered.
  auto bus = start_bus(*logo_root);
  Peer vantor;
  if (!bus || !start_peer(vantor, build_path("bin/fake-vantor"), {"--bus", bus->address},
                          logo_root->path("/vantor.record"))) {
    std::fprintf(stderr, "cannot start the private system bus and its mode-control peer\n");
    return 1;
  }

  const std::vector<std::string> splash_env_common = {
      "DISPLAY=" + x->name,
      "GST_PLUGIN_PATH=" + build_path("gst-plugins"),
      "GST_REGISTRY=" + build_path("gst-registry.bin"),
  };
  auto splash_env = [&](const Sysroot& root, const std::string& bus_address) {
    std::vector<std::string> env = splash_env_common;
    env.push_back("LUMIVANE_SYSROOT=" + root.dir);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address);
    return env;
  };
  const std::string no_bus = "unix:path=" + logo_root->dir + "/no-system-bus";
  const bool have_feh = std::system("command -v feh >/dev/null 2>&1") == 0;

  Program floor{"floor", {build_path("bin/startup_floor"), logo}, {"DISPLAY=" + x->name}, {}, {}, {}};
  Program splash_bus{"splash, system bus up", {build_path("bin/lumivane")},
                     splash_env(*logo_root, bus->address), {}, {}, {}};
  Program splash{"splash, no bus", {build_path("bin/lumivane")}, splash_env(*logo_root, no_bus), {}, {}, {}};
  Program feh{"feh", {"feh", "--fullscreen", logo}, {"DISPLAY=" + x->name}, {}, {}, {}};
  Program gl{"splash, first GL frame", {build_path("bin/lumivane")}, splash_env(*gl_root, no_bus),
             gl_gray, {}, {}};

  for (int round = 0; round < runs + 2; ++round) {
    const bool record = round >= 2;  // the first rounds fill caches and the GStreamer registry
    run(x->display, floor, record);
    run(x->display, splash_bus, record);
    run(x->display, splash, record);
    if (have_feh) run(x->display, feh, record);
    run(x->display, gl, record);
  }

  const double floor_ms = median(floor.times);
  std::printf("exec to the picture's centre on an 854x480x24 Xvfb, photo-like 854x480 JPEG,\n"
              "medians of %d interleaved runs%s:\n", runs, one_core ? ", everything on one core" : "");
  for (const Program* p : {&floor, &splash_bus, &splash, &feh}) {
    if (p->times.empty()) {
      std::printf("  %-22s not measured%s\n", p->name, p == &feh ? " (feh is not installed)" : "");
      continue;
    }
    std::printf("  %-22s %7.1f ms   ratio to the floor %.2f   (%zu runs)\n", p->name, median(p->times),
                median(p->times) / floor_ms, p->times.size());
  }
  std::printf("exec to the first GL frame (gray background, \"opengl\" theme): %.1f ms (%zu runs)\n",
              median(gl.times), gl.times.size());
  const double splash_peak = median(splash.peaks_kb) / 1024;
  std::printf("peak resident memory, logo style: splash %.1f MiB", splash_peak);
  if (!feh.peaks_kb.empty()) {
    const double feh_peak = median(feh.peaks_kb) / 1024;
    std::printf(", feh %.1f MiB, ratio %.2f", feh_peak, splash_peak / feh_peak);
  }
  std::printf(" (floor %.1f MiB)\n", median(floor.peaks_kb) / 1024);

  if (!have_valgrind()) {
    std::printf("instructions up to the picture: not measured (valgrind is not installed)\n");
    return 0;
  }
  std::printf("instructions up to the picture's XPutImage (callgrind, every thread):\n");
  const auto floor_ir = instructions_to_picture(floor, logo_root->dir, "floor");
  for (auto [program, tag] : {std::pair{&floor, "floor"}, std::pair{&splash_bus, "splash-bus"},
                              std::pair{&splash, "splash"}}) {
    const auto ir = program == &floor ? floor_ir : instructions_to_picture(*program, logo_root->dir, tag);
    if (!ir) {
      std::printf("  %-22s not measured\n", program->name);
      continue;
    }
    std::printf("  %-22s %6.2f M", program->name, double(ir->total) / 1e6);
    if (floor_ir) std::printf("   ratio to the floor %.3f", double(ir->total) / double(floor_ir->total));
    std::printf("\n");
    for (size_t i = 0; i < ir->by_object.size() && i < 8; ++i) {
      std::printf("      %-34s %6.2f M\n", ir->by_object[i].first.c_str(), double(ir->by_object[i].second) / 1e6);
    }
  }
  return 0;
}
