// The media subsystem as the process reaches it: GStreamer's start, the video
// pipeline, its start gate and the tap, one table exported by the module that
// the process opens at their first use.
#pragma once

#include "core/module_stamp.h"

struct MediaModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  void (*gstreamer_init)(int* argc, char*** argv);
  bool (*video_pipeline_create)();
  void (*video_gate_start)();
  void (*video_stop)();
  void (*volume_mute_on_tap)();
};

// The name under which the module exports its table.
inline constexpr const char* media_module_symbol = "lumivane_media_module";
