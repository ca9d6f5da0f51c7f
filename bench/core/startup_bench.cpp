// Time from exec to the first picture on the screen: the splash beside the
// floor program (bench/core/floor.c: the least a program must do to show a
// JPEG picture) and feh --fullscreen, on the same 854x480 photo-like picture
// and the same Xvfb, in interleaved runs. Two comparisons: with no bus, the
// splash beside the plain floor; with a private system bus and the
// mode-control peer answering (as at boot on the handset), the splash beside
// the floor that also joins the bus and awaits the display-on answer before
// its put. Each round gives its medians and ratios; the figure is the median
// of the rounds' ratios.
//
// Where the time goes: a probe preloaded into the floor and the splash
// (bench/core/put_probe.c, the same for both) records at the first XPutImage
// the page faults, the threads made, the X requests sent and the waits on
// the X server up to it, and when it came; the floor with a bus writes what
// its bus round trips cost. Then the splash's time to its first GL frame in
// the "opengl" theme, the peak resident memory of the splash in the logo
// style beside feh's, and, under callgrind, the instructions each program
// executes up to the moment the picture goes to the X server, with the
// splash's split by shared object (where the remaining work lies).
//
//   startup_bench [RUNS] [--rounds N] [--one-core] [--no-probe] [--cold]
//                 [--installed [ROOT]] [--baseline SPLASH]
//
// RUNS per round defaults to 21, rounds to 3, after two warm-up runs.
// --one-core pins the bench, its X server, bus and every program measured to
// the first processor, as on the handset's single core, where work beside
// the decoding no longer hides. --no-probe times the programs as they are,
// without the probe (and so without the figures it gives).
//
// --cold syncs and drops the page cache (echo 3 > /proc/sys/vm/drop_caches,
// so root only) before every program's run, as at a boot, where nothing of
// a program or its libraries is in memory yet and every page it touches
// comes from flash. The probe then also gives the bytes each program had
// read from storage by its put (read_bytes of /proc/PID/io, readahead
// included). Pages that a running process maps stay in the cache through
// a drop: those of the bench itself, Xvfb and the bus (libc, libX11, ...).
//
// After the rounds, one more run of each (three with --cold) stops at the
// put (the probe's SIGSTOP) and the bench lists, per file, the pages the
// program had resident (/proc/PID/smaps) and, with --cold, what it had read
// of the file: its pages in the page cache at that moment (mincore) less
// those a drop leaves there; the rest of read_bytes is file-system metadata
// (ext4 reads 128 KiB of inode table around each inode it looks up cold, so
// that part moves with where the files lie on the disk). Other processes
// that map the same libraries meanwhile (a busy machine) make all of these
// smaller and the breakdown unreliable: take the cold figures on a quiet
// machine.
//
// --installed measures the splash of an installed package: ROOT/usr/sbin/
// lumivane with its modules in ROOT/usr/lib/lumivane (ROOT defaults to /; a
// root unpacked with dpkg -x serves too), the stand-in overlay sink from
// ROOT's GStreamer plug-in directory when it holds one. The floor is then a
// stripped copy of the build's, as the package's binaries are stripped.
// Without it, the build tree's splash (build/bin/lumivane) is measured.
//
// --baseline SPLASH adds another build's splash (its executable, which finds
// its modules beside it, as build/bin/lumivane does: the build tree of an
// earlier commit) to the interleaved runs, with and without the bus, in the
// same environment as the splash measured; each round then also gives the
// splash's ratio to it (below 1: the splash is faster).

#include <dbus/dbus.h>
#include <fcntl.h>
#include <xcb/xcb.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t half = v.size() / 2;
  return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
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

// The environment of a child: ours with `extra` set over it.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& assignment : extra) {
    const std::string name = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(assignment);
  }
  return env;
}

// posix_spawn shares our memory until the exec rather than copying it, so
// the child's fault counts start at the exec: what a program faults before
// its put is its own.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& stderr_path = "/dev/null") {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// SIGTERM (whose action the splash runs only once its start-up is over), and
// SIGKILL for a program that does not end on it within two seconds.
void stop(Child& child) {
  if (child.pid < 0) return;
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

// The screen's centre, read on a connection of the bench's own made with
// libxcb alone: while a program starts, the bench touches no page of libX11,
// which the programs measured load (and which the bench pages out of itself
// before a drop: see page_out_shared_libraries).
struct ScreenReader {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
};

std::optional<ScreenReader> screen_reader(const std::string& display_name) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(display_name.c_str(), &screen_number);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return std::nullopt;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  return ScreenReader{connection, screens.data->root};
}

// 0xRRGGBB of the centre pixel of a 24-bit screen (32 bits a pixel, least
// significant byte first, as Xvfb keeps it here); 0xffffffff on failure.
uint32_t centre_rgb(const ScreenReader& screen) {
  const xcb_get_image_cookie_t cookie = xcb_get_image(screen.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root,
                                                      width / 2, height / 2, 1, 1, ~0u);
  xcb_get_image_reply_t* reply = xcb_get_image_reply(screen.connection, cookie, nullptr);
  if (!reply) return 0xffffffff;
  uint32_t rgb = 0xffffffff;
  if (xcb_get_image_data_length(reply) >= 4) {
    const uint8_t* data = xcb_get_image_data(reply);
    rgb = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16;
  }
  std::free(reply);
  return rgb;
}

