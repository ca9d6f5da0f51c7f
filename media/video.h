// The start-up video: the playbin pipeline drawing into the splash window
// behind a colour key, the gate that waits for the playback resources (and in
// the GL style for the logo animation), and the playlist that follows.
#pragma once

#include <X11/Xlib.h>
#include <glib.h>
#include <gst/gst.h>

#include <cstdint>

#include "media/module.h"
#include "platform/resource/resource.h"

bool video_pipeline_create();
void video_gate_start();          // SIGUSR2
void video_stop();                // SIGTERM, SIGINT, SIGUSR1
void volume_mute_on_tap();        // a tap while the resources are granted

// The video's frame as the window shows it, once the window holds the
// colour key and until the video stops: the last frame the overlay sink
// keeps ("last-sample"), converted to packed 8-bit R, G, B rows from the
// top into `rgb` (rgb_size bytes), at the size and `place` at which the
// overlay shows it (the picture's display shape as large as fits, centred).
// VIDEO_FRAME_NONE while the window is not the video's; VIDEO_FRAME_FAILED,
// with `why` (why_size bytes) saying why, when the sink keeps no frame or it
// cannot be converted.
VideoFrameRead video_frame_read(unsigned char* rgb, size_t rgb_size, VideoPlace* place, char* why,
                                size_t why_size);

void audio_resources_acquire();
gboolean video_gate_tick(gpointer unused);
gboolean video_gate_wait_logo(gpointer unused);
void video_start();
void video_finish();

// The resource set's grant callback: only the full grant (audio and video
// playback) opens the gate.
void audio_resources_granted(ResourceSet* set, uint32_t granted, void* unused);

// Hands the splash window (user data: the DisplayContext) to the overlay sink
// that asks for one; runs on the GStreamer thread that posts the message.
GstBusSyncReply video_bus_sync_handler(GstBus* bus, GstMessage* message, gpointer context);

// End of stream / error: next playlist entry or finish; READY -> PAUSED of
// the pipeline: paint the colour key and play. Always keeps the watch.
gboolean video_bus_watch(GstBus* bus, GstMessage* message, gpointer context);

// Pixel of a 16-bit-per-component colour on a TrueColor visual with these
// masks, as the server would allocate it.
unsigned long truecolor_pixel(unsigned long red_mask, unsigned long green_mask,
                              unsigned long blue_mask, uint16_t red, uint16_t green,
                              uint16_t blue);

// The playbin element while it exists (for tests and diagnostics).
GstElement* video_pipeline_element();

// Forgets the gate and the start of the video, as in a new process, so that a
// test can run the whole sequence again. The pipeline must be stopped first.
void video_state_reset();
