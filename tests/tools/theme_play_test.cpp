// lumivane-theme play as a theme author uses it, on a desktop stood in for by
// Xvfb: the splash in a nested X server window, driven by keys and a click in
// that window, what the window shows read back from the desktop's screen, a
// new boot when a file of the theme is saved (with check's findings), theme
// trees from elsewhere (names in other encodings, escape sequences, links out
// of the tree, a file that holds its reader), Ctrl-C in the author's
// terminal, and every process and the private root gone when the author
// quits or the desktop goes away.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/boot.h"
#include "tests/harness/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int nested_width = 854, nested_height = 480;
constexpr uint32_t logo_rgb = 0xe03020;
constexpr uint32_t new_logo_rgb = 0x30a0e0;
constexpr uint32_t video_rgb = 0x20c040;
constexpr uint32_t spinner_rgb = 0xff8000;  // the spinner's turning square
// JPEG, PVRTC and a 16-bit screen each move a colour a little.
constexpr int tolerance = 28;
// The nested server, the splash, GL in software and GStreamer start one
// after the other on a machine shared with other tests.
constexpr auto play_timeout = 60s;
// A program the test runs on the desktop (xdotool, xdpyinfo).
constexpr int tool_timeout_s = 30;

const std::string themes = "/usr/share/Lumivane/themes";

// The logo-and-video style: the logo and, with `video_frames`, a start-up
// video (long enough never to end while a test looks at it), with the
// spinner's textures and their solid turning square.
void write_theme(const harness::Sysroot& root, int video_frames = 0) {
  harness::write_theme_conf(root, "custom");
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/custom/tarvo-logo.jpg"), 240, 160, logo_rgb));
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/custom/tarvo-logo-end.jpg"), 240, 160, 0));
  ASSERT_TRUE(install_gl_textures(root, spinner_rgb));
  if (video_frames > 0) {
    ClipSpec clip;
    clip.video_rgb = video_rgb;
    clip.video_frames = outlasting_frames(video_frames);
    clip.audio_buffers = clip.video_frames * 44100 / 30 / 1024 + 1;
    ASSERT_TRUE(make_clip(root.path(themes + "/opengl/MainAnimation_LowNoise.mp4"), clip));
  }
  root.make_dir("/etc/hestrin.d");
}

// A picture whose frame header claims more than the splash decodes: the
// splash and check both name it, the splash on its standard error.
void write_refused_picture(const std::string& path) {
  ASSERT_TRUE(harness::write_jpeg(path, 64, 16, 0x808080));
  ASSERT_TRUE(harness::claim_size(path, 20000, 16));
}

// Runs a program on the desktop with a time-out; true when it exits with
// status 0. `env` adds to the test's environment.
bool run_on(const harness::XServer& desktop, std::vector<std::string> args,
            const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), {"timeout", "-k", "5", std::to_string(tool_timeout_s * harness::wait_factor())});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar** environment = g_environ_setenv(g_get_environ(), "DISPLAY", desktop.name.c_str(), TRUE);
  for (const std::string& assignment : env) {
    const size_t equals = assignment.find('=');
    environment = g_environ_setenv(environment, assignment.substr(0, equals).c_str(),
                                   assignment.substr(equals + 1).c_str(), TRUE);
  }
  gint status = -1;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  const bool ran = g_spawn_sync(nullptr, argv.data(), environment, flags, nullptr, nullptr, nullptr,
                                nullptr, &status, nullptr);
  g_strfreev(environment);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// A file of /proc, read as it is now; empty when the process has gone (a
// read that fails, which std::ifstream would throw for).
std::string read_proc(const std::string& path) {
  gchar* text = nullptr;
  gsize length = 0;
  std::string content;
  if (g_file_get_contents(path.c_str(), &text, &length, nullptr)) content.assign(text, length);
  g_free(text);
  return content;
}

// Every process below `pid`, found through each process's parent.
std::set<pid_t> descendants(pid_t pid) {
  std::set<pid_t> found;
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
      const pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
      if (child <= 0 || found.contains(child)) continue;
      const std::string text = read_proc(std::string("/proc/") + entry->d_name + "/stat");
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pid || found.contains(parent)) {
        found.insert(child);
        grew = true;
      }
    }
    closedir(proc);
  }
  return found;
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0; }