// Milliseconds from exec until the screen's centre leaves the sentinel (or
// shows `want`, when given); nullopt after 20 s.
std::optional<double> time_to_centre(const ScreenReader& screen, const clock_type::time_point start,
                                     std::optional<uint32_t> want = std::nullopt) {
  while (clock_type::now() - start < std::chrono::seconds(20)) {
    const uint32_t rgb = centre_rgb(screen);
    const bool shown = want ? near(rgb, *want, 16) : !near(rgb, sentinel, 8);
    if (shown) return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    // A short pause, so that the polling does not take the CPU from what it measures.
    usleep(200);
  }
  return std::nullopt;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the probe wrote at the first XPutImage (bench/core/put_probe.c), with
// its times made milliseconds after the exec.
struct Probe {
  double loaded_ms = 0, put_ms = 0, returned_ms = 0;
  long loaded_minflt = 0, loaded_majflt = 0, minflt = 0, majflt = 0;
  int threads = 0, tasks = 0, reply_waits = 0, event_waits = 0;
  unsigned long requests = 0;
  double x_wait_ms = 0;  // the connection's set-up and every wait for a reply or an event
  double read_kb = -1;   // read from storage by the put (read_bytes), KiB; -1 unknown
};

std::optional<Probe> read_probe(const std::string& path, clock_type::time_point start) {
  long long init_ns = 0, put_ns = 0, returned_ns = 0, connect_ns = 0, wait_ns = 0, read_bytes = -1;
  Probe p;
  const std::string text = read_text(path);
  if (std::sscanf(text.c_str(),
                  "init_ns %lld minflt %ld majflt %ld put_ns %lld minflt %ld majflt %ld returned_ns %lld threads %d tasks %d "
                  "requests %lu connect_ns %lld reply_waits %d wait_ns %lld event_waits %d read_bytes %lld",
                  &init_ns, &p.loaded_minflt, &p.loaded_majflt, &put_ns, &p.minflt, &p.majflt, &returned_ns,
                  &p.threads, &p.tasks, &p.requests, &connect_ns, &p.reply_waits, &wait_ns, &p.event_waits,
                  &read_bytes) != 15) {
    return std::nullopt;
  }
  // steady_clock is CLOCK_MONOTONIC, the probe's clock.
  const double start_ns = double(std::chrono::nanoseconds(start.time_since_epoch()).count());
  p.loaded_ms = (double(init_ns) - start_ns) / 1e6;
  p.put_ms = (double(put_ns) - start_ns) / 1e6;
  p.returned_ms = (double(returned_ns) - start_ns) / 1e6;
  p.x_wait_ms = double(connect_ns + wait_ns) / 1e6;
  if (read_bytes >= 0) p.read_kb = double(read_bytes) / 1024;
  return p;
}

// What the floor's bus step cost, from its standard error.
struct BusCost {
  double connect_ms = 0, hello_ms = 0, display_on_ms = 0;
};

std::optional<BusCost> read_bus_cost(const std::string& path) {
  BusCost c;
  if (std::sscanf(read_text(path).c_str(), "bus connect+auth %lf hello %lf display-on %lf", &c.connect_ms,
                  &c.hello_ms, &c.display_on_ms) != 3) {
    return std::nullopt;
  }
  return c;
}

struct Run {
  int round = 0;
  double ms = 0;
  std::optional<Probe> probe;
  std::optional<BusCost> bus;
};

struct Program {
  const char* name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<uint32_t> want = std::nullopt;
  bool probed = false;     // the probe preloaded (a program that puts its picture with XPutImage)
  bool bus_cost = false;   // the floor's bus step, on its standard error
  std::vector<Run> runs{};  // those that showed the picture
  std::vector<double> peaks_kb{};

  std::vector<double> times(int round = -1) const {
    std::vector<double> t;
    for (const Run& r : runs) {
      if (round < 0 || r.round == round) t.push_back(r.ms);
    }
    return t;
  }
};

// Where the probe and the floor's standard error write, and whether the probe is loaded.
struct Scratch {
  std::string probe_library, probe_out, stderr_out, smaps_out;
  bool probe = true;
  bool cold = false;  // the page cache dropped before every run
  DBusConnection* bus = nullptr;  // the bench's own, to settle the bus between runs
  ScreenReader screen;
  // Files that the programs measured map (seen in the warm-up runs).
  std::set<std::string> program_files;
};

// The mode-control daemon's side of the display-on request, answered by the
// bench on a connection and a thread of its own (libdbus alone), rather than
// by the harness's fake peer: that one is a GLib program, and the pages of
// GLib it maps would stay in the page cache through every drop, sparing the
// splash reads that a boot makes.
struct ModeControl {
  DBusConnection* connection = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
  ~ModeControl() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (connection) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    }
  }
};

