// Test fixture pieces shared by every end-to-end test: a private Xvfb, a
// private root directory, a private system bus, the lumivane process with its
// syslog captured, and helpers that wait for what the screen or the logs show.
// Everything is torn down by the destructors.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds default_timeout = 20s;

// How many times longer waits are in this build, by the kind of work they
// wait for. Natively 1; where the build's programs run under an emulator (a
// cross build's suite) GL drawing, done in software by emulated code, is
// about 25 times slower, everything else about 6. Whatever a test races
// against a wait (the length of a clip that must outlast it, a time-out of
// a child process) grows by the same factor.
enum class Pace { other, gl };
int wait_factor(Pace pace);
// The factor of this thread's waits now (see WaitPace).
int wait_factor();
std::chrono::milliseconds scaled(std::chrono::milliseconds duration);

// While it lives, this thread's waits (wait_until and everything that waits
// through it) are of `pace`: a GL test's fixture, a boot that draws with GL.
struct WaitPace {
  explicit WaitPace(Pace pace);
  ~WaitPace();
  WaitPace(const WaitPace&) = delete;
  WaitPace& operator=(const WaitPace&) = delete;
  Pace previous;
};

// Polls `condition` until it holds or `timeout` passes: every few
// milliseconds at first, then more gently (every 20 ms), so that a long wait
// leaves the CPU to the process under test. `every` fixes the interval
// instead: short for a sequence whose moments matter, long for costly polls
// (a whole-screen grab). The time-out and the intervals are scaled.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = default_timeout,
                std::optional<std::chrono::milliseconds> every = std::nullopt);

// What the screen reads as where it could not be read: a failed grab fails
// the test, and this value is near no colour.
constexpr uint32_t no_pixel = 0xFF000000;

// Whether two 0xRRGGBB colours are within `tolerance` of each other in each
// channel (never when either is no_pixel).
bool colour_near(uint32_t a, uint32_t b, int tolerance);

// A pixel value as 0xRRGGBB, each component scaled to 8 bits from its mask.
uint32_t pixel_rgb(unsigned long pixel, unsigned long red_mask, unsigned long green_mask,
                   unsigned long blue_mask);

// Paths of the build, fixed when the harness is compiled.
std::string build_path(std::string_view relative);   // e.g. "bin/lumivane"
std::string source_path(std::string_view relative);  // e.g. "tests/themes/fixtures"

// ---- X server --------------------------------------------------------------

// A client connection whose X errors are recorded instead of ending the test
// binary, as Xlib's default handler does. The harness's own look-ups expect
// the errors of a window that goes away meanwhile ("not yet", not a crash);
// any other error fails the test when the connection is closed
// (close_display, the XServer's destructor), with what the server said.
// Errors of other connections (the product's own, in in-process tests) still
// go to Xlib's handler. nullptr when the server cannot be reached.
Display* open_display(const std::string& name);
void close_display(Display* display);

// How many X errors the server has sent `display` so far, expected ones
// included (only for connections made by open_display).
unsigned long x_errors(Display* display);

// The errors `display` has had that nothing expected, described, and
// forgotten: a test that provokes X errors takes them (and looks at them), so
// that they do not fail it.
std::vector<std::string> take_x_errors(Display* display);

struct XServer {
  pid_t pid = -1;
  pid_t window_manager = -1;
  std::string name;             // ":N"
  Display* display = nullptr;   // the test's own client connection (open_display)
  int width = 0, height = 0, depth = 0;
  ~XServer();
};

// A fresh Xvfb on a free display (found with -displayfd); nullptr on failure.
// With `fbdir`, the server keeps its framebuffer in DIR/Xvfb_screen0, an XWD
// file that can be read without asking the server (Xvfb's -fbdir).
std::unique_ptr<XServer> start_xvfb(int width = 854, int height = 480, int depth = 24,
                                    const std::string& fbdir = {});

// Starts Debian's matchbox-window-manager on the server; the manager is
// killed with the server. False when it is not installed.
bool start_window_manager(XServer& server);

// The top-level window named `name` (WM_NAME), searched through the whole
// tree. A walk that meets an X error (a window destroyed meanwhile) counts
// as not found yet.
std::optional<Window> find_window(Display* display, std::string_view name,
                                  std::chrono::milliseconds timeout = default_timeout);

// Pixel of the root window (the screen as shown) at (x, y), as 0xRRGGBB for
// TrueColor screens of any depth (components scaled to 8 bits). A grab that
// fails fails the test and reads as no_pixel.
uint32_t screen_rgb(Display* display, int x, int y);

