// lumivane-theme play as a theme author uses it, on a desktop stood in for by
// Xvfb: the splash in a nested X server window, driven by keys and a click in
// that window, what the window shows read back from the desktop's screen, a
// new boot when a file of the theme is saved (with check's findings), and
// every process and the private root gone when the author quits or the
// desktop goes away.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"
#include "tools/pvrenc/pvrtc_encode.h"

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

const std::string themes = "/usr/share/Lumivane/themes";

bool write_solid_texture(const harness::Sysroot& root, const std::string& absolute, uint32_t rgb) {
  constexpr uint32_t side = 64;
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < side * side; ++i) {
    rgba.insert(rgba.end(), {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255});
  }
  std::vector<uint8_t> data;
  if (!pvrtc_encode_4bpp(rgba, side, side, false, data)) return false;
  const std::vector<uint8_t> file = pvr_file_bytes(side, side, false, data);
  std::ofstream out(root.path(absolute), std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return bool(out);
}

// A theme of the logo-and-video style: the logo, a start-up video long
// enough never to end while a test looks at it, and the spinner's textures
// with a solid turning square.
void write_theme(const harness::Sysroot& root) {
  harness::write_theme_conf(root, "custom");
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/custom/tarvo-logo.jpg"), 240, 160, logo_rgb));
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/custom/tarvo-logo-end.jpg"), 240, 160, 0));
  root.make_dir(themes + "/opengl");
  for (const auto& entry : fs::directory_iterator(harness::build_path("demo-textures"))) {
    fs::copy_file(entry.path(), root.path(themes + "/opengl/" + entry.path().filename().string()));
  }
  ASSERT_TRUE(write_solid_texture(root, themes + "/opengl/spinner-mask.pvr", spinner_rgb));
  ClipSpec clip;
  clip.video_rgb = video_rgb;
  clip.video_frames = 1800;  // a minute
  clip.audio_buffers = 2600;
  ASSERT_TRUE(make_clip(root.path(themes + "/opengl/MainAnimation_LowNoise.mp4"), clip));
  root.make_dir("/etc/hestrin.d");
}

// Runs a program on the desktop; true when it exits with status 0.
bool run_on(const harness::XServer& desktop, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar** env = g_environ_setenv(g_get_environ(), "DISPLAY", desktop.name.c_str(), TRUE);
  gint status = -1;
  const bool ran = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                nullptr, nullptr, &status, nullptr);
  g_strfreev(env);
  return ran && g_spawn_check_wait_status(status, nullptr);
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
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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

// The value of `name` in a process's environment.
std::string environment_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// lumivane-theme play on the desktop, and the nested window it opens.
struct Play {
  const harness::XServer* desktop = nullptr;
  std::unique_ptr<harness::Process> process;
  Window window = 0;
  int x = 0, y = 0;  // the nested screen's origin on the desktop

  std::string out() const { return process->stdout_text(); }
  std::string log() const { return "--- play said:\n" + out() + process->stderr_text(); }

