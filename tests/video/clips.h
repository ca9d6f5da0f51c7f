// Test media for the video tests: short Theora/Vorbis clips in Ogg made with
// gst-launch-1.0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ClipSpec {
  std::optional<uint32_t> video_rgb;  // solid colour 0xRRGGBB; none: audio only
  int video_frames = 10;              // at 30 frames per second
  int audio_buffers = 10;             // 1024 samples at 44.1 kHz each; 0: no audio
  int width = 160;
  int height = 120;
};

// Writes the clip to `path` (any name: playbin finds the type from the
// content), creating the parent directories. False on failure.
bool make_clip(const std::string& path, const ClipSpec& spec);

// The entire content of a file, or nullopt when it does not exist.
std::optional<std::string> file_content(const std::string& path);
