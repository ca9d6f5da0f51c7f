// Soak: boot after boot of the splash screen on one Xvfb, with the platform's
// fakes (system bus, mode control, audio server, init), in each of the four
// styles. Every boot is a long run of mixed signals, focus changes and taps,
// first in the style itself and then in the spinner that SIGUSR1 brings, and
// ends with SIGTERM. Samples the process's resident memory, its open
// descriptors and the X resources its connections hold (X-Resource
// extension), and prints per style and phase the growth per hour
// extrapolated from the samples after warm-up, and the same for the X server
// and the fakes across the boots. The goal is zero growth after warm-up.
// It also prints how long the SIGUSR1 that ends each style's phase waited:
// a main loop kept ever busier shows there first.
//
//   lumivane_soak [--minutes M] [--boot-seconds S] [--seed N] [--trace FILE]
//                 [--styles custom,dravel,default,opengl]
//
// M (default 8) is the whole run, shared by the four styles; S (default 60)
// the length of one boot. FILE gets every sample, one line each: boot,
// style, phase, seconds into the phase, RSS kB, descriptors, X resources,
// X pixmap kB. --styles soaks only the themes named (all four by default).

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int width = 854, height = 480;
constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";

// ---- Measuring ------------------------------------------------------------------

struct Usage {
  long rss_kb = -1;
  long fds = -1;
  long x_resources = -1;  // every resource of the process's X clients
  long x_pixmap_kb = -1;  // bytes of their pixmaps, in kB
};

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// A client can go between the query of the ids and that of its resources
// (the video sink's connection closes when SIGUSR1 stops the video); the
// server then answers BadValue, and that sample goes without X figures.
bool x_query_failed = false;

int x_error(Display* display, XErrorEvent* error) {
  x_query_failed = true;
  char text[256];
  XGetErrorText(display, error->error_code, text, sizeof text);
  if (error->error_code != BadValue) {
    std::fprintf(stderr, "soak: X error %s (request %d.%d)\n", text, error->request_code,
                 error->minor_code);
  }
  return 0;
}

// What the X server holds for the clients that `pid` opened (the splash
// window's connection and any other of its connections).
// (The 1.2 query of client ids returns Success, 0; the 1.0 queries return
// non-zero on success, as Xlib's Status does.)
void x_usage(Display* display, pid_t pid, Usage& usage) {
  XResClientIdSpec all{0, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  x_query_failed = false;
  if (XResQueryClientIds(display, 1, &all, &count, &ids) != Success) return;
  usage.x_resources = 0;
  usage.x_pixmap_kb = 0;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientPid(&ids[i]) != pid) continue;
    const XID client = ids[i].spec.client;
    int types = 0;
    XResType* counts = nullptr;
    if (XResQueryClientResources(display, client, &types, &counts)) {
      for (int t = 0; t < types; ++t) usage.x_resources += counts[t].count;
      XFree(counts);
    }
    unsigned long bytes = 0;
    if (XResQueryClientPixmapBytes(display, client, &bytes)) {
      usage.x_pixmap_kb += long(bytes / 1024);
    }
  }
  XResClientIdsDestroy(count, ids);
  if (x_query_failed) {
    usage.x_resources = -1;
    usage.x_pixmap_kb = -1;
  }
}

Usage usage_of(Display* display, pid_t pid) {
  Usage usage;
  usage.rss_kb = resident_kb(pid);
  usage.fds = open_descriptors(pid);
  if (display) x_usage(display, pid, usage);
  return usage;
}

// Least-squares slope of y over x and its standard error.
struct Slope {
  double per_second = 0;
  double error = 0;
  bool valid = false;
};

Slope fit(const std::vector<std::pair<double, double>>& points) {
  Slope slope;
  const double n = double(points.size());
  if (points.size() < 3) return slope;
  double mx = 0, my = 0;
  for (const auto& [x, y] : points) {
    mx += x / n;
    my += y / n;
  }
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  if (sxx <= 0) return slope;
  slope.per_second = sxy / sxx;
  double residuals = 0;
  for (const auto& [x, y] : points) {
    const double r = y - (my + slope.per_second * (x - mx));
    residuals += r * r;
  }
  slope.error = std::sqrt(residuals / (n - 2) / sxx);
  slope.valid = true;
  return slope;
}