// Whether a socket file is there that no server listens on.
bool stale_socket(const std::string& path) {
  if (!fs::exists(path)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// The value of `name` in a process's environment.
std::string environment_of(pid_t pid, const std::string& name) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/environ"));
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

std::string command_of(pid_t pid) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/comm"));
  std::string name;
  std::getline(in, name);
  return name;
}

// The first thing in `text` a terminal would take as a command rather than
// text: a control character other than the line's end, DEL, a C1 control or
// bytes that are not UTF-8. Empty when there is none.
std::string raw_control(const std::string& text) {
  // Where it is, in the line that holds it.
  auto where = [&](size_t at) {
    const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    gchar* line = g_strescape(text.substr(start, text.find('\n', at) - start).c_str(), nullptr);
    const std::string shown = " at " + std::to_string(at) + ", in: " + line;
    g_free(line);
    return shown;
  };
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    const size_t at = static_cast<size_t>(p - text.data());
    if (byte == '\n') {
      ++p;
    } else if (byte < 0x20 || byte == 0x7f) {
      return "byte " + std::to_string(byte) + where(at);
    } else if (byte < 0x80) {
      ++p;
    } else {
      const gunichar c = g_utf8_get_char_validated(p, end - p);
      if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        return "bytes that are not UTF-8" + where(at);
      }
      if (c >= 0x80 && c <= 0x9f) return "a C1 control" + where(at);
      p = g_utf8_next_char(p);
    }
  }
  return {};
}

