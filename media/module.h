// The media subsystem as the process reaches it: GStreamer's start, the video
// pipeline, its start gate, the tap and the frame the video shows, one table
// exported by the module that the process opens at their first use.
#pragma once

#include <cstddef>

#include "core/module_stamp.h"

// What reading the video's frame as the window shows it gave
// (media/video.h, video_frame_read).
enum VideoFrameRead { VIDEO_FRAME_NONE = 0, VIDEO_FRAME_READ = 1, VIDEO_FRAME_FAILED = 2 };

// Where in the window the overlay shows the video's picture.
struct VideoPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MediaModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  void (*gstreamer_init)(int* argc, char*** argv);
  bool (*video_pipeline_create)();
  void (*video_gate_start)();
  void (*video_stop)();
  void (*volume_mute_on_tap)();
  VideoFrameRead (*video_frame_read)(unsigned char* rgb, size_t rgb_size, VideoPlace* place,
                                     char* why, size_t why_size);
};

// The name under which the module exports its table.
inline constexpr const char* media_module_symbol = "lumivane_media_module";
