// The video and GL code as modules of the process: a boot that only shows
// pictures loads neither GStreamer nor EGL, the first signal that needs one
// opens it, and a module that is missing, or made by another build, is
// logged once while the process goes on without its feature.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "media/module.h"
#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr uint32_t logo_rgb = 0xffffff;
constexpr uint32_t clip_rgb = 0x00ff00;

// Whether the process has a shared object whose file name starts with `name` mapped.
bool maps_library(pid_t pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return true;
  }
  return false;
}

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_boot(boot, {.width = 320, .height = 240, .logo_rgb = logo_rgb, .volume_step = 5}));
  }

  // The binary copied into a directory of its own, with only the named
  // modules beside it, as an installation that lacks the others.
  std::string installation_with(std::initializer_list<const char*> modules) {
    const fs::path top = boot.root->dir + "/install";
    fs::create_directories(top / "bin");
    fs::create_directories(top / "lib/lumivane");
    fs::copy_file(build_path("bin/lumivane"), top / "bin/lumivane");
    for (const char* module : modules) {
      fs::copy_file(build_path(std::string("lib/lumivane/") + module), top / "lib/lumivane" / module);
    }
    return (top / "bin/lumivane").string();
  }

  void launch(const std::string& theme, const std::string& binary = {}) {
    write_theme_conf(*boot.root, theme);
    LaunchOptions options;
    options.binary = binary;
    process = harness::launch(boot.x.get(), *boot.root, options, boot.peers.bus.get());
    ASSERT_TRUE(process);
  }

  // The error line for a module that is neither beside the binary nor in the
  // installation directory (taken under the private root).
  std::string missing(const std::string& module) const {
    return "syslog 3 Cannot load module " + boot.root->dir + LUMIVANE_MODULE_DIR "/" + module + ":";
  }

  bool logged(const std::string& prefix) const {
    return wait_until([&] { return process->syslog_count_starting(prefix) > 0; });
  }

  Boot boot;
  std::unique_ptr<Process> process;
};

TEST_F(Modules, PicturesAloneLoadNeitherGStreamerNorEglUntilASignalNeedsThem) {
  ASSERT_TRUE(write_jpeg(themes_dir(*boot.root) + "/default/a.jpg", 64, 48, 0x2040c0));
  launch("default");
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, 0x2040c0, 24)) << process->log();
  EXPECT_FALSE(maps_library(process->pid, "libgstreamer-1.0"));
  EXPECT_FALSE(maps_library(process->pid, "libEGL"));

  // The spinner needs GL.
  process->signal(SIGUSR1);
  EXPECT_TRUE(wait_until([&] { return maps_library(process->pid, "libEGL"); })) << process->log();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

TEST_F(Modules, MissingModulesAreLoggedOnceAndTheLogoStays) {
  launch("custom", installation_with({}));
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24)) << process->log();
  // Start-up wanted the notify module for the display and the media module
  // for the pipeline already.
  ASSERT_TRUE(logged(missing("media.so"))) << process->log();
  EXPECT_EQ(process->syslog_count_starting(missing("notify.so")), 1) << process->log();

  for (int sig : {SIGUSR2, SIGSTKFLT, SIGUSR2, SIGUSR1}) process->signal(sig);
  ASSERT_TRUE(logged(missing("gl.so"))) << process->log();
  EXPECT_TRUE(process->running());
  EXPECT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24));

  // SIGTERM's action runs after those of the signals before it.
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(process->syslog_count_starting(missing("notify.so")), 1) << process->log();
  EXPECT_EQ(process->syslog_count_starting(missing("media.so")), 1) << process->log();
  EXPECT_EQ(process->syslog_count_starting(missing("gl.so")), 1) << process->log();
  EXPECT_EQ(process->syslog_count_starting("syslog 3 "), 3) << process->log();
}

// Without GL there is no animation to wait for, as when its textures are
// missing: the start-up video follows the grant.
TEST_F(Modules, WithoutTheGlModuleTheGlThemeStillPlaysTheVideo) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video), {.video_rgb = clip_rgb, .video_frames = 300}));
  launch("opengl", installation_with({"notify.so", "media.so"}));
  ASSERT_TRUE(logged(missing("gl.so"))) << process->log();
  process->signal(SIGUSR2);
  EXPECT_TRUE(wait_rgb(boot.x->display, 160, 120, clip_rgb, 24)) << process->log();
  EXPECT_EQ(process->syslog_count_starting("syslog 3 "), 1) << process->log();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