// Waits until the screen at (x, y) is within `tolerance` of `rgb` in each channel.
bool wait_rgb(Display* display, int x, int y, uint32_t rgb, int tolerance = 8,
              std::chrono::milliseconds timeout = default_timeout);

// Gives `window` the input focus once it is viewable; None takes it away (not
// PointerRoot: the pointer lies inside the full-screen window, which would get
// it straight back). False, with the focus left alone, when the window never
// became viewable or the server refused the focus (an X error).
bool set_focus(Display* display, Window window);

// Writes the whole screen as a PNG (through ImageMagick); false on failure.
bool save_screenshot(Display* display, const std::string& png_path);

// A tap on `window` at (x, y) as the touch screen's driver reports it (a
// button press); the round trip puts the event in the owner's queue before
// the test goes on. A tap the server refuses (the window has gone) fails the
// test there.
void tap(Display* display, Window window, int x, int y);

// The whole screen read in one request, so that all its pixels come from the
// same frame. A grab that fails fails the test.
struct Snapshot {
  std::shared_ptr<XImage> image;  // null when the grab failed
  uint32_t rgb(int x, int y) const;  // 0xRRGGBB; no_pixel when the grab failed
};
Snapshot snapshot(Display* display);

// ---- Files and programs ----------------------------------------------------

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

struct RunOptions {
  std::string dir = {};          // working directory; empty: the test's own
  std::vector<std::string> env = {};  // "NAME=value" added to or replacing the test's own; "NAME" removes it
  std::chrono::milliseconds timeout = 2min;  // scaled
};
struct ProgramRun {
  std::optional<int> status;  // exit status (128 + n for a signal); nullopt: killed at the time-out
  std::string out, err;       // its standard output and error
  // The status as text, and what it wrote: for a failure's message.
  std::string describe() const;
};
// Runs a program (one of the build's through the emulator in a cross build)
// with its standard input from /dev/null, waiting for it at most `timeout`,
// after which it is killed.
ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// ---- Private root directory -------------------------------------------------

struct Sysroot {
  std::string dir;
  // dir + absolute path
  std::string path(std::string_view absolute) const;
  // Writes a file under the root, creating its parent directories.
  void write(std::string_view absolute, std::string_view content) const;
  void make_dir(std::string_view absolute) const;
  ~Sysroot();
};

std::unique_ptr<Sysroot> make_sysroot();

// How a picture is coded: its colour components (1 grey, 3 YCbCr from RGB
// samples, 4 CMYK), the luma's sampling factors against chroma's 1x1 (2x2 is
// 4:2:0, 2x1 4:2:2, 1x1 4:4:4; a grey picture's one component takes them
// too; CMYK keeps libjpeg's 1x1), its scans and its quality.
enum class Scans {
  baseline,      // one interleaved scan
  progressive,   // libjpeg's standard progression
  per_component, // sequential, one scan per component: multi-scan, not progressive
};
struct Coding {
  int components = 3;
  int luma_h = 2;
  int luma_v = 2;
  Scans scans = Scans::baseline;
  int quality = 90;
};

// Writes a JPEG through libjpeg, creating the parent directories;
// `sample(x, y, c)` gives component c of pixel (x, y).
bool write_jpeg_coded(const std::string& path, int width, int height, const Coding& coding,
                      const std::function<uint8_t(int, int, int)>& sample);

// libjpeg's own coding of `components` samples per pixel: 4:2:0 for RGB,
// baseline unless `progressive`.
Coding plain_coding(int components, bool progressive = false, int quality = 90);

// write_jpeg_coded with the plain coding.
bool write_jpeg_samples(const std::string& path, int width, int height, int components,
                        const std::function<uint8_t(int, int, int)>& sample, int quality = 95,
                        bool progressive = false);

// A decompression bomb: a 16 x 16 picture coded so, whose frame header then
// claims claimed_width x claimed_height pixels (claim_size). libjpeg reads
// it, warns that the data ends early and fills in the rest.
bool write_jpeg_bomb(const std::string& path, int claimed_width, int claimed_height,
                     const Coding& coding);

// A picture with the texture of a photograph: smooth gradients, edges and
// fine noise, so that a decoder has real work (fixed seed: same bytes each time).
bool write_photo_jpeg(const std::string& path, int width, int height, uint32_t seed = 1);

// Rewrites the frame header of the JPEG at `path` to claim width x height.
bool claim_size(const std::string& path, int width, int height);

// Repeats the last scan of the JPEG at `path` until it has `scans` scans in
// all, as a file made to hold its reader does (libjpeg only warns of it).
bool repeat_last_scan(const std::string& path, int scans);

