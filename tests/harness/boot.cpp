#include "tests/video/clips.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/harness.h"

bool make_clip(const std::string& path, const ClipSpec& clip) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::vector<std::string> argv{"gst-launch-1.0", "-q"};
  auto add = [&](std::initializer_list<std::string> words) {
    argv.insert(argv.end(), words.begin(), words.end());
  };
  add({"oggmux", "name=mux", "!", "filesink", "location=" + path});
  if (clip.video_rgb) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "0xff%06x", *clip.video_rgb & 0xffffff);
    add({"videotestsrc", "num-buffers=" + std::to_string(clip.video_frames),
         "timestamp-offset=" + std::to_string(int64_t{clip.video_start_ms} * 1000000),
         "pattern=solid-color", std::string("foreground-color=") + colour, "!",
         "video/x-raw,format=I420,framerate=30/1,width=" + std::to_string(clip.width) +
             ",height=" + std::to_string(clip.height),
         "!", "theoraenc", "!", "queue", "!", "mux."});
  }
  if (clip.audio_buffers > 0) {
    add({"audiotestsrc", "num-buffers=" + std::to_string(clip.audio_buffers), "volume=0.1", "!",
         "audioconvert", "!", "vorbisenc", "!", "queue", "!", "mux."});
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // gst-launch is the machine's own: under an emulator the tests' processes
  // are of another architecture, and must not find its registry in theirs.
  g_auto(GStrv) env = g_environ_unsetenv(g_get_environ(), "GST_REGISTRY");
  int status = -1;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                    nullptr, nullptr, &status, &error)) {
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr) && std::filesystem::exists(path);
}

bool start_boot_peers(BootPeers& peers, const harness::Sysroot& root, uint32_t logo_rgb,
                      int volume_step) {
  const std::string custom = harness::themes_dir(root) + "/custom/";
  if (!harness::write_jpeg(custom + "tarvo-logo.jpg", 64, 64, logo_rgb) ||
      !harness::write_jpeg(custom + "tarvo-logo-end.jpg", 64, 64, 0x000000)) {
    return false;
  }
  root.make_dir("/etc/hestrin.d");
  root.make_dir("/var/run/pulse");
  peers.bus = harness::start_bus(root);
  return peers.bus &&
         harness::start_peer(peers.init, harness::build_path("bin/fake-init"),
                             {"--fifo", root.path("/var/run/upstart.fifo")},
                             root.dir + "/init.record") &&
         harness::start_peer(peers.volume, harness::build_path("bin/fake-mainvolume"),
                             {"--socket", root.path("/var/run/pulse/dbus-socket"), "--step",
                              std::to_string(volume_step)},
                             root.dir + "/volume.record");
}

std::optional<std::string> file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}