// Resident memory moves by whole decoded textures as memory is freed and
// taken again; the lowest value of each few seconds follows the floor, which
// is what a leak raises.
std::vector<std::pair<double, double>> window_minima(
    const std::vector<std::pair<double, double>>& points, double window) {
  std::vector<std::pair<double, double>> minima;
  if (points.empty()) return minima;
  double start = points.front().first;
  double low = points.front().second;
  double t_sum = 0;
  int n = 0;
  for (const auto& [t, v] : points) {
    if (t >= start + window) {
      minima.emplace_back(t_sum / n, low);
      start = t;
      low = v;
      t_sum = 0;
      n = 0;
    }
    low = std::min(low, v);
    t_sum += t;
    ++n;
  }
  if (n > 0 && points.back().first - start >= window / 2) minima.emplace_back(t_sum / n, low);
  return minima;
}

// Growth per hour of one quantity, gathered over several runs (boots) and
// combined weighted by each run's measured time.
struct Growth {
  double weighted_rate = 0, weighted_variance = 0, weight = 0;
  void add(const Slope& slope, double seconds) {
    if (!slope.valid) return;
    weighted_rate += slope.per_second * 3600 * seconds;
    weighted_variance += std::pow(slope.error * 3600 * seconds, 2);
    weight += seconds;
  }
  std::string text(double scale = 1, int decimals = 0) const {
    if (weight <= 0) return "n/a";
    char out[64];
    // + 0.0 turns a negative zero into a plain one.
    std::snprintf(out, sizeof out, "%+.*f ± %.*f", decimals, weighted_rate / weight * scale + 0.0,
                  decimals, std::sqrt(weighted_variance) / weight * scale);
    return out;
  }
};

// ---- Driving a boot ---------------------------------------------------------------

struct Style {
  const char* theme;
};

const Style styles[] = {{"custom"}, {"dravel"}, {"default"}, {"opengl"}};

struct Phase {
  // (seconds since the phase began, value) after warm-up
  std::vector<std::pair<double, double>> rss, fds, x_resources, x_pixmap;
  double measured_seconds = 0;
  long rss_after_warm_up = -1;
};

struct StyleResult {
  int boots = 0;
  int failed_boots = 0;
  Growth rss[2], fds[2], x_resources[2], x_pixmap[2];
  long rss_after_warm_up[2] = {-1, -1};
  long actions = 0;
  double slowest_switch = 0;  // seconds from SIGUSR1 to the spinner
};

struct World {
  std::unique_ptr<harness::XServer> server;
  std::unique_ptr<harness::Sysroot> root;
  BootPeers peers;
  harness::Peer vantor;
  Display* xres = nullptr;  // a connection of our own for the X-Resource queries
};