// The media module needs no other module: without the notify module only the
// display-on request is lost; the video plays and its end reaches init. The
// refusal is told under the process's own syslog identity.
TEST_F(Modules, WithoutTheNotifyModuleTheVideoPlaysAndItsEndReachesInit) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video), {.video_rgb = clip_rgb, .video_frames = 30}));
  launch("custom", installation_with({"media.so", "gl.so"}));
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24)) << process->log();
  process->signal(SIGUSR2);
  EXPECT_TRUE(wait_rgb(boot.x->display, 160, 120, clip_rgb, 24)) << process->log();
  ASSERT_TRUE(wait_until([&] { return !boot.peers.init.calls().empty(); })) << process->log();
  EXPECT_EQ(boot.peers.init.calls(), std::vector<std::string>{"VIDEO_END"});

  const auto lines = process->syslog();
  const auto identity = std::find(lines.begin(), lines.end(), "openlog lumivane 1 24");
  const auto refusal = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(missing("notify.so"));
  });
  ASSERT_NE(refusal, lines.end()) << process->log();
  EXPECT_LT(identity, refusal) << process->log();
  EXPECT_EQ(process->syslog_count_starting("syslog 3 "), 1) << process->log();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

// Beside the executable first, then the installation's directory.
TEST_F(Modules, AModuleNotBesideTheBinaryIsTakenFromTheInstallationDirectory) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video), {.video_rgb = clip_rgb, .video_frames = 30}));
  const std::string binary = installation_with({"notify.so", "gl.so"});
  boot.root->make_dir(LUMIVANE_MODULE_DIR);
  fs::copy_file(build_path("lib/lumivane/media.so"), boot.root->path(LUMIVANE_MODULE_DIR "/media.so"));
  launch("custom", binary);
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24)) << process->log();
  process->signal(SIGUSR2);
  EXPECT_TRUE(wait_rgb(boot.x->display, 160, 120, clip_rgb, 24)) << process->log();
  ASSERT_TRUE(wait_until([&] { return !boot.peers.init.calls().empty(); })) << process->log();
  EXPECT_EQ(process->syslog_count_starting("syslog 3 "), 0) << process->log();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
}

// ---- Modules the process refuses ------------------------------------------------

struct Refused {
  std::string module;  // in lib/refused/, installed as media.so
  std::string reason;  // what the line says after "Cannot load module PATH: "
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.module; }

class RefusedModules : public Modules, public ::testing::WithParamInterface<Refused> {};

// The logo stays, nothing of the module is called, the line comes once and the
// process still ends as init asks.
TEST_P(RefusedModules, AreLoggedOnceAndNeverCalled) {
  const std::string binary = installation_with({"notify.so", "gl.so"});
  const fs::path beside = fs::path(binary).parent_path() / "../lib/lumivane/media.so";
  fs::copy_file(build_path("lib/refused/" + GetParam().module), beside);
  launch("custom", binary);
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24)) << process->log();
  std::string reason = GetParam().reason;
  if (reason.starts_with("PATH")) reason.replace(0, 4, beside.string());
  const std::string line = "syslog 3 Cannot load module " + beside.string() + ": " + reason;
  ASSERT_TRUE(logged(line)) << process->log();

  for (int sig : {SIGUSR2, SIGUSR2}) process->signal(sig);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0);
  EXPECT_EQ(process->syslog_count_starting(line), 1) << process->log();
  EXPECT_EQ(process->syslog_count_starting("syslog 3 "), 1) << process->log();
  EXPECT_EQ(process->syslog_count_starting("syslog 3 refused module called"), 0) << process->log();
}

std::vector<Refused> refused_modules() {
  const auto other_tables = [](size_t size) {
    return "built with other tables (a table of " + std::to_string(size) +
           " bytes; this process has " + std::to_string(sizeof(MediaModule)) + ")";
  };
  return {
      {"refused_old_table.so", other_tables(5 * sizeof(void*))},
      {"refused_later_table.so", other_tables(sizeof(MediaModule) + sizeof(void*))},
      // Its first bytes are a function's address, not a stamp.
      {"refused_same_size_table.so", "built with other tables (a table of "},
      {"refused_other_build.so", "built by another build (build id 0123456789abcdef-other; "
                                 "this process " LUMIVANE_BUILD_ID ")"},
      {"refused_no_table.so", "no lumivane_media_module"},
      // dlerror names the file again: PATH stands for it.
      {"refused_unresolved.so", "PATH: undefined symbol: lumivane_function_of_another_build"},
  };
}

INSTANTIATE_TEST_SUITE_P(Builds, RefusedModules, ::testing::ValuesIn(refused_modules()));

}  // namespace
