// Test media for the video tests: short Theora/Vorbis clips in Ogg made with
// gst-launch-1.0.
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

// The entire content of a file, or nullopt when it does not exist.
std::optional<std::string> file_content(const std::string& path);