bool prepare(World& world) {
  world.server = harness::start_xvfb(width, height, 24);
  world.root = harness::make_sysroot();
  if (!world.server || !world.root) return false;
  const harness::Sysroot& root = *world.root;
  if (!start_boot_peers(world.peers, root, 0x3fa9f5, 7)) return false;
  if (!harness::start_peer(world.vantor, harness::build_path("bin/fake-vantor"),
                           {"--bus", world.peers.bus->address}, root.dir + "/vantor.record")) {
    return false;
  }
  const std::string themes = harness::themes_dir(root);
  for (int i = 0; i < 6; ++i) {
    harness::write_jpeg(themes + "/dravel/" + std::to_string(i) + ".jpg", 360, 240,
                        [i](int x, int y) { return uint32_t((i * 40) << 16 | (x % 256) << 8 | (y % 256)); });
  }
  harness::write_jpeg(themes + "/default/a.jpg", 500, 300, 0xff6000);
  harness::write_jpeg(themes + "/default/b.jpg", 400, 260, 0x208040);
  harness::write_jpeg(themes + "/default/c.jpg", 300, 200, 0x802080);
  const std::string opengl = themes + "/opengl";
  std::filesystem::create_directories(opengl);
  for (const auto& entry : std::filesystem::directory_iterator(harness::build_path("demo-textures"))) {
    std::filesystem::copy_file(entry.path(), opengl + "/" + entry.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  if (!make_clip(root.path(first_video), {.video_rgb = 0x20c020, .video_frames = 60, .audio_buffers = 80}) ||
      !make_clip(root.path("/usr/share/hestrin/media/welcome.ogv"),
                 {.video_rgb = 0x2020c0, .video_frames = 30, .audio_buffers = 40})) {
    return false;
  }
  root.write("/etc/hestrin.d/welcome.conf", "[hestrin]\nfilename=welcome.ogv\nsound=s\nduration=1\n");
  world.xres = XOpenDisplay(world.server->name.c_str());
  XSetErrorHandler(x_error);
  int event_base = 0, error_base = 0;
  return world.xres && XResQueryExtension(world.xres, &event_base, &error_base);
}

void tap(Display* display, Window window) {
  XEvent event{};
  event.xbutton.type = ButtonPress;
  event.xbutton.display = display;
  event.xbutton.window = window;
  event.xbutton.root = DefaultRootWindow(display);
  event.xbutton.button = Button1;
  event.xbutton.x = event.xbutton.x_root = width / 2;
  event.xbutton.y = event.xbutton.y_root = height / 2;
  event.xbutton.same_screen = True;
  XSendEvent(display, window, False, ButtonPressMask, &event);
  XFlush(display);
}

enum Action { TAP, FOCUS, STKFLT, USR1, USR2 };

// What a process that stopped answering was doing: the last lines it logged
// and, when gdb is there, every thread's stack, in a file beside the trace.
std::string hang_report(const harness::Process& process) {
  std::string report = "last log lines:";
  const auto lines = process.syslog();
  for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    report += "\n    " + lines[i];
  }
  const std::string stacks = "/tmp/lumivane-soak-" + std::to_string(process.pid) + ".stacks";
  const std::string command = "gdb -p " + std::to_string(process.pid) +
                              " -batch -ex 'thread apply all bt' >" + stacks + " 2>&1";
  if (std::system("command -v gdb >/dev/null") == 0 && std::system(command.c_str()) == 0) {
    report += "\n  thread stacks: " + stacks;
  }
  return report;
}

// --trace: every sample, with the number of the boot it belongs to.
FILE* trace = nullptr;
int trace_boot = 0;

// One boot: the style's own phase, SIGUSR1, the spinner's phase, SIGTERM.
// Samples after warm-up go into `phases[0]` (own) and `phases[1]` (spinner);
// `switch_seconds` is how long that SIGUSR1 waited for its action, which
// grows when the main loop is kept busy (animation timers piling up).
bool boot(World& world, const Style& style, double seconds, std::mt19937& rng, Phase phases[2],
          long& actions, double& switch_seconds, std::string& failure) {
  ++trace_boot;
  Display* display = world.server->display;
  // The server takes the last boot's window down once it has seen its
  // client go; the next client may well get the same window id.
  harness::wait_until([&] { return !harness::find_window(display, "lumivane", 0ms); }, 10s);
  harness::write_theme_conf(*world.root, style.theme);
  auto process = harness::launch(world.server.get(), *world.root, {}, world.peers.bus.get());
  const std::optional<Window> window = harness::find_window(display, "lumivane");
  if (!window) {
    failure = "no window: " + process->stderr_text();
    return false;
  }
  harness::set_focus(display, *window);

  const double phase_seconds[2] = {seconds * 0.4, seconds * 0.6};
  // The own phase holds the start-up video (when the style has one), or a
  // frame sequence's six pictures. In the spinner's, GL's driver keeps
  // compiling shader variants for a while, as each new state comes up.
  const double warm_up[2] = {std::min(12.0, phase_seconds[0] * 0.5),
                             std::min(10.0, phase_seconds[1] * 0.3)};
  std::uniform_int_distribution<int> pause_ms(30, 150), away_ms(150, 400), pick(0, 99);

  for (int p = 0; p < 2; ++p) {
    if (p == 0) {
      process->signal(SIGUSR2);
    } else {
      // The spinner's phase starts once the switch has been acted on: in the
      // GL style it logs a line; from another style GL comes up on the
      // window, which the X server shows as new resources of the process.
      const auto asked = clock_type::now();
      const auto logged = process->syslog().size();
      const long resources = usage_of(world.xres, process->pid).x_resources;
      process->signal(SIGUSR1);
      const bool switched = harness::wait_until([&] {
        if (std::string(style.theme) == "opengl") return process->syslog().size() > logged;
        const long now = usage_of(world.xres, process->pid).x_resources;
        return now >= 0 && now != resources;
      }, 60s);
      if (!switched) {
        failure = "SIGUSR1 not acted on within a minute; " + hang_report(*process);
        return false;
      }
      switch_seconds = std::chrono::duration<double>(clock_type::now() - asked).count();
    }
    const auto begin = clock_type::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clock_type::now() - begin).count(); };
    ++actions;
    double next_sample = 0;
    while (elapsed() < phase_seconds[p]) {
      if (!process->running()) {
        failure = "ended early with status " + std::to_string(process->status.value_or(-1)) +
                  ": " + process->stderr_text();
        return false;
      }
      const int r = pick(rng);
      // Own phase: taps and SIGSTKFLT most, a focus change or a repeated
      // SIGUSR2 now and then. Spinner: SIGUSR1 and SIGSTKFLT most.
      Action action;
      if (p == 0) {
        action = r < 40 ? TAP : r < 75 ? STKFLT : r < 92 ? FOCUS : USR2;
      } else {
        action = r < 35 ? USR1 : r < 70 ? STKFLT : r < 88 ? TAP : r < 96 ? FOCUS : USR2;
      }
      switch (action) {
        case TAP: tap(display, *window); break;
        case FOCUS:
          // Away for longer than a timer period, as when a dialog takes it.
          harness::set_focus(display, None);
          std::this_thread::sleep_for(std::chrono::milliseconds(away_ms(rng)));
          harness::set_focus(display, *window);
          break;
        case STKFLT: process->signal(SIGSTKFLT); break;
        case USR1: process->signal(SIGUSR1); break;
        case USR2: process->signal(SIGUSR2); break;
      }
      ++actions;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
      const double t = elapsed();
      if (t >= next_sample) {
        next_sample = t + 0.25;
        const Usage usage = usage_of(world.xres, process->pid);
        if (usage.rss_kb < 0) continue;
        if (trace) {
          std::fprintf(trace, "%d %s %s %.2f %ld %ld %ld %ld\n", trace_boot, style.theme,
                       p == 0 ? "own" : "spinner", t, usage.rss_kb, usage.fds, usage.x_resources,
                       usage.x_pixmap_kb);
        }
        if (t < warm_up[p]) continue;
        Phase& phase = phases[p];
        if (phase.rss_after_warm_up < 0) phase.rss_after_warm_up = usage.rss_kb;
        phase.rss.emplace_back(t, double(usage.rss_kb));
        phase.fds.emplace_back(t, double(usage.fds));
        if (usage.x_resources >= 0) {
          phase.x_resources.emplace_back(t, double(usage.x_resources));
          phase.x_pixmap.emplace_back(t, double(usage.x_pixmap_kb));
        }
      }
    }
    phases[p].measured_seconds = std::max(0.0, phase_seconds[p] - warm_up[p]);
  }

  process->signal(SIGTERM);
  const auto status = process->wait_exit(20s);
  if (status != 0) {
    failure = "SIGTERM gave status " + (status ? std::to_string(*status) : std::string("none")) +
              ": " + process->stderr_text();
    return false;
  }
  return true;
}