// Little-endian 32-bit field at `offset` of a file's bytes (PVR headers, PVRTC blocks).
void put_le32(std::string& bytes, size_t offset, uint32_t value);
void put_le32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// RGB and grey pictures. `rgb_at(x, y)` gives 0xRRGGBB.
bool write_jpeg(const std::string& path, int width, int height,
                const std::function<uint32_t(int, int)>& rgb_at, int quality = 95);
bool write_jpeg(const std::string& path, int width, int height, uint32_t rgb);
bool write_gray_jpeg(const std::string& path, int width, int height, uint8_t level);

// Writes the theme configuration file with `first_line` followed by a newline.
void write_theme_conf(const Sysroot& root, std::string_view first_line);
std::string themes_dir(const Sysroot& root);  // ".../usr/share/Lumivane/themes"

// ---- Private system bus ------------------------------------------------------

// The daemon ends with the test (SIGTERM): it must end with status 0, and
// anything it logged meanwhile (a refused connection or message, a broken
// peer) fails the test, with the log.
struct Bus {
  pid_t pid = -1;
  std::string address;   // for DBUS_SYSTEM_BUS_ADDRESS
  std::string log_path;  // the daemon's standard error
  ~Bus();
};

// A dbus-daemon with a permissive policy listening under the root directory.
std::unique_ptr<Bus> start_bus(const Sysroot& root);

// ---- Fakes of the platform's peers (platform/fakes) ----------------------------

struct Peer {
  pid_t pid = -1;
  std::string record_path;
  std::string log_path;  // what it wrote (standard output and error)
  // What the fake recorded, one line per call, without its "ready" line.
  std::vector<std::string> calls() const;
  // SIGTERM; the exit status (128 + n for a signal), or nullopt when it had
  // to be killed at the time-out.
  std::optional<int> stop();
  // Stops a fake the test did not stop itself: it must end with status 0
  // (a crash, a sanitizer report fails the test, with what it wrote).
  ~Peer();
};

// Starts a fake with `args` plus "--record FILE" and waits until it has
// recorded "ready"; what it writes goes to FILE.log. The fake dies with the
// test process.
bool start_peer(Peer& peer, const std::string& binary, std::vector<std::string> args,
                const std::string& record_path);

// ---- The process under test ---------------------------------------------------

struct Process {
  pid_t pid = -1;
  std::string program;  // its path
  std::string log_dir;
  std::optional<int> status;  // exit status once reaped (128 + n for a signal)
  long peak_rss_kb = 0;        // the most it was resident in its life, once reaped

  // The server it was started on (through the test's connection, which the
  // test may close) and the splash windows already there then, which are
  // not this process's.
  const XServer* server = nullptr;
  std::vector<Window> windows_before;

  bool signal(int sig) const;
  // Reaps the process and, when it ran on an X server, waits until the
  // server has taken its window down (the next process must not find it);
  // the exit status, or nullopt if it still runs, or its window is still
  // there, at the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = default_timeout);
  bool running();

  // What the process sent to syslog, one entry per call, in order:
  //   "openlog <ident> <option> <facility>", "syslog <priority> <text>", "closelog".
  std::vector<std::string> syslog() const;
  bool wait_syslog(std::string_view entry, std::chrono::milliseconds timeout = default_timeout) const;
  // How many syslog entries are `entry`, or start with `prefix`.
  long syslog_count(std::string_view entry) const;
  long syslog_count_starting(std::string_view prefix) const;
  std::string stderr_text() const;
  std::string stdout_text() const;
  // Everything it said (syslog entries, standard error, standard output),
  // for a failure's message.
  std::string log() const;
  // A process the test has not reaped itself (wait_exit, running) is ended
  // as init ends it, with SIGTERM, and must then end with status 0 (as it
  // must if it had already ended): anything else (a crash, a sanitizer's
  // report, a failed start-up nobody looked at, no end within the time-out)
  // fails the test, with its log.
  ~Process();
};

// ASAN_OPTIONS for a process the test starts: the test's own (the sanitizer
// build's, from ctest), then the harness's for the splash, then `extra`.
std::string asan_options(std::string_view extra = {});

struct LaunchOptions {
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // "NAME=value", added to or replacing the test's own
  std::string binary;             // default: build_path("bin/lumivane")
};

// Starts the binary as init would: DISPLAY from `server` (none: no DISPLAY),
// LUMIVANE_SYSROOT, the syslog shim preloaded, the stand-in GStreamer plugin on
// GST_PLUGIN_PATH, DBUS_SYSTEM_BUS_ADDRESS from `bus` when given.
std::unique_ptr<Process> launch(const XServer* server, const Sysroot& root,
                                const LaunchOptions& options = {}, const Bus* bus = nullptr);

}  // namespace harness