// Whether one line of `text` holds each of `parts`, in that order.
bool has_line(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t at = 0;
    bool all = true;
    for (const std::string& part : parts) {
      at = line.find(part, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += part.size();
    }
    if (all) return true;
  }
  return false;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// lumivane-theme play on the desktop, and the nested window it opens.
struct Play {
  const harness::XServer* desktop = nullptr;
  bool terminal = false;  // run in a pseudo-terminal, which ends each line with CR LF
  std::unique_ptr<harness::Process> process;
  Window window = 0;
  int x = 0, y = 0;  // the nested screen's origin on the desktop

  std::string out() const { return process->stdout_text(); }
  std::string log() const { return "--- play said:\n" + out() + process->stderr_text(); }

  bool wait_out(const std::string& text, std::chrono::milliseconds timeout = play_timeout) const {
    return harness::wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
  }
  // `text` after the last `mark` (which must be there).
  bool wait_out_after(const std::string& mark, const std::string& text) const {
    return harness::wait_until([&] {
      const std::string said = out();
      const size_t at = said.rfind(mark);
      return at != std::string::npos && said.find(text, at) != std::string::npos;
    }, play_timeout);
  }
  bool wait_centre(uint32_t rgb) const {
    return harness::wait_rgb(desktop->display, x + nested_width / 2, y + nested_height / 2, rgb,
                             tolerance, play_timeout);
  }
  uint32_t centre() const {
    return harness::screen_rgb(desktop->display, x + nested_width / 2, y + nested_height / 2);
  }
  // A key typed into the nested window, through the desktop's server.
  bool key(const std::string& name) const {
    return run_on(*desktop, {"xdotool", "windowfocus", "--sync", std::to_string(window), "key",
                             name});
  }
  bool click() const {
    return run_on(*desktop, {"xdotool", "mousemove", "--window", std::to_string(window),
                             std::to_string(nested_width / 2), std::to_string(nested_height / 2),
                             "click", "1"});
  }
  // The nested display's name, as the first line says it.
  std::string nested() const {
    std::smatch match;
    const std::string said = out();
    return std::regex_search(said, match, std::regex("in a nested X server \\((:[0-9]+)\\)")) ? match[1].str()
                                                                                             : "";
  }
  // The processes it runs and the splash's private root, while it runs.
  std::set<pid_t> children() const { return descendants(process->pid); }
  // A child running the program `name`: by its command, or, for one of the
  // build's programs under an emulator (whose command is the emulator's), by
  // the program among its arguments.
  pid_t child_named(const std::string& name) const {
    for (pid_t pid : children()) {
      if (command_of(pid) == name) return pid;
      std::istringstream arguments(read_proc("/proc/" + std::to_string(pid) + "/cmdline"));
      for (std::string argument; std::getline(arguments, argument, '\0');) {
        if (fs::path(argument).filename() == name) return pid;
      }
    }
    return -1;
  }
  std::string private_root() const {
    for (pid_t pid : children()) {
      const std::string sysroot = environment_of(pid, "LUMIVANE_SYSROOT");
      if (sysroot.starts_with("/tmp/lumivane-") && sysroot.ends_with("/root")) {
        return fs::path(sysroot).parent_path().string();
      }
    }
    return {};
  }
  // The directory of the nested server's log.
  std::string session_dir() const {
    for (pid_t pid : children()) {
      std::error_code code;
      const fs::path log = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", code);
      if (!code && log.string().starts_with("/tmp/lumivane-play-")) return log.parent_path().string();
    }
    return {};
  }
};

// Starts play on the desktop; with `on_terminal`, inside a pseudo-terminal
// as an author's terminal window runs it.
void start_play(Play& play, const harness::XServer& desktop, const harness::Sysroot& root,
                std::vector<std::string> args, const std::string& title, bool on_terminal = false,
                std::vector<std::string> env = {}) {
  harness::LaunchOptions options;
  options.binary = LUMIVANE_THEME_BINARY;
  options.env = std::move(env);
  options.args = {"play"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.push_back(root.dir);
  if (on_terminal) {
    options.args.insert(options.args.begin(), options.binary);
    options.binary = ON_TERMINAL_BINARY;
  }
  play.desktop = &desktop;
  play.terminal = on_terminal;
  play.process = harness::launch(&desktop, root, options);
  ASSERT_TRUE(play.process);
  const auto window = harness::find_window(desktop.display, title, play_timeout);
  ASSERT_TRUE(window) << play.log();
  play.window = *window;
  Window child;
  ASSERT_TRUE(XTranslateCoordinates(desktop.display, play.window, DefaultRootWindow(desktop.display),
                                    0, 0, &play.x, &play.y, &child));
}

// Play on a fresh desktop with the logo theme (and a start-up video of
// `video_frames`), once the logo shows.
class PlayingTheLogo : public testing::Test {
 protected:
  std::unique_ptr<harness::XServer> desktop;
  std::unique_ptr<harness::Sysroot> root;
  Play play;

  void start(int video_frames, bool on_terminal = false, std::vector<std::string> env = {}) {
    desktop = harness::start_xvfb(1024, 640, 24);
    ASSERT_TRUE(desktop);
    root = harness::make_sysroot();
    write_theme(*root, video_frames);
    start_play(play, *desktop, *root, {}, "lumivane: custom (854x480, 24 bits)", on_terminal,
               std::move(env));
    ASSERT_TRUE(play.wait_centre(logo_rgb)) << std::hex << play.centre() << play.log();
  }
};

// What an ended play leaves to be checked, taken while it runs: its
// processes, its directories and the nested server.
struct Leftovers {
  std::set<pid_t> children;
  std::string boot_root;  // empty before the first boot
  std::string session;
  pid_t nested_server = -1;
  std::string nested;
};

Leftovers leftovers(const Play& play) {
  return {play.children(), play.private_root(), play.session_dir(), play.child_named("Xephyr"),
          play.nested()};
}

// After play has ended: none of its processes is left, the private root and
// the nested server's lock and socket are gone; nothing was written under
// ROOT. The terminal got no raw control character, and every boot that
// ended said status 0 (but for the one that was running when its display
// went away, when `display_went`: Xlib ends it with status 1).
void expect_clean_end(const Play& play, const Leftovers& left, const harness::Sysroot& root,
                      bool display_went = false) {
  EXPECT_FALSE(left.children.empty());
  for (pid_t pid : left.children) {
    EXPECT_TRUE(harness::wait_until([&] { return !process_exists(pid); }, 10s))
        << "process " << pid << " (" << command_of(pid) << ") is left";
  }
  ASSERT_FALSE(left.session.empty());
  for (const std::string& dir : {left.boot_root, left.session}) {
    EXPECT_TRUE(dir.empty() || !fs::exists(dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(root.path("/var/run")));
  ASSERT_NE(left.nested_server, -1);
  ASSERT_FALSE(left.nested.empty());
  // Another server may have taken its display number since.
  const std::string number = left.nested.substr(1);
  std::ifstream lock("/tmp/.X" + number + "-lock");
  pid_t owner = -1;
  if (lock >> owner) {
    EXPECT_NE(owner, left.nested_server) << "the nested server's lock is left";
  }
  EXPECT_FALSE(stale_socket("/tmp/.X11-unix/X" + number)) << "the nested server's socket is left";
  std::string said = play.out() + play.process->stderr_text();
  if (play.terminal) said = std::regex_replace(said, std::regex("\r\n"), "\n");
  EXPECT_EQ(raw_control(said), "") << play.log();
  const std::regex status("lumivane ended with status ([0-9]+)");
  std::vector<std::string> statuses;
  for (auto it = std::sregex_iterator(said.begin(), said.end(), status); it != std::sregex_iterator(); ++it) {
    statuses.push_back((*it)[1].str());
  }
  if (display_went && !statuses.empty()) statuses.pop_back();
  for (const std::string& ended : statuses) EXPECT_EQ(ended, "0") << play.log();
}

// ---- Keys and a click, in 24 and 16 bits --------------------------------------------

class ThemePlay : public testing::TestWithParam<int> {};

TEST_P(ThemePlay, KeysAndATapDriveTheSplashInTheNestedWindow) {
  const int depth = GetParam();
  auto desktop = harness::start_xvfb(1024, 640, 24);
  ASSERT_TRUE(desktop);
  auto root = harness::make_sysroot();
  write_theme(*root, 1800);
  Play play;
  start_play(play, *desktop, *root, {"--depth", std::to_string(depth)},
             "lumivane: custom (854x480, " + std::to_string(depth) + " bits)");

  // The logo, on the nested screen and in the timeline, after the window
  // and with the display-on request answered.
  ASSERT_TRUE(play.wait_centre(logo_rgb)) << std::hex << play.centre() << play.log();
  ASSERT_TRUE(play.wait_out("the first picture on the screen")) << play.log();
  ASSERT_TRUE(play.wait_out("display-on: the mode control answered")) << play.log();
  EXPECT_LT(play.out().find("the window mapped"), play.out().find("the first picture on the screen"))
      << play.log();

  // The nested server takes only clients with its own cookie: the splash
  // showed, another client of the desktop's machine is refused.
  ASSERT_FALSE(play.nested().empty()) << play.log();
  EXPECT_FALSE(run_on(*desktop, {"xdpyinfo", "-display", play.nested()},
                      {"XAUTHORITY=" + root->path("/no-cookies")}));

  // v: SIGUSR2, the start-up video.
  ASSERT_TRUE(play.key("v"));
  ASSERT_TRUE(play.wait_out("sent SIGUSR2")) << play.log();
  ASSERT_TRUE(play.wait_centre(video_rgb)) << std::hex << play.centre() << play.log();
  ASSERT_TRUE(play.wait_out("the video's first frame on the screen")) << play.log();

  // A click is the handset's tap: the splash mutes the main volume.
  ASSERT_TRUE(play.click());
  ASSERT_TRUE(play.wait_out("main volume: Set com.Tarvo.MainVolume1 CurrentStep 0")) << play.log();

  // s: SIGUSR1, the spinner.
  ASSERT_TRUE(play.key("s"));
  ASSERT_TRUE(play.wait_centre(spinner_rgb)) << std::hex << play.centre() << play.log();
  ASSERT_TRUE(play.wait_out("the spinner on the screen")) << play.log();

  // q: the splash ends, then everything play started.
  const Leftovers left = leftovers(play);
  ASSERT_TRUE(play.key("q"));
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  EXPECT_NE(play.out().find("lumivane ended with status 0"), std::string::npos) << play.log();
  expect_clean_end(play, left, *root);
}

INSTANTIATE_TEST_SUITE_P(Depths, ThemePlay, testing::Values(24, 16),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Depth" + std::to_string(info.param);
                         });

// ---- Saved files -----------------------------------------------------------------------

// An editor's save: the new content under another name, then renamed over.
void save(const harness::Sysroot& root, const std::string& absolute,
          const std::function<void(const std::string&)>& write) {
  const std::string path = root.path(absolute);
  const std::string temporary = path + ".new";
  write(temporary);
  fs::rename(temporary, path);
}

void save_logo(const harness::Sysroot& root, const std::string& absolute, uint32_t rgb) {
  save(root, absolute, [&](const std::string& path) { ASSERT_TRUE(harness::write_jpeg(path, 240, 160, rgb)); });
}

class ThemePlayLive : public PlayingTheLogo {};

TEST_F(ThemePlayLive, SavedFilesBootAgainAndTheDesktopGoingEndsIt) {
  ASSERT_NO_FATAL_FAILURE(start(30));

  // A new logo: check runs, the splash boots again and shows it.
  const std::string logo = themes + "/custom/tarvo-logo.jpg";
  save_logo(*root, logo, new_logo_rgb);
  ASSERT_TRUE(play.wait_out("== boot 2")) << play.log();
  ASSERT_TRUE(play.wait_centre(new_logo_rgb)) << std::hex << play.centre() << play.log();
  EXPECT_TRUE(play.wait_out_after("changed", "check: No problems found.")) << play.log();

  // A broken logo: check's finding in the terminal, and the splash boots
  // with it all the same.
  save(*root, logo, [](const std::string& path) { std::ofstream(path).flush(); });
  ASSERT_TRUE(play.wait_out("== boot 3")) << play.log();
  EXPECT_TRUE(play.wait_out_after("changed", "check: problem: " + fs::canonical(root->dir).string() +
                                                 logo + ": an empty file"))
      << play.log();
  // This boot has shown its picture (the other logo): its start-up is over,
  // so the display going cannot fail it (slow under an emulator).
  ASSERT_TRUE(play.wait_out_after("== boot 3", "the first picture on the screen")) << play.log();
  ASSERT_TRUE(harness::wait_until([&] { return !play.private_root().empty(); }, play_timeout))
      << play.log();

  // The desktop's X server goes: the nested server with it, and play ends
  // everything else.
  const Leftovers left = leftovers(play);
  harness::close_display(desktop->display);
  desktop->display = nullptr;
  ASSERT_EQ(kill(desktop->pid, SIGKILL), 0);
  // The splash never failed: it ended when its display went.
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  expect_clean_end(play, left, *root, true);
}

// ---- The hand-over ---------------------------------------------------------------------

// With LUMIVANE_RETAIN_SPLASH=1 the first q ends the splash as init does and
// the video's frame it showed stays in the nested window, as the root
// window's background; the timeline says so. q again quits.
TEST_F(ThemePlayLive, WithTheHandOverTheFirstQLeavesTheLastPicture) {
  ASSERT_NO_FATAL_FAILURE(start(1800, false, {"LUMIVANE_RETAIN_SPLASH=1"}));
  ASSERT_TRUE(play.key("v"));
  ASSERT_TRUE(play.wait_centre(video_rgb)) << std::hex << play.centre() << play.log();

  const Leftovers left = leftovers(play);
  ASSERT_TRUE(play.key("q"));
  ASSERT_TRUE(play.wait_out("the hand-over: the last picture stays on the screen")) << play.log();
  EXPECT_TRUE(has_line(play.out(), {"lumivane ended with status 0"})) << play.log();
  EXPECT_EQ(play.child_named("lumivane"), -1) << play.log();
  EXPECT_TRUE(play.wait_centre(video_rgb)) << std::hex << play.centre() << play.log();

  ASSERT_TRUE(play.key("q"));
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  expect_clean_end(play, left, *root);
}

// ---- Theme trees from elsewhere ---------------------------------------------------------

struct Tree {
  const char* name;
  std::function<void(const harness::Sysroot&)> write;
  std::string title;  // the nested window's
  uint32_t shown;     // the colour the first boot shows at the centre; 0: no boot awaited
  // What the author does once the first boot has shown its picture (or,
  // without one, once the window is there); then q quits, or SIGTERM.
  std::function<void(Play&, const harness::Sysroot&)> act;
  bool quit_by_sigterm;
  std::vector<std::vector<std::string>> lines;  // lines the terminal shows, each by its parts
  std::vector<std::string> absent;               // what it never says
};

void PrintTo(const Tree& tree, std::ostream* out) { *out << tree.name; }

class ThemePlayTree : public testing::TestWithParam<Tree> {};

// The splash lives whatever the tree holds, the terminal gets its names
// escaped, a save boots once, and a quit leaves nothing.
TEST_P(ThemePlayTree, HoldsUp) {
  const Tree& tree = GetParam();
  auto desktop = harness::start_xvfb(1024, 640, 24);
  ASSERT_TRUE(desktop);
  auto root = harness::make_sysroot();
  tree.write(*root);
  Play play;
  start_play(play, *desktop, *root, {}, tree.title);
  if (tree.shown) {
    ASSERT_TRUE(play.wait_centre(tree.shown)) << std::hex << play.centre() << play.log();
  }
  if (tree.act) tree.act(play, *root);
  if (testing::Test::HasFatalFailure()) return;
  const Leftovers left = leftovers(play);
  ASSERT_TRUE(tree.quit_by_sigterm ? play.process->signal(SIGTERM) : play.key("q"));
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  for (const auto& line : tree.lines) EXPECT_TRUE(has_line(play.out(), line)) << line.back() << play.log();
  for (const auto& text : tree.absent) EXPECT_EQ(play.out().find(text), std::string::npos) << text << play.log();
  expect_clean_end(play, left, *root);
}

// While check runs on the tree (held, below).
void await_check(Play& play, const harness::Sysroot&) {
  ASSERT_TRUE(play.wait_out("in a nested X server")) << play.log();
  ASSERT_TRUE(harness::wait_until([&] { return play.child_named("lumivane-theme") != -1; })) << play.log();
}

// A FIFO among the playlist's key files, which check opens and then waits
// for a writer.
void write_held_check(const harness::Sysroot& root) {
  write_theme(root);
  ASSERT_EQ(mkfifo(root.path("/etc/hestrin.d/hold.conf").c_str(), 0644), 0);
}

// A slideshow of one picture that shows and one that is refused and named.
void write_slideshow(const harness::Sysroot& root, const std::string& theme, const std::string& refused) {
  harness::write_theme_conf(root, theme);
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/" + theme + "/a.jpg"), 240, 160, logo_rgb));
  write_refused_picture(root.path(themes + "/" + theme + "/" + refused));
}

// A theme directory named to change the terminal's title; a picture named
// to write the terminal's clipboard.
const std::string title_change = "\x1b]0;owned\x07";
const std::string clipboard_write = "\x1b]52;c;b3duZWQ=\x07.jpg";

const Tree trees[] = {
    // A name in Latin-1: not UTF-8, in the splash's lines and check's.
    {"LatinOneNames",
     [](const harness::Sysroot& root) { write_slideshow(root, "shots", "caf\xe9.jpg"); },
     "lumivane: shots (854x480, 24 bits)", logo_rgb, nullptr, false,
     {{"splash: ", "/shots/caf\\xE9.jpg: 20000x16 pixels"}, {"check: ", "/shots/caf\\xE9.jpg"}},
     {}},
    // Escape sequences in the theme's name and in a file's, which is saved.
    {"EscapeSequences",
     [](const harness::Sysroot& root) { write_slideshow(root, title_change, clipboard_write); },
     "lumivane: \\x1B]0;owned\\x07 (854x480, 24 bits)", logo_rgb,
     [](Play& play, const harness::Sysroot& root) {
       save_logo(root, themes + "/" + title_change + "/a.jpg", new_logo_rgb);
       ASSERT_TRUE(play.wait_out("== boot 2")) << play.log();
       ASSERT_TRUE(play.wait_centre(new_logo_rgb)) << std::hex << play.centre() << play.log();
     },
     false,
     {{"== lumivane: \\x1B]0;owned\\x07 (854x480, 24 bits) in a nested X server"},
      {"splash: ", "/\\x1B]0;owned\\x07/\\x1B]52;c;b3duZWQ=\\x07.jpg: 20000x16 pixels"},
      {"check: ", "/\\x1B]52;c;b3duZWQ=\\x07.jpg"},
      {"== ", "/\\x1B]0;owned\\x07/a.jpg changed"}},
     {}},
    // Links out of the tree, one to where play keeps its own files, and a
    // loop: each save boots once, and nothing else does.
    {"LinksOutOfTheTree",
     [](const harness::Sysroot& root) {
       write_theme(root);
       fs::create_directory_symlink("/tmp", root.path(themes + "/x"));
       fs::create_directory_symlink("loop", root.path(themes + "/loop"));
       fs::create_directory_symlink("/", root.path("/etc/hestrin.d/out"));
     },
     "lumivane: custom (854x480, 24 bits)", logo_rgb,
     [](Play& play, const harness::Sysroot& root) {
       // The spinner takes a while to show: long enough for a boot of its
       // own to have started, were play to take its own files for a save.
       ASSERT_TRUE(play.key("s"));
       ASSERT_TRUE(play.wait_out("the spinner on the screen")) << play.log();
       const std::string logo = themes + "/custom/tarvo-logo.jpg";
       save_logo(root, logo, new_logo_rgb);
       ASSERT_TRUE(play.wait_centre(new_logo_rgb)) << std::hex << play.centre() << play.log();
       ASSERT_TRUE(play.wait_out_after("== boot 2", "the first picture on the screen")) << play.log();
       save_logo(root, logo, logo_rgb);
       ASSERT_TRUE(play.wait_centre(logo_rgb)) << std::hex << play.centre() << play.log();
       ASSERT_TRUE(play.key("s"));
       ASSERT_TRUE(play.wait_out_after("== boot 3", "the spinner on the screen")) << play.log();
       EXPECT_EQ(count_of(play.out(), " changed: check, then boot again"), 2u) << play.log();
       EXPECT_EQ(count_of(play.out(), "== boot "), 3u) << play.log();
     },
     false, {}, {}},
    // The splash's whole directory a link elsewhere: the video still shows
    // in the timeline.
    {"LumivaneALink",
     [](const harness::Sysroot& root) {
       write_theme(root, 600);
       fs::create_directories(root.path("/srv"));
       fs::rename(root.path("/usr/share/Lumivane"), root.path("/srv/Lumivane"));
       fs::create_directory_symlink(root.path("/srv/Lumivane"), root.path("/usr/share/Lumivane"));
     },
     "lumivane: custom (854x480, 24 bits)", logo_rgb,
     [](Play& play, const harness::Sysroot&) {
       ASSERT_TRUE(play.key("v"));
       ASSERT_TRUE(play.wait_centre(video_rgb)) << std::hex << play.centre() << play.log();
       ASSERT_TRUE(play.wait_out("the video's first frame on the screen")) << play.log();
     },
     false, {}, {}},
    // A check held by the tree: keys and SIGTERM still work, and quit at
    // once (not after check's time-out).
    {"ACheckHeldThenQ", write_held_check, "lumivane: custom (854x480, 24 bits)", 0, await_check,
     false, {}, {"check did not end"}},
    {"ACheckHeldThenSIGTERM", write_held_check, "lumivane: custom (854x480, 24 bits)", 0,
     await_check, true, {}, {"check did not end"}},
    // Check's time-out: then the splash boots all the same.
    {"ACheckHeldThenTheBoot", write_held_check, "lumivane: custom (854x480, 24 bits)", logo_rgb, nullptr,
     false, {{"== check did not end within ", " s: stopped"}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Trees, ThemePlayTree, testing::ValuesIn(trees),
                         [](const testing::TestParamInfo<Tree>& info) { return info.param.name; });

// ---- Ctrl-C in the author's terminal ------------------------------------------------------

// Ctrl-C stops the splash first: its peers are still there for what it does
// as it ends (here, giving back the volume a tap took during the video), and
// the terminal echoes again.
class ThemePlayTerminal : public PlayingTheLogo {};

TEST_F(ThemePlayTerminal, CtrlCStopsTheSplashBeforeItsPeers) {
  ASSERT_NO_FATAL_FAILURE(start(600, true));
  ASSERT_TRUE(play.key("v"));
  ASSERT_TRUE(play.wait_centre(video_rgb)) << std::hex << play.centre() << play.log();
  ASSERT_TRUE(play.click());
  ASSERT_TRUE(play.wait_out("main volume: Set com.Tarvo.MainVolume1 CurrentStep 0")) << play.log();

  const Leftovers left = leftovers(play);
  ASSERT_TRUE(play.process->signal(SIGUSR1));  // Ctrl-C
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  EXPECT_TRUE(play.wait_out_after("sent SIGTERM", "main volume: Set com.Tarvo.MainVolume1 CurrentStep 5"))
      << play.log();
  EXPECT_NE(play.process->stderr_text().find("echo on"), std::string::npos) << play.log();
  expect_clean_end(play, left, *root);
}

// A second Ctrl-C while play ends, with the nested server hung: play ends
// at once and still leaves the terminal echoing, and nothing behind.
TEST_F(ThemePlayTerminal, ASecondCtrlCWhileEndingLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start(0, true));
  ASSERT_TRUE(play.wait_out("the first picture on the screen")) << play.log();

  const Leftovers left = leftovers(play);
  ASSERT_EQ(kill(left.nested_server, SIGSTOP), 0);
  ASSERT_TRUE(play.process->signal(SIGUSR1));
  // The splash and the boot's root are gone; the nested server is awaited.
  ASSERT_TRUE(play.wait_out("lumivane ended with status")) << play.log();
  ASSERT_TRUE(harness::wait_until([&] { return !fs::exists(left.boot_root); }, play_timeout)) << play.log();
  ASSERT_TRUE(play.process->signal(SIGUSR1));
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  EXPECT_NE(play.process->stderr_text().find("echo on"), std::string::npos) << play.log();
  kill(left.nested_server, SIGCONT);
  expect_clean_end(play, left, *root);
}

// ---- Failures ------------------------------------------------------------------------

// A splash that fails (no theme: it exits with status 255) makes play's
// exit status 255 when the author quits.
TEST(ThemePlayStatus, ASplashFailureIsTheExitStatus) {
  auto desktop = harness::start_xvfb(1024, 640, 24);
  ASSERT_TRUE(desktop);
  auto root = harness::make_sysroot();
  root->make_dir(themes);
  Play play;
  start_play(play, *desktop, *root, {}, "lumivane: no theme (854x480, 24 bits)");
  ASSERT_TRUE(play.wait_out("lumivane ended with status 255 (the splash failed)")) << play.log();
  ASSERT_TRUE(play.key("Escape"));
  EXPECT_EQ(play.process->wait_exit(play_timeout), 255) << play.log();
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  bool display;
  // What is taken away (PATH, TMPDIR, the programs around the tool).
  std::function<void(const harness::Sysroot&, harness::LaunchOptions&)> take;
  int status;
  std::string message;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class ThemePlayRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(ThemePlayRefuses, WithAClearMessage) {
  const Refusal& r = GetParam();
  auto desktop = r.display ? harness::start_xvfb(320, 240, 24) : nullptr;
  auto root = harness::make_sysroot();
  harness::LaunchOptions options;
  options.binary = LUMIVANE_THEME_BINARY;
  options.args = r.args;
  if (r.take) r.take(*root, options);
  auto process = harness::launch(desktop.get(), *root, options);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->wait_exit(play_timeout), r.status) << process->stdout_text() << process->stderr_text();
  EXPECT_NE(process->stderr_text().find(r.message), std::string::npos) << process->stderr_text();
  EXPECT_EQ(process->stdout_text().find("never failed"), std::string::npos) << process->stdout_text();
}

// PATH holds Xephyr alone.
void only_xephyr_on_path(const harness::Sysroot& root, harness::LaunchOptions& options) {
  char* xephyr = g_find_program_in_path("Xephyr");
  ASSERT_TRUE(xephyr);
  root.make_dir("/bin");
  fs::create_symlink(xephyr, root.path("/bin/Xephyr"));
  g_free(xephyr);
  options.env.push_back("PATH=" + root.path("/bin"));
}

// The tool in a directory of its own, away from the build's splash and
// stand-ins, and PATH holding Xephyr alone.
void tool_alone(const harness::Sysroot& root, harness::LaunchOptions& options) {
  only_xephyr_on_path(root, options);
  root.make_dir("/tool");
  options.binary = root.path("/tool/lumivane-theme");
  fs::copy_file(LUMIVANE_THEME_PROGRAM, options.binary);
}

const Refusal refusals[] = {
    {"NoDisplay", {"play", "/"}, false, nullptr, 1,
     "set DISPLAY, or use `preview` for a contact sheet without one"},
    {"NoXephyr", {"play", "/"}, true,
     [](const harness::Sysroot&, harness::LaunchOptions& options) { options.env.push_back("PATH=/nonexistent"); },
     1, "install Debian's package xserver-xephyr"},
    {"NoRoot", {"play", "/nonexistent/root"}, true, nullptr, 2, "cannot read ROOT '/nonexistent/root'"},
    {"BadDepth", {"play", "--depth", "8", "/"}, true, nullptr, 2, "invalid depth '8'"},
    {"NoSplash", {"play", "/"}, true, tool_alone, 1, "install Debian's package lumivane"},
    // A splash there that cannot be run: nothing boots.
    {"SplashNotAProgram", {"play", "/"}, true,
     [](const harness::Sysroot& root, harness::LaunchOptions& options) {
       tool_alone(root, options);
       root.make_dir("/tool/lumivane");
     },
     1, "cannot run the splash"},
    {"NoBus", {"play", "/"}, true, only_xephyr_on_path, 1, "install Debian's package dbus-daemon"},
    {"NoPrivateRoot", {"play", "/"}, true,
     [](const harness::Sysroot&, harness::LaunchOptions& options) { options.env.push_back("TMPDIR=/nonexistent"); },
     1, "cannot make a temporary directory in /nonexistent"},
};

INSTANTIATE_TEST_SUITE_P(Errors, ThemePlayRefuses, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
