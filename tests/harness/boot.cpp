/*
 * Prepares what a boot needs and judges the picture it leaves. start_boot makes the X server and
 * the root, then hands the root to start_boot_peers, which writes files and directories before
 * starting the processes that use them. install_gl_textures and spinner_shown belong together: the
 * colour put into the texture must be the one looked for on the screen. wait_spinner repeats that
 * look until it succeeds or time runs out. A false result leaves whatever was already made in
 * place.
 */
#include "tests/harness/boot.h"

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/harness.h"
#include "tests/harness/textures.h"

bool make_clip(const std::string& path, const ClipSpec& clip) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::vector<std::string> argv{"gst-launch-1.0", "-q"};
  auto add = [&](std::initializer_list<std::string> words) {
    argv.insert(argv.end(), words.begin(), words.end());
  };
  // The muxer is named here so that the video and audio branches added below can both end in
  // "mux.".
  add({"oggmux", "name=mux", "!", "filesink", "location=" + path});
  if (clip.video_rgb) {
    char colour[16];
    // The leading ff is the alpha byte, so 0x204080 becomes 0xff204080, opaque; the mask keeps the
    // rest at six digits.
    std::snprintf(colour, sizeof colour, "0xff%06x", *clip.video_rgb & 0xffffff);
    // The offset is in nanoseconds: 1500 ms gives 1500000000. It is widened to 64 bits first
    // because an int would overflow from 2148 ms on.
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
  // gst-launch is the machine's own: under an emulator the tests' processes
  // are of another architecture, and must not find its registry in theirs.
  const harness::ProgramRun run = harness::run_program(argv, {.env = {"GST_REGISTRY"}});
  // Both are asked for, since a failed pipeline can leave a file behind.
  return run.status == 0 && std::filesystem::exists(path);
}

// With a wait factor of 4, 30 frames become 120.
int outlasting_frames(int frames) { return frames * harness::wait_factor(); }

bool start_boot_peers(BootPeers& peers, const harness::Sysroot& root, uint32_t logo_rgb,
                      int volume_step) {
  const std::string custom = harness::themes_dir(root) + "/custom/";
  // Only the first picture takes logo_rgb; the end picture is black whatever the colour.
  if (!harness::write_jpeg(custom + "tarvo-logo.jpg", 64, 64, logo_rgb) ||
      !harness::write_jpeg(custom + "tarvo-logo-end.jpg", 64, 64, 0x000000)) {
    return false;
  }
  // The directories come before the peers: the audio server's socket cannot be bound in a
  // directory that does not exist.
  root.make_dir("/etc/hestrin.d");
  root.make_dir("/var/run/pulse");
  peers.bus = harness::start_bus(root);
  // The chain stops at the first peer that fails; those already started stay in `peers`, for the
  // caller to drop.
  return peers.bus &&
         harness::start_peer(peers.init, harness::build_path("bin/fake-init"),
                             {"--fifo", root.path("/var/run/upstart.fifo")},
                             root.dir + "/init.record") &&
         harness::start_peer(peers.volume, harness::build_path("bin/fake-mainvolume"),
                             {"--socket", root.path("/var/run/pulse/dbus-socket"), "--step",
                              std::to_string(volume_step)},
                             root.dir + "/volume.record");
}

bool start_boot(Boot& boot, const BootSpec& spec) {
  boot.x = harness::start_xvfb(spec.width, spec.height, 24);
  boot.root = harness::make_sysroot();
  // The order of the tests matters: the root is dereferenced only once it is known to exist.
  // Boot's members are destroyed in reverse order, so the peers go before the root they use.
  return boot.x && boot.root && start_boot_peers(boot.peers, *boot.root, spec.logo_rgb, spec.volume_step);
}

bool install_gl_textures(const harness::Sysroot& root, uint32_t square_rgb) {
  const std::string opengl = harness::themes_dir(root) + "/opengl/";
  std::filesystem::create_directories(opengl);
  std::error_code error;
  // A missing demo directory does not throw here: the loop runs zero times and `error` is tested
  // after it.
  for (const auto& entry : std::filesystem::directory_iterator(harness::build_path("demo-textures"), error)) {
    std::filesystem::copy_file(entry.path(), opengl + entry.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
  }
  const std::string square = harness::solid_pvr_texture(64, square_rgb);
  if (error || square.empty()) return false;
  // Written after the copies, so that a demo texture of the same name cannot replace the solid
  // square.
  root.write("/usr/share/Lumivane/themes/opengl/spinner-mask.pvr", square);
  return true;
}

namespace {

int channel(uint32_t rgb, int shift) { return int(rgb >> shift & 0xff); }

std::string hex(uint32_t rgb) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06x", rgb);
  return text;
}

}  // namespace

// Needs no knowledge of the square's angle, only of the two circles around its centre. `why` is
// written on failure alone and keeps its old text on success.
bool spinner_shown(const harness::Snapshot& shot, uint32_t square_rgb, std::string* why) {
  if (!shot.image) {
    if (why) *why = "no picture of the screen";
    return false;
  }
  const double width = shot.image->width, height = shot.image->height;
  // On 854 x 480 the centre is (419.375, 247.625) and half a side is 152.5 pixels.
  const double cx = width / 2.0 - width / 112.0, cy = height / 2.0 + width / 112.0;
  const double half = width / 5.6;
  const uint32_t centre = shot.rgb(int(cx), int(cy));
  if (!harness::colour_near(centre, square_rgb, 14)) {
    if (why) *why = "square centre " + hex(centre);
    return false;
  }
  // Twelve directions are tried. On 854 x 480 the inner points lie 146.5 pixels from the centre
  // and the outer ones about 221.7, six pixels clear of either circle.
  for (int degrees = 0; degrees < 360; degrees += 30) {
    const double a = degrees * M_PI / 180;
    const uint32_t inside = shot.rgb(int(cx + (half - 6) * std::cos(a)), int(cy + (half - 6) * std::sin(a)));
    const double far = half * std::sqrt(2.0) + 6;
    const uint32_t outside = shot.rgb(int(cx + far * std::cos(a)), int(cy + far * std::sin(a)));
    // The background's exact shade is not compared: blue must beat red by more than 4 and be no
    // less than green. 0x102030 passes; black and greys fail.
    const bool blue = channel(outside, 0) > channel(outside, 16) + 4 &&
                      channel(outside, 0) >= channel(outside, 8);
    if (!harness::colour_near(inside, square_rgb, 14) || !blue) {
      if (why) *why = "at " + std::to_string(degrees) + " degrees: inside " + hex(inside) +
                      ", outside " + hex(outside);
      return false;
    }
  }
  return true;
}

bool wait_spinner(Display* display, uint32_t square_rgb, std::string* why) {
  // The spinner stays once shown: a few grabs a second find it.
  const harness::WaitPace gl(harness::Pace::gl);
  // Each failed look overwrites `why`, so after a timeout it describes the last grab, and after a
  // success it may still hold an earlier reason.
  return harness::wait_until([&] { return spinner_shown(harness::snapshot(display), square_rgb, why); },
                             harness::default_timeout, std::chrono::milliseconds(50));
}