  bool wait_out(const std::string& text, std::chrono::milliseconds timeout = play_timeout) const {
    return harness::wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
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
  // The processes it runs and the splash's private root, while it runs.
  std::set<pid_t> children() const { return descendants(process->pid); }
  std::string private_root() const {
    for (pid_t pid : children()) {
      const std::string sysroot = environment_of(pid, "LUMIVANE_SYSROOT");
      if (sysroot.starts_with("/tmp/lumivane-boot-")) return fs::path(sysroot).parent_path().string();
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

void start_play(Play& play, const harness::XServer& desktop, const harness::Sysroot& root,
                std::vector<std::string> args, const std::string& title) {
  harness::LaunchOptions options;
  options.binary = LUMIVANE_THEME_BINARY;
  options.args = {"play"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.push_back(root.dir);
  play.desktop = &desktop;
  play.process = harness::launch(&desktop, root, options);
  ASSERT_TRUE(play.process);
  const auto window = harness::find_window(desktop.display, title, play_timeout);
  ASSERT_TRUE(window) << play.log();
  play.window = *window;
  Window child;
  ASSERT_TRUE(XTranslateCoordinates(desktop.display, play.window, DefaultRootWindow(desktop.display),
                                    0, 0, &play.x, &play.y, &child));
}

// After play has ended: none of its processes is left and the private root
// is gone; nothing was written under ROOT.
void expect_clean_end(const std::set<pid_t>& children, const std::vector<std::string>& dirs,
                      const harness::Sysroot& root) {
  EXPECT_FALSE(children.empty());
  for (pid_t pid : children) {
    EXPECT_TRUE(harness::wait_until([&] { return !process_exists(pid); }, 10s))
        << "process " << pid << " (" << command_of(pid) << ") is left";
  }
  for (const std::string& dir : dirs) {
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(root.path("/var/run")));
}

// ---- Keys and a click, in 24 and 16 bits --------------------------------------------

class ThemePlay : public testing::TestWithParam<int> {};

TEST_P(ThemePlay, KeysAndATapDriveTheSplashInTheNestedWindow) {
  const int depth = GetParam();
  auto desktop = harness::start_xvfb(1024, 640, 24);
  ASSERT_TRUE(desktop);
  auto root = harness::make_sysroot();
  write_theme(*root);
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
  const std::set<pid_t> children = play.children();
  const std::vector<std::string> dirs = {play.private_root(), play.session_dir()};
  ASSERT_TRUE(play.key("q"));
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  EXPECT_NE(play.out().find("lumivane ended with status 0"), std::string::npos) << play.log();
  expect_clean_end(children, dirs, *root);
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

TEST(ThemePlayLive, SavedFilesBootAgainAndTheDesktopGoingEndsIt) {
  auto desktop = harness::start_xvfb(1024, 640, 24);
  ASSERT_TRUE(desktop);
  auto root = harness::make_sysroot();
  write_theme(*root);
  Play play;
  start_play(play, *desktop, *root, {}, "lumivane: custom (854x480, 24 bits)");
  ASSERT_TRUE(play.wait_centre(logo_rgb)) << std::hex << play.centre() << play.log();

  // A new logo: check runs, the splash boots again and shows it.
  const std::string logo = themes + "/custom/tarvo-logo.jpg";
  save(*root, logo, [](const std::string& path) {
    ASSERT_TRUE(harness::write_jpeg(path, 240, 160, new_logo_rgb));
  });
  ASSERT_TRUE(play.wait_out("== boot 2")) << play.log();
  ASSERT_TRUE(play.wait_centre(new_logo_rgb)) << std::hex << play.centre() << play.log();
  EXPECT_NE(play.out().find("check: No problems found."), std::string::npos) << play.log();

  // A broken logo: check's finding in the terminal, and the splash boots
  // with it all the same.
  save(*root, logo, [](const std::string& path) { std::ofstream(path).flush(); });
  ASSERT_TRUE(play.wait_out("== boot 3")) << play.log();
  EXPECT_NE(play.out().find("check: problem: " + fs::canonical(root->dir).string() + logo +
                            ": an empty file"),
            std::string::npos)
      << play.log();
  // This boot has shown its picture (the other logo): its start-up is over,
  // so the display going cannot fail it (slow under an emulator).
  ASSERT_TRUE(harness::wait_until([&] {
    const std::string out = play.out();
    const size_t boot = out.find("== boot 3");
    return boot != std::string::npos && out.find("the first picture on the screen", boot) != std::string::npos;
  }, play_timeout)) << play.log();
  ASSERT_TRUE(harness::wait_until([&] { return !play.private_root().empty(); }, play_timeout))
      << play.log();

  // The desktop's X server goes: the nested server with it, and play ends
  // everything else.
  const std::set<pid_t> children = play.children();
  const std::vector<std::string> dirs = {play.private_root(), play.session_dir()};
  harness::close_display(desktop->display);
  desktop->display = nullptr;
  ASSERT_EQ(kill(desktop->pid, SIGKILL), 0);
  // The splash never failed: it ended when its display went.
  EXPECT_EQ(play.process->wait_exit(play_timeout), 0) << play.log();
  expect_clean_end(children, dirs, *root);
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
  std::string path;  // PATH, when set
  int status;
  std::string message;
};

class ThemePlayRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(ThemePlayRefuses, WithAClearMessage) {
  const Refusal& r = GetParam();
  auto desktop = r.display ? harness::start_xvfb(320, 240, 24) : nullptr;
  auto root = harness::make_sysroot();
  harness::LaunchOptions options;
  options.binary = LUMIVANE_THEME_BINARY;
  options.args = r.args;
  if (!r.path.empty()) options.env.push_back("PATH=" + r.path);
  auto process = harness::launch(desktop.get(), *root, options);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->wait_exit(play_timeout), r.status) << process->stderr_text();
  EXPECT_NE(process->stderr_text().find(r.message), std::string::npos) << process->stderr_text();
}

const Refusal refusals[] = {
    {"NoDisplay", {"play", "/"}, false, "", 1,
     "set DISPLAY, or use `preview` for a contact sheet without one"},
    {"NoXephyr", {"play", "/"}, true, "/nonexistent", 1, "install Debian's package xserver-xephyr"},
    {"NoRoot", {"play", "/nonexistent/root"}, true, "", 2, "cannot read ROOT '/nonexistent/root'"},
    {"BadDepth", {"play", "--depth", "8", "/"}, true, "", 2, "invalid depth '8'"},
};

INSTANTIATE_TEST_SUITE_P(Errors, ThemePlayRefuses, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
