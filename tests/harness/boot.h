// What a boot through the lumivane binary needs around it: short video clips
// (Theora/Vorbis in Ogg, made with gst-launch-1.0), a private X server and
// root with the platform's peers faked over their real protocols (a private
// system bus, init reading the FIFO, the audio server), and the spinner as
// it shows on the screen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

struct ClipSpec {
  std::optional<uint32_t> video_rgb;  // solid colour 0xRRGGBB; none: audio only
  int video_frames = 10;              // at 30 frames per second
  int audio_buffers = 10;             // 1024 samples at 44.1 kHz each; 0: no audio
  int width = 160;
  int height = 120;
  int video_start_ms = 0;             // time of the first picture; the sound starts at 0
};

// Writes the clip to `path` (any name: playbin finds the type from the
// content), creating the parent directories. False on failure.
bool make_clip(const std::string& path, const ClipSpec& clip);

// Frames of a clip that must outlast a wait of the test (a clip whose end is
// not under test): `frames` at native speed, as many times more as this
// thread's waits are longer in this build.
int outlasting_frames(int frames);

// What a boot of a video style needs around the process, under `root`: the
// two logo pictures of "custom" in `logo_rgb`, the playlist and audio-server
// directories, a private system bus, a fake init reading the FIFO and a fake
// audio server whose volume step is `volume_step`.
struct BootPeers {
  std::unique_ptr<harness::Bus> bus;
  harness::Peer init;
  harness::Peer volume;
};
bool start_boot_peers(BootPeers& peers, const harness::Sysroot& root, uint32_t logo_rgb,
                      int volume_step);

// Everything a boot runs in: a fresh Xvfb, a private root and the peers above.
struct BootSpec {
  int width = 854, height = 480;
  uint32_t logo_rgb = 0xffffff;
  int volume_step = 7;
};
struct Boot {
  std::unique_ptr<harness::XServer> x;
  std::unique_ptr<harness::Sysroot> root;
  BootPeers peers;
};
bool start_boot(Boot& boot, const BootSpec& spec = {});

// The GL theme's textures as the demo theme has them, with the turning
// square a solid `square_rgb` (so that its place can be checked at any
// angle; see spinner_shown).
bool install_gl_textures(const harness::Sysroot& root, uint32_t square_rgb);

// Whether the screen shows the spinner of install_gl_textures: the turning
// square is W / 2.8 pixels a side and its centre lies W / 112 pixels left of
// and below the window centre (X coordinates, y down). Whatever its angle,
// the points of its inscribed circle show `square_rgb` and the points beyond
// its circumscribed circle the blue spinner background. `why` says what
// differed.
bool spinner_shown(const harness::Snapshot& shot, uint32_t square_rgb, std::string* why = nullptr);

// Waits until the spinner shows (whole-screen grabs, a few a second), at GL's
// pace.
bool wait_spinner(Display* display, uint32_t square_rgb, std::string* why = nullptr);
