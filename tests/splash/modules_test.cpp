// The video and GL code as modules of the process: a boot that only shows
// pictures loads neither GStreamer nor EGL, the first signal that needs one
// opens it, and a module that is missing, or made by another build, is
// logged once while the process goes on without its feature.
#include <gtest/gtest.h>

#include <elf.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

  // The binary copied into a directory of its own with its loop module (the
  // process's second half) and only the named modules beside it, as an
  // installation that lacks the others.
  std::string installation_with(std::initializer_list<const char*> modules) {
    const fs::path top = boot.root->dir + "/install";
    fs::create_directories(top / "bin");
    fs::create_directories(top / "lib/lumivane");
    fs::copy_file(build_path("bin/lumivane"), top / "bin/lumivane");
    fs::copy_file(build_path("lib/lumivane/loop.so"), top / "lib/lumivane/loop.so");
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

// ---- Without the loop module ----------------------------------------------------

// Without its loop module the process cannot run the main loop: the logo
// still shows and stays, the refusal is logged once, the signals that need
// the loop (the video's gate, the animations) change nothing, and SIGTERM
// still ends the process with status 0, through the same end as ever (the
// video pipeline, made at start-up, stopped; syslog closed). With the
// signal pipe, and without it (no descriptor left: the signals wait in a
// table).
class WithoutTheLoopModule : public Modules, public ::testing::WithParamInterface<const char*> {};

// Whether the process has taken every signal sent to it and sleeps again:
// none pending, its main thread waiting.
bool asleep_with_no_signal_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool sleeping = false;
  int pending_lines = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) sleeping = line.find("S (sleeping)") != std::string::npos;
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (line.find_first_not_of("0\t ", 7) != std::string::npos) return false;
      ++pending_lines;
    }
  }
  return sleeping && pending_lines == 2;
}

TEST_P(WithoutTheLoopModule, TheLogoStaysAndTermStillEndsTheProcess) {
  ASSERT_TRUE(make_clip(boot.root->path(first_video), {.video_rgb = clip_rgb, .video_frames = 30}));
  const std::string binary = installation_with({"notify.so", "media.so", "gl.so"});
  fs::remove(fs::path(binary).parent_path() / "../lib/lumivane/loop.so");
  write_theme_conf(*boot.root, "custom");
  LaunchOptions options;
  options.binary = binary;
  if (GetParam()) {
    options.env.push_back("LD_PRELOAD=" + build_path("lib/lumivane_syslog_shim.so") + " " +
                          build_path(std::string("lib/") + GetParam()));
  }
  process = harness::launch(boot.x.get(), *boot.root, options, boot.peers.bus.get());
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24)) << process->log();
  ASSERT_TRUE(logged(missing("loop.so"))) << process->log();
  EXPECT_EQ(process->stderr_text().find("pipe refused") != std::string::npos, GetParam() != nullptr);
  // The video's start-up ran as ever.
  EXPECT_TRUE(wait_until([&] { return maps_library(process->pid, "libgstreamer-1.0"); })) << process->log();

  for (int sig : {SIGUSR2, SIGSTKFLT, SIGUSR1, SIGUSR2}) process->signal(sig);
  EXPECT_TRUE(wait_until([&] { return !process->running() || asleep_with_no_signal_pending(process->pid); }));
  EXPECT_TRUE(process->running());
  EXPECT_TRUE(wait_rgb(boot.x->display, 160, 120, logo_rgb, 24)) << process->log();
  EXPECT_FALSE(maps_library(process->pid, "libEGL"));

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0) << process->log();
  EXPECT_EQ(process->syslog().back(), "closelog") << process->log();
  EXPECT_EQ(process->syslog_count_starting(missing("loop.so")), 1) << process->log();
  EXPECT_EQ(process->syslog_count_starting("syslog 3 "), 1) << process->log();
  EXPECT_TRUE(boot.peers.init.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Modules, WithoutTheLoopModule, ::testing::Values(nullptr, "pipe_refused.so"),
                         [](const auto& info) { return info.param ? "WithoutThePipe" : "WithThePipe"; });

// ---- What is read before the first picture ------------------------------------

// The shared libraries an ELF file names (DT_NEEDED), from its dynamic
// section and the string table that section links to.
template <typename Ehdr, typename Shdr, typename Dyn>
std::vector<std::string> needed_names(const std::string& elf) {
  std::vector<std::string> names;
  if (elf.size() < sizeof(Ehdr)) return names;
  Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  const auto section = [&](size_t index) {
    Shdr entry{};
    const size_t at = header.e_shoff + index * sizeof(Shdr);
    if (index < header.e_shnum && at + sizeof(Shdr) <= elf.size()) std::memcpy(&entry, elf.data() + at, sizeof entry);
    return entry;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Shdr strings = section(dynamic.sh_link);
    for (size_t at = dynamic.sh_offset; at + sizeof(Dyn) <= dynamic.sh_offset + dynamic.sh_size && at + sizeof(Dyn) <= elf.size();
         at += sizeof(Dyn)) {
      Dyn entry;
      std::memcpy(&entry, elf.data() + at, sizeof entry);
      if (entry.d_tag == DT_NEEDED && strings.sh_offset + entry.d_un.d_val < elf.size()) {
        names.emplace_back(elf.c_str() + strings.sh_offset + entry.d_un.d_val);
      }
    }
  }
  return names;
}

std::vector<std::string> needed_libraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string elf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (elf.size() <= EI_CLASS || elf.compare(0, SELFMAG, ELFMAG) != 0) return {};
  return elf[EI_CLASS] == ELFCLASS64 ? needed_names<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(elf)
                                     : needed_names<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(elf);
}

// GLib, and the pcre2 and libm that only it brings, are read after the first
// picture, with the main loop's module: neither the executable nor the
// notify module, which the process loads before that picture, needs them.
TEST(StartupModules, NeitherTheExecutableNorTheNotifyModuleNeedsGLib) {
  std::vector<std::string> refused = {"libglib-2.0.", "libgobject-2.0.", "libgio-2.0.", "libpcre2-8."};
#ifndef __SANITIZE_ADDRESS__
  // A sanitizer build's runtime, loaded before all else, needs libm itself,
  // and its links name libm everywhere.
  refused.push_back("libm.");
#endif
  for (const char* file : {"bin/lumivane", "lib/lumivane/notify.so"}) {
    const std::vector<std::string> needed = needed_libraries(build_path(file));
    EXPECT_TRUE(std::count(needed.begin(), needed.end(), "libc.so.6")) << file << " cannot be read";
    for (const std::string& library : needed) {
      for (const std::string& name : refused) {
        EXPECT_FALSE(library.starts_with(name)) << file << " needs " << library;
      }
    }
  }
  // The loop module does, and is where the main loop is.
  const std::vector<std::string> loop = needed_libraries(build_path("lib/lumivane/loop.so"));
  EXPECT_TRUE(std::count(loop.begin(), loop.end(), "libglib-2.0.so.0"));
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