DBusHandlerResult mode_control_filter(DBusConnection* connection, DBusMessage* message, void*) {
  if (!dbus_message_is_method_call(message, "com.tarvo.vantor.request", "req_display_state_on")) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  DBusMessage* reply = dbus_message_new_method_return(message);
  dbus_connection_send(connection, reply, nullptr);
  dbus_connection_flush(connection);
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

bool mode_control_start(ModeControl& mode_control, const std::string& address) {
  dbus_threads_init_default();
  mode_control.connection = dbus_connection_open_private(address.c_str(), nullptr);
  if (!mode_control.connection || !dbus_bus_register(mode_control.connection, nullptr) ||
      dbus_bus_request_name(mode_control.connection, "com.tarvo.vantor", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ||
      !dbus_connection_add_filter(mode_control.connection, mode_control_filter, nullptr, nullptr)) {
    return false;
  }
  mode_control.thread = std::thread([&mode_control] {
    while (!mode_control.stopping && dbus_connection_read_write_dispatch(mode_control.connection, 100)) {
    }
  });
  return true;
}

// After a program has been stopped: a round trip to the X server and one to
// the bus, so that both have dealt with its going (its windows, its bus
// connection and the signals that announce it) before the next program
// starts. Otherwise the next run, whichever it is, shares the CPU with that
// clean-up: on one core it cost the run after a bus client some 2 ms.
void settle(Display* display, const Scratch& scratch) {
  XSync(display, False);
  if (!scratch.bus) return;
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId");
  if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(scratch.bus, call, 5000, nullptr)) {
    dbus_message_unref(reply);
  }
  dbus_message_unref(call);
}

// Waits up to two seconds for a whole line in the file at `path`.
void wait_for_line(const std::string& path) {
  const auto deadline = clock_type::now() + std::chrono::seconds(2);
  while (clock_type::now() < deadline) {
    if (read_text(path).ends_with('\n')) return;
    usleep(200);
  }
}

// The libraries that the bench uses while a program starts (its polling of
// the screen, libc and the loader): they stay, as they would in any
// process around a boot; Xvfb maps them too.
bool bench_needs_while_polling(const std::string& file) {
  const std::string name = file.substr(file.rfind('/') + 1);
  for (const char* prefix : {"libc.so", "ld-linux", "libm.so", "libxcb.so", "libXau.so", "libXdmcp.so",
                             "libbsd.so", "libmd.so"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// A page that a running process maps survives a drop of the page cache. The
// bench maps some of the programs' own libraries (libX11, libjpeg: it writes
// the fixtures and settles X with them): their pages are reclaimed from the
// bench before a drop, so that a program finds in the cache only what the
// X server and the bus daemon keep, as at a boot. Pages that another process
// maps as well are left alone by the kernel.
void page_out_shared_libraries(const Scratch& scratch) {
  std::istringstream maps(read_text("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    const size_t slash = line.find('/');
    if (slash == std::string::npos || std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    const std::string file = line.substr(slash);
    if (!scratch.program_files.count(file) || bench_needs_while_polling(file)) continue;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
}

// Adds the files that process `pid` maps to `files`.
void add_mapped_files(pid_t pid, std::set<std::string>& files) {
  std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
}

// Writes what is still dirty to storage, then drops the page cache and the
// kernel's directory and inode caches, so that the next program reads
// everything it touches from storage (but what running processes map).
bool drop_page_cache() {
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = write(fd, "3", 1) == 1;
  close(fd);
  return dropped;
}

// Before a program starts: no probe line of an earlier run, the screen's
// centre painted with the sentinel, and, cold, the page cache dropped.
void prepare_run(Display* display, const Scratch& scratch) {
  unlink(scratch.probe_out.c_str());
  paint_sentinel(display);
  if (!scratch.cold) return;
  page_out_shared_libraries(scratch);
  if (!drop_page_cache()) std::perror("drop_caches");
}

// One run; round < 0 is a warm-up, not recorded.
void run(Display* display, Program& program, int round, Scratch& scratch) {
  std::vector<std::string> extra = program.env;
  const bool probed = program.probed && scratch.probe;
  if (probed) {
    extra.push_back("LD_PRELOAD=" + scratch.probe_library);
    extra.push_back("STARTUP_PROBE_OUT=" + scratch.probe_out);
  }
  const std::vector<std::string> env = child_environment(extra);
  unlink(scratch.stderr_out.c_str());
  prepare_run(display, scratch);
  const auto start = clock_type::now();
  Child child = spawn(program.argv, env, program.bus_cost ? scratch.stderr_out : "/dev/null");
  const std::optional<double> ms =
      child.pid < 0 ? std::nullopt : time_to_centre(scratch.screen, start, program.want);
  if (ms && round < 0) add_mapped_files(child.pid, scratch.program_files);
  // The probe and the floor write their lines just after the put: a program
  // stopped on seeing the picture might not have written them yet.
  if (ms && probed) wait_for_line(scratch.probe_out);
  if (ms && program.bus_cost) wait_for_line(scratch.stderr_out);
  stop(child);
  settle(display, scratch);
  if (round < 0) return;
  if (ms) {
    Run r{round, *ms, std::nullopt, std::nullopt};
    if (probed) r.probe = read_probe(scratch.probe_out, start);
    if (program.bus_cost) r.bus = read_bus_cost(scratch.stderr_out);
    program.runs.push_back(r);
  }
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
  Child child = spawn(argv, child_environment(program.env));
  if (child.pid < 0) return std::nullopt;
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

// The median of one figure of the probe over a program's runs; nullopt when none was probed.
template <typename F>
std::optional<double> probe_median(const Program& program, F figure) {
  std::vector<double> v;
  for (const Run& r : program.runs) {
    if (r.probe) v.push_back(double(figure(*r.probe, r.ms)));
  }
  if (v.empty()) return std::nullopt;
  return median(v);
}

// Up to the first XPutImage, medians over every recorded run: when the
// loader was done, when the put was called, how long the picture took to
// show from there and how long the call itself took; the minor faults (their
// ratio to the floor's, and how many of them the loader had taken), the
// major faults, the threads made, the X requests sent, the waits on
// the X server and the time spent in them; the KiB read from storage (and
// their ratio to the floor's).
void print_probe_header() {
  std::printf("  %-22s %6s %6s %6s %6s %7s %6s %6s %6s %7s %5s %7s %6s %7s %6s\n", "", "loaded", "put", "put to",
              "in put", "minor", "", "at", "major", "threads", "X", "X waits", "X wait", "read", "");
  std::printf("  %-22s %6s %6s %6s %6s %7s %6s %6s %6s %7s %5s %7s %6s %7s %6s\n", "", "ms", "ms", "pixel", "ms",
              "faults", "/floor", "loaded", "faults", "made", "reqs", "rep+ev", "ms", "KiB", "/floor");
}

void print_probe_row(const Program& program, const Program* floor) {
  auto m = [&](auto figure) { return probe_median(program, figure); };
  const auto put = m([](const Probe& p, double) { return p.put_ms; });
  if (!put) {
    std::printf("  %-22s not measured (no probe line)\n", program.name);
    return;
  }
  const double minflt = *m([](const Probe& p, double) { return p.minflt; });
  std::printf("  %-22s %6.1f %6.1f %6.1f %6.1f %7.0f", program.name,
              *m([](const Probe& p, double) { return p.loaded_ms; }), *put,
              *m([](const Probe& p, double ms) { return ms - p.put_ms; }),
              *m([](const Probe& p, double) { return p.returned_ms - p.put_ms; }), minflt);
  const auto floor_minflt =
      floor ? probe_median(*floor, [](const Probe& p, double) { return p.minflt; }) : std::nullopt;
  if (floor_minflt) {
    std::printf(" %5.3fx", minflt / *floor_minflt);
  } else {
    std::printf(" %6s", "");
  }
  std::printf(" %6.0f %6.0f %7.0f %5.0f %4.0f+%-2.0f %6.1f",
              *m([](const Probe& p, double) { return p.loaded_minflt; }),
              *m([](const Probe& p, double) { return p.majflt; }),
              *m([](const Probe& p, double) { return p.threads; }),
              *m([](const Probe& p, double) { return p.requests; }),
              *m([](const Probe& p, double) { return p.reply_waits; }),
              *m([](const Probe& p, double) { return p.event_waits; }),
              *m([](const Probe& p, double) { return p.x_wait_ms; }));
  const double read_kb = *m([](const Probe& p, double) { return p.read_kb; });
  const auto floor_read_kb =
      floor ? probe_median(*floor, [](const Probe& p, double) { return p.read_kb; }) : std::nullopt;
  std::printf(" %7.0f", read_kb);
  if (floor_read_kb && *floor_read_kb > 0) std::printf(" %5.2fx", read_kb / *floor_read_kb);
  std::printf("\n");
  const size_t probed = size_t(std::count_if(program.runs.begin(), program.runs.end(),
                                             [](const Run& r) { return r.probe.has_value(); }));
  if (probed < program.runs.size()) {
    std::printf("  %-22s (the probe wrote its line in %zu of %zu runs)\n", "", probed, program.runs.size());
  }
}

// ---- Pages per file at the put -------------------------------------------------

// KiB resident in the process per mapped file, from a copy of /proc/PID/smaps.
std::map<std::string, double> resident_by_file(const std::string& smaps) {
  std::map<std::string, double> kb;
  std::istringstream in(read_text(smaps));
  std::string line, file;
  while (std::getline(in, line)) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8];
    unsigned major = 0, minor = 0;
    // A mapping's first line: "start-end perms offset major:minor inode [path]".
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor,
                    &inode) == 7) {
      const size_t slash = line.find('/');
      file = inode != 0 && slash != std::string::npos ? line.substr(slash) : "";
      continue;
    }
    long value = 0;
    if (!file.empty() && std::sscanf(line.c_str(), "Rss: %ld kB", &value) == 1) kb[file] += double(value);
  }
  return kb;
}

// KiB of the file in the page cache (mincore on a mapping of it, which reads
// nothing); nullopt when it cannot be looked at.
std::optional<double> cached_kb(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) {
    close(fd);
    return st.st_size == 0 ? std::optional<double>(0) : std::nullopt;
  }
  const size_t size = size_t(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_cache((size + page - 1) / page);
  std::optional<double> kb;
  if (mincore(map, size, in_cache.data()) == 0) {
    kb = double(std::count_if(in_cache.begin(), in_cache.end(), [](unsigned char c) { return c & 1; })) *
         double(page) / 1024;
  }
  munmap(map, size);
  return kb;
}

// What a drop leaves of each file in the page cache: the pages that the
// processes around the measured one (Xvfb, the bus daemon, the bench's
// polling) map. A cold program does not read those.
std::map<std::string, double> kept_through_a_drop(const Scratch& scratch, const std::set<std::string>& files) {
  page_out_shared_libraries(scratch);
  std::map<std::string, double> kept;
  if (!drop_page_cache()) std::perror("drop_caches");
  for (const std::string& file : files) {
    if (const auto kb = cached_kb(file)) kept[file] = *kb;
  }
  return kept;
}

// One program's files at its put: KiB resident in it and KiB in the page cache.
struct FilePages {
  std::map<std::string, double> resident, cached;
  double read_kb = -1;
};

// Runs the program until the probe stops it right after its first put, and
// looks at its files then; the program is killed afterwards. `picture` is
// read, not mapped: its pages in the cache are looked at by name.
std::optional<FilePages> pages_at_put(Display* display, const Program& program, Scratch& scratch,
                                      const std::string& picture) {
  std::vector<std::string> extra = program.env;
  extra.push_back("LD_PRELOAD=" + scratch.probe_library);
  extra.push_back("STARTUP_PROBE_OUT=" + scratch.probe_out);
  extra.push_back("STARTUP_PROBE_SMAPS=" + scratch.smaps_out);
  unlink(scratch.smaps_out.c_str());
  prepare_run(display, scratch);
  const auto start = clock_type::now();
  Child child = spawn(program.argv, child_environment(extra));
  if (child.pid < 0) return std::nullopt;
  bool stopped = false;
  int status = 0;
  while (clock_type::now() - start < std::chrono::seconds(20)) {
    const pid_t got = waitpid(child.pid, &status, WNOHANG | WUNTRACED);
    if (got == child.pid) {
      stopped = WIFSTOPPED(status);
      break;
    }
    usleep(1000);
  }
  std::optional<FilePages> pages;
  if (stopped) {
    pages = FilePages{resident_by_file(scratch.smaps_out), {}, -1};
    if (scratch.cold) {
      for (const auto& [file, kb] : pages->resident) {
        if (const auto cached = cached_kb(file)) pages->cached[file] = *cached;
      }
      if (const auto cached = cached_kb(picture)) pages->cached[picture] = *cached;
    }
    if (const auto probe = read_probe(scratch.probe_out, start)) pages->read_kb = probe->read_kb;
  }
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  settle(display, scratch);
  return pages;
}

// The median over runs of each file's figure (a run without the file counts 0).
std::map<std::string, double> median_by_file(const std::vector<FilePages>& runs,
                                             std::map<std::string, double> FilePages::*figure) {
  std::set<std::string> files;
  for (const FilePages& r : runs) {
    for (const auto& [file, kb] : r.*figure) files.insert(file);
  }
  std::map<std::string, double> medians;
  for (const std::string& file : files) {
    std::vector<double> v;
    for (const FilePages& r : runs) {
      const auto found = (r.*figure).find(file);
      v.push_back(found == (r.*figure).end() ? 0 : found->second);
    }
    medians[file] = median(v);
  }
  return medians;
}

// The table: one row per file any of the programs had mapped (and the
// picture), its size, what a drop leaves of it (cold), and per program the
// KiB resident at the put and, cold, the KiB read of it by then (in the page
// cache at the put, less what a drop leaves). Below, read_bytes at the put
// and what of it is not the files' pages: file-system metadata (on ext4 a
// cold inode lookup reads inode_readahead_blks of inode table, 128 KiB by
// default, so this part moves in such steps with where the files lie).
void print_pages(const std::vector<std::pair<std::string, std::vector<FilePages>>>& programs, bool cold,
                 const std::map<std::string, double>& kept, const std::string& picture) {
  std::vector<std::map<std::string, double>> resident, cached;
  std::vector<double> read_kb;
  std::set<std::string> files;
  for (const auto& [label, runs] : programs) {
    resident.push_back(median_by_file(runs, &FilePages::resident));
    cached.push_back(median_by_file(runs, &FilePages::cached));
    std::vector<double> read;
    for (const FilePages& r : runs) {
      if (r.read_kb >= 0) read.push_back(r.read_kb);
    }
    read_kb.push_back(read.empty() ? -1 : median(read));
    for (const auto& [file, kb] : resident.back()) files.insert(file);
    for (const auto& [file, kb] : cached.back()) files.insert(file);
  }
  const auto kept_kb = [&](const std::string& file) {
    const auto found = kept.find(file);
    return found == kept.end() ? 0.0 : found->second;
  };
  // What the program read of the file: in the cache at its put, less what a drop leaves.
  const auto read_of = [&](size_t i, const std::string& file) -> std::optional<double> {
    const auto c = cached[i].find(file);
    if (c == cached[i].end()) return std::nullopt;
    return std::max(0.0, c->second - kept_kb(file));
  };
  // Largest in the last program first.
  std::vector<std::string> order(files.begin(), files.end());
  const auto weight = [&](const std::string& file) {
    if (cold) return read_of(programs.size() - 1, file).value_or(0);
    const auto found = resident.back().find(file);
    return found == resident.back().end() ? 0.0 : found->second;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return weight(a) > weight(b); });
  std::printf("  %-28s %6s", "", "size");
  if (cold) std::printf(" %6s", "kept");
  for (const auto& [label, runs] : programs) std::printf(" %*s", cold ? 13 : 8, label.c_str());
  std::printf("\n  %-28s %6s", "file", "");
  if (cold) std::printf(" %6s", "");
  for (size_t i = 0; i < programs.size(); ++i) std::printf(cold ? " %6s %6s" : " %8s", "resid.", "read");
  std::printf("\n");
  std::vector<double> resident_total(programs.size()), read_total(programs.size());
  for (const std::string& file : order) {
    struct stat st {};
    const double size_kb = stat(file.c_str(), &st) == 0 ? double(st.st_size) / 1024 : 0;
    const std::string name = file == picture ? "(the picture)" : file.substr(file.rfind('/') + 1);
    std::printf("  %-28.28s %6.0f", name.c_str(), size_kb);
    if (cold) std::printf(" %6.0f", kept_kb(file));
    for (size_t i = 0; i < programs.size(); ++i) {
      const auto r = resident[i].find(file);
      const auto read = read_of(i, file);
      if (r == resident[i].end() && !read) {
        // Not a file of this program's.
        std::printf(cold ? " %6s %6s" : " %8s", "-", "-");
        continue;
      }
      const double rkb = r == resident[i].end() ? 0 : r->second;
      resident_total[i] += rkb;
      read_total[i] += read.value_or(0);
      if (cold) {
        std::printf(" %6.0f %6.0f", rkb, read.value_or(0));
      } else {
        std::printf(" %8.0f", rkb);
      }
    }
    std::printf("\n");
  }
  std::printf("  %-28s %6s", "files", "");
  if (cold) std::printf(" %6s", "");
  for (size_t i = 0; i < programs.size(); ++i) {
    if (cold) {
      std::printf(" %6.0f %6.0f", resident_total[i], read_total[i]);
    } else {
      std::printf(" %8.0f", resident_total[i]);
    }
  }
  std::printf("\n");
  if (!cold) return;
  std::printf("  %-35s", "read_bytes at the put");
  for (size_t i = 0; i < programs.size(); ++i) {
    if (read_kb[i] < 0) {
      std::printf(" %13s", "?");
    } else {
      std::printf(" %13.0f", read_kb[i]);
    }
  }
  std::printf("\n  %-35s", "of which metadata and the rest");
  for (size_t i = 0; i < programs.size(); ++i) {
    if (read_kb[i] < 0) {
      std::printf(" %13s", "?");
    } else {
      std::printf(" %13.0f", read_kb[i] - read_total[i]);
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21, rounds = 3;
  bool one_core = false;
  std::optional<std::string> installed;  // the root of an installed package
  std::optional<std::string> baseline;   // another build's splash
  Scratch scratch;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--one-core") {
      one_core = true;
    } else if (arg == "--cold") {
      scratch.cold = true;
    } else if (arg == "--installed") {
      installed = "/";
      if (i + 1 < argc && argv[i + 1][0] != '-' && !std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) {
        installed = argv[++i];
      }
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--no-probe") {
      scratch.probe = false;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      runs = std::max(3, std::atoi(argv[i]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [RUNS] [--rounds N] [--one-core] [--no-probe] [--cold] [--installed [ROOT]] "
                   "[--baseline SPLASH]\n",
                   argv[0]);
      return 2;
    }
  }
  if (scratch.cold) {
    // Refused before anything starts, rather than measured warm by mistake.
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr,
                   "startup_bench: --cold drops the page cache before every run, which takes root: "
                   "cannot open /proc/sys/vm/drop_caches for writing (%s)%s\n",
                   std::strerror(errno), geteuid() != 0 ? "; run it as root" : "");
      return 2;
    }
    close(fd);
  }
  if (baseline && access(baseline->c_str(), X_OK) != 0) {
    std::fprintf(stderr, "startup_bench: no baseline splash at %s\n", baseline->c_str());
    return 2;
  }
  std::string splash_binary = build_path("bin/lumivane");
  std::string plugin_dir = build_path("gst-plugins");
  if (installed) {
    splash_binary = *installed + "/usr/sbin/lumivane";
    if (access(splash_binary.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "startup_bench: no installed splash at %s\n", splash_binary.c_str());
      return 2;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*installed + "/usr/lib", error)) {
      if (std::filesystem::exists(entry.path() / "gstreamer-1.0/libgstomapxvsink.so")) {
        plugin_dir = (entry.path() / "gstreamer-1.0").string();
      }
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
  if (auto reader = screen_reader(x->name)) {
    scratch.screen = *reader;
  } else {
    std::fprintf(stderr, "cannot connect to Xvfb with libxcb\n");
    return 1;
  }
  scratch.probe_library = build_path("lib/startup_probe.so");
  scratch.probe_out = logo_root->dir + "/probe.out";
  scratch.stderr_out = logo_root->dir + "/floor.err";
  scratch.smaps_out = logo_root->dir + "/smaps.out";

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

  // The system bus of a boot: a private dbus-daemon, on which the bench
  // itself answers for the mode-control daemon.
  auto bus = start_bus(*logo_root);
  ModeControl mode_control;
  if (!bus || !mode_control_start(mode_control, bus->address)) {
    std::fprintf(stderr, "cannot start the private system bus and answer for its mode-control daemon\n");
    return 1;
  }
  scratch.bus = dbus_connection_open_private(bus->address.c_str(), nullptr);
  if (scratch.bus && !dbus_bus_register(scratch.bus, nullptr)) {
    dbus_connection_close(scratch.bus);
    dbus_connection_unref(scratch.bus);
    scratch.bus = nullptr;
  }

  // An installed splash gets a registry of its own: the build's belongs to
  // the build's plug-in directory.
  const std::vector<std::string> splash_env_common = {
      "DISPLAY=" + x->name,
      "GST_PLUGIN_PATH=" + plugin_dir,
      "GST_REGISTRY=" + (installed ? logo_root->dir + "/gst-registry.bin" : build_path("gst-registry.bin")),
  };
  auto splash_env = [&](const Sysroot& root, const std::string& bus_address) {
    std::vector<std::string> env = splash_env_common;
    env.push_back("LUMIVANE_SYSROOT=" + root.dir);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address);
    return env;
  };
  const std::string no_bus = "unix:path=" + logo_root->dir + "/no-system-bus";
  const bool have_feh = std::system("command -v feh >/dev/null 2>&1") == 0;

  // Beside a package's stripped binaries, a stripped floor, as dh_strip strips them.
  std::string floor_binary = build_path("bin/startup_floor");
  if (installed) {
    const std::string stripped = logo_root->dir + "/startup_floor";
    const std::string command = "strip --remove-section=.comment --remove-section=.note -o '" + stripped +
                                "' '" + floor_binary + "'";
    if (std::system(command.c_str()) == 0) {
      floor_binary = stripped;
    } else {
      std::printf("(strip failed: the floor is the build's, not stripped)\n");
    }
  }
  Program floor{"floor", {floor_binary, logo}, {"DISPLAY=" + x->name}};
  floor.probed = true;
  Program floor_bus{"floor, system bus up", {floor_binary, "--bus", bus->address, logo}, {"DISPLAY=" + x->name}};
  floor_bus.probed = floor_bus.bus_cost = true;
  Program splash_bus{"splash, system bus up", {splash_binary}, splash_env(*logo_root, bus->address)};
  splash_bus.probed = true;
  Program splash{"splash, no bus", {splash_binary}, splash_env(*logo_root, no_bus)};
  splash.probed = true;
  Program feh{"feh", {"feh", "--fullscreen", logo}, {"DISPLAY=" + x->name}};
  Program gl{"splash, first GL frame", {splash_binary}, splash_env(*gl_root, no_bus), gl_gray};

  Program baseline_bus{"baseline, system bus up", {baseline.value_or("")}, splash_env(*logo_root, bus->address)};
  baseline_bus.probed = true;
  Program baseline_splash{"baseline, no bus", {baseline.value_or("")}, splash_env(*logo_root, no_bus)};
  baseline_splash.probed = true;

  std::vector<Program*> interleaved = {&floor, &floor_bus, &splash_bus, &splash};
  if (baseline) interleaved.insert(interleaved.end(), {&baseline_bus, &baseline_splash});
  if (have_feh) interleaved.push_back(&feh);
  interleaved.push_back(&gl);
  // The first runs fill caches and the GStreamer registry.
  for (int warm_up = 0; warm_up < 2; ++warm_up) {
    for (Program* p : interleaved) run(x->display, *p, -1, scratch);
  }

  std::printf("splash: %s (%s); floor: %s\n", splash_binary.c_str(),
              installed ? "installed package" : "build tree", floor_binary.c_str());
  if (baseline) std::printf("baseline: %s\n", baseline->c_str());
  std::printf("exec to the picture's centre on an 854x480x24 Xvfb, photo-like 854x480 JPEG,\n"
              "%d rounds of %d interleaved runs%s%s%s; medians in ms, ratio splash/floor:\n",
              rounds, runs, one_core ? ", everything on one core" : "",
              scratch.probe ? ", floor and splash with the probe" : ", no probe",
              scratch.cold ? ",\npage cache dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every run" : "");
  std::vector<double> ratios_no_bus, ratios_bus, ratios_feh, to_baseline_no_bus, to_baseline_bus;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < runs; ++i) {
      for (Program* p : interleaved) run(x->display, *p, round, scratch);
    }
    const double f = median(floor.times(round)), fb = median(floor_bus.times(round));
    const double s_ = median(splash.times(round)), sb = median(splash_bus.times(round));
    ratios_no_bus.push_back(s_ / f);
    ratios_bus.push_back(sb / fb);
    std::printf("  round %d  no bus: floor %5.1f  splash %5.1f  ratio %.2f   system bus: floor %5.1f  splash %5.1f  "
                "ratio %.2f", round + 1, f, s_, s_ / f, fb, sb, sb / fb);
    if (!feh.times(round).empty()) {
      const double h = median(feh.times(round));
      ratios_feh.push_back(h / f);
      std::printf("   feh %5.1f  ratio %.2f", h, h / f);
    }
    if (baseline) {
      const double b = median(baseline_splash.times(round)), bb = median(baseline_bus.times(round));
      to_baseline_no_bus.push_back(s_ / b);
      to_baseline_bus.push_back(sb / bb);
      std::printf("\n           baseline: no bus %5.1f, splash/baseline %.2f;  system bus %5.1f, splash/baseline %.2f",
                  b, s_ / b, bb, sb / bb);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("median of the %d rounds' ratios to the floor (goal: at most 1.1): no bus %.2f, system bus %.2f", rounds,
              median(ratios_no_bus), median(ratios_bus));
  if (!ratios_feh.empty()) {
    std::printf(", feh %.2f", median(ratios_feh));
  } else {
    std::printf(" (feh is not installed)");
  }
  std::printf("\n");
  if (baseline) {
    std::printf("median of the %d rounds' ratios to the baseline (goal: at most 1): no bus %.2f, system bus %.2f\n",
                rounds, median(to_baseline_no_bus), median(to_baseline_bus));
  }
  const size_t missing = size_t(rounds * runs) * 4 - floor.runs.size() - floor_bus.runs.size() -
                         splash.runs.size() - splash_bus.runs.size();
  if (missing) std::printf("  (%zu runs of floor or splash never showed the picture within 20 s)\n", missing);

  if (scratch.probe) {
    std::printf("up to the first XPutImage (probe: bench/core/put_probe.c), medians of every run;\n"
                "faults up to the put: goal at most 1.1x the floor's:\n");
    print_probe_header();
    print_probe_row(floor, nullptr);
    print_probe_row(splash, &floor);
    print_probe_row(floor_bus, nullptr);
    print_probe_row(splash_bus, &floor_bus);
    if (baseline) {
      print_probe_row(baseline_splash, &floor);
      print_probe_row(baseline_bus, &floor_bus);
    }
    if (scratch.cold) {
      const auto read = [](const Program& p) {
        return probe_median(p, [](const Probe& probe, double) { return probe.read_kb; }).value_or(0);
      };
      std::printf("read from storage by the put, page cache dropped before each run (goal at most 1.25x the "
                  "floor's):\n  no bus: floor %.0f KiB, splash %.0f KiB, ratio %.2f; system bus: floor %.0f KiB, "
                  "splash %.0f KiB, ratio %.2f\n",
                  read(floor), read(splash), read(splash) / std::max(1.0, read(floor)), read(floor_bus),
                  read(splash_bus), read(splash_bus) / std::max(1.0, read(floor_bus)));
    }
  }
  std::vector<double> connect, hello, display_on;
  for (const Run& r : floor_bus.runs) {
    if (!r.bus) continue;
    connect.push_back(r.bus->connect_ms);
    hello.push_back(r.bus->hello_ms);
    display_on.push_back(r.bus->display_on_ms);
  }
  if (!connect.empty()) {
    std::printf("the floor's bus step before its put, medians: connect+auth %.2f ms, Hello %.2f ms, "
                "display-on request to answer %.2f ms\n", median(connect), median(hello), median(display_on));
  }

  if (scratch.probe) {
    const int page_runs = scratch.cold ? 3 : 1;
    std::vector<std::pair<std::string, std::vector<FilePages>>> pages;
    for (auto [program, label] : {std::pair{&floor, "floor"}, std::pair{&splash, "splash"},
                                  std::pair{&floor_bus, "floor+bus"}, std::pair{&splash_bus, "splash+bus"}}) {
      std::vector<FilePages> got;
      for (int i = 0; i < page_runs; ++i) {
        if (auto p = pages_at_put(x->display, *program, scratch, logo)) got.push_back(*p);
      }
      if (!got.empty()) pages.emplace_back(label, got);
    }
    std::map<std::string, double> kept;
    if (scratch.cold) {
      std::set<std::string> files = {logo};
      for (const auto& [label, runs] : pages) {
        for (const FilePages& r : runs) {
          for (const auto& [file, kb] : r.cached) files.insert(file);
        }
      }
      kept = kept_through_a_drop(scratch, files);
    }
    std::printf("pages of each file at the put (the probe stops the program there), KiB, %s:\n",
                scratch.cold ? "median of 3 runs each, page cache dropped before each;\nkept: what a drop leaves "
                               "(pages that Xvfb, the bus daemon or the bench map); resid.: resident in the program "
                               "(smaps Rss);\nread: in the page cache at the put (mincore) less what was kept"
                             : "one run each, resident in the program (smaps Rss)");
    print_pages(pages, scratch.cold, kept, logo);
  }

  std::printf("exec to the first GL frame (gray background, \"opengl\" theme): %.1f ms (%zu runs)\n",
              median(gl.times()), gl.runs.size());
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
  std::printf("instructions up to the picture's XPutImage (callgrind, every thread, page cache as it is), "
              "each splash beside its floor:\n");
  std::optional<Instructions> floor_ir;
  for (auto [program, tag, is_floor] :
       {std::tuple{&floor, "floor", true}, std::tuple{&splash, "splash", false},
        std::tuple{&floor_bus, "floor-bus", true}, std::tuple{&splash_bus, "splash-bus", false}}) {
    const auto ir = instructions_to_picture(*program, logo_root->dir, tag);
    if (is_floor) floor_ir = ir;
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