struct PeerSeries {
  const char* name;
  pid_t pid;
  std::vector<std::pair<double, double>> rss, fds;
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 8, boot_seconds = 60;
  std::string only_styles;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (name == "--boot-seconds") boot_seconds = std::atof(argv[i + 1]);
    else if (name == "--seed") seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    else if (name == "--trace") trace = std::fopen(argv[i + 1], "w");
    else if (name == "--styles") only_styles = "," + std::string(argv[i + 1]) + ",";
    else {
      std::fprintf(stderr, "usage: %s [--minutes M] [--boot-seconds S] [--seed N] [--trace FILE] [--styles a,b]\n",
                   argv[0]);
      return 2;
    }
  }
  if (minutes <= 0 || boot_seconds < 20) {
    std::fprintf(stderr, "%s: at least 20 seconds a boot, and some minutes\n", argv[0]);
    return 2;
  }

  World world;
  if (!prepare(world)) {
    std::fprintf(stderr, "soak: could not set up Xvfb, the root or the fakes\n");
    return 1;
  }
  std::mt19937 rng(seed);
  std::vector<Style> chosen;
  for (const Style& style : styles) {
    if (only_styles.empty() || only_styles.find("," + std::string(style.theme) + ",") != std::string::npos) {
      chosen.push_back(style);
    }
  }
  if (chosen.empty()) {
    std::fprintf(stderr, "%s: no such style in %s\n", argv[0], only_styles.c_str());
    return 2;
  }
  const double per_style = minutes * 60 / double(chosen.size());
  const int boots_per_style = std::max(1, int(std::lround(per_style / boot_seconds)));
  std::printf("soak: %.1f min, %d boot(s) of %.0f s per style, seed %u, on Xvfb %s\n", minutes,
              boots_per_style, boot_seconds, seed, world.server->name.c_str());
  std::fflush(stdout);

  std::map<std::string, StyleResult> results;
  std::vector<PeerSeries> peers = {{"Xvfb", world.server->pid, {}, {}},
                                   {"dbus-daemon", world.peers.bus->pid, {}, {}},
                                   {"fake-mainvolume", world.peers.volume.pid, {}, {}},
                                   {"fake-init", world.peers.init.pid, {}, {}},
                                   {"fake-vantor", world.vantor.pid, {}, {}}};
  const auto start = clock_type::now();
  int boot_number = 0;
  bool all_good = true;
  // Styles taken in turn, so the peers see every style throughout the run.
  for (int round = 0; round < boots_per_style; ++round) {
    for (const Style& style : chosen) {
      Phase phases[2];
      StyleResult& result = results[style.theme];
      std::string failure;
      double switch_seconds = 0;
      const bool ok =
          boot(world, style, boot_seconds, rng, phases, result.actions, switch_seconds, failure);
      result.slowest_switch = std::max(result.slowest_switch, switch_seconds);
      ++result.boots;
      ++boot_number;
      if (!ok) {
        ++result.failed_boots;
        all_good = false;
        std::printf("  boot %d (%s): FAILED: %s\n", boot_number, style.theme, failure.c_str());
      }
      for (int p = 0; p < 2 && ok; ++p) {
        const double measured = phases[p].measured_seconds;
        result.rss[p].add(fit(window_minima(phases[p].rss, 3.0)), measured);
        // Floors for the counts too: a descriptor open for a moment (a log
        // line being written, a D-Bus call) is no leak; a leak lifts the floor.
        result.fds[p].add(fit(window_minima(phases[p].fds, 3.0)), measured);
        result.x_resources[p].add(fit(window_minima(phases[p].x_resources, 3.0)), measured);
        result.x_pixmap[p].add(fit(window_minima(phases[p].x_pixmap, 3.0)), measured);
        if (result.rss_after_warm_up[p] < 0) result.rss_after_warm_up[p] = phases[p].rss_after_warm_up;
      }
      const double t = std::chrono::duration<double>(clock_type::now() - start).count();
      for (PeerSeries& peer : peers) {
        peer.rss.emplace_back(t, double(resident_kb(peer.pid)));
        peer.fds.emplace_back(t, double(open_descriptors(peer.pid)));
      }
      if (ok) {
        std::fprintf(stderr, "  boot %d (%s) done at %.0f s\n", boot_number, style.theme, t);
      }
    }
  }

  std::printf("\ngrowth per hour after warm-up, extrapolated (± standard error)\n");
  std::printf("%-8s %-8s %5s %18s %12s %14s %16s %12s\n", "style", "phase", "boots",
              "RSS kB/h", "fds/h", "X res/h", "X pixmap kB/h", "RSS at start");
  for (const Style& style : chosen) {
    const StyleResult& r = results[style.theme];
    const char* phase_names[2] = {"own", "spinner"};
    for (int p = 0; p < 2; ++p) {
      std::printf("%-8s %-8s %5d %18s %12s %14s %16s %9.1f MB\n", style.theme, phase_names[p],
                  r.boots - r.failed_boots, r.rss[p].text().c_str(), r.fds[p].text(1, 1).c_str(),
                  r.x_resources[p].text(1, 1).c_str(), r.x_pixmap[p].text().c_str(),
                  r.rss_after_warm_up[p] / 1024.0);
    }
    std::printf("%-8s %ld signals, taps and focus changes over %d boot(s); the switch to the "
                "spinner took at most %.0f ms\n",
                "", r.actions, r.boots, r.slowest_switch * 1000);
  }

  std::printf("\nthe X server and the fakes across %d boots (after the first round)\n", boot_number);
  std::printf("%-16s %18s %12s %12s\n", "process", "RSS kB/h", "fds/h", "RSS at end");
  for (const PeerSeries& peer : peers) {
    const size_t skip = std::min(peer.rss.size(), chosen.size());
    const std::vector<std::pair<double, double>> rss(peer.rss.begin() + long(skip), peer.rss.end());
    const std::vector<std::pair<double, double>> fds(peer.fds.begin() + long(skip), peer.fds.end());
    Growth rss_growth, fds_growth;
    rss_growth.add(fit(rss), 1);
    fds_growth.add(fit(fds), 1);
    std::printf("%-16s %18s %12s %9.1f MB\n", peer.name, rss_growth.text().c_str(),
                fds_growth.text(1, 1).c_str(), peer.rss.empty() ? 0.0 : peer.rss.back().second / 1024);
  }
  if (boots_per_style < 2) {
    std::printf("(one boot per style: too few to fit the peers' growth; give more minutes)\n");
  }
  std::printf("\n%s\n", all_good ? "every boot ended with status 0 at SIGTERM" : "SOME BOOTS FAILED");
  if (world.xres) XCloseDisplay(world.xres);
  if (trace) std::fclose(trace);
  return all_good ? 0 : 1;
}
