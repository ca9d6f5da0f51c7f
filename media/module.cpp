/*
 * Binds GStreamer's start and the video functions into one constant table.
 */
#include "media/module.h"

#include <gst/gst.h>

#include "media/video.h"

namespace {

void gstreamer_init(int* argc, char*** argv) { gst_init(argc, argv); }

}  // namespace

// Entries are positional: video_gate_start, video_stop and volume_mute_on_tap share one type, so
// swapping them still compiles.
extern "C" __attribute__((visibility("default"))) const MediaModule lumivane_media_module = {
    module_stamp<MediaModule>(),
    gstreamer_init, video_pipeline_create, video_gate_start, video_stop, volume_mute_on_tap,
    video_frame_read,
};
