#include "media/video.h"

#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>
#include <syslog.h>

#include <bit>
#include <string>

#include "core/display.h"
#include "core/state.h"
#include "core/sysroot.h"
#include "media/video_end.h"
#include "media/playlist.h"
#include "media/volume.h"

namespace {

constexpr guint gate_period_ms = 140;

// playbin flags: video, audio, native audio, native video. No subtitles, no
// visualisation, no software volume, and no converters: the overlay sink
// takes the decoders' own formats.
constexpr guint playbin_flags = 0x63;

// The overlay shows the video wherever the window has this colour (0xRRGGBB).
constexpr gint sink_colorkey = 0x140014;
// The same colour as XColor components: each 8-bit component repeated.
constexpr uint16_t key_red = 0x1414, key_green = 0x0000, key_blue = 0x1414;

constexpr const char* first_video_uri =
    "file:///usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";

constexpr uint32_t playback_resources = RESOURCE_AUDIO_PLAYBACK | RESOURCE_VIDEO_PLAYBACK;

GstElement* video_pipeline = nullptr;
// True from the first colour-key paint until video_stop: the window is the
// video's, and what it shows is the overlay's.
bool video_on_window = false;
// True from video_start until video_finish: video_finish acts once per start.
bool video_playing = false;
PlaylistDir* playlist_dir = nullptr;
char* playlist_video_uri = nullptr;
char* playlist_sound = nullptr;
int32_t playlist_duration = 0;

// Init sends SIGUSR2 once per boot. A repeated one while a gate waits, or
// after the video has been started, would request the resources again and
// restart the boot video from its beginning; it is ignored instead.
bool gate_running = false;
bool video_started = false;
// The gate timer in force (tick or logo wait), 0 when none runs.
guint gate_source = 0;

// What a gate timer returns when the gate is over.
gboolean gate_ends() {
  gate_running = false;
  gate_source = 0;
  return G_SOURCE_REMOVE;
}

void request_state(GstState state) {
  if (video_pipeline) gst_element_set_state(video_pipeline, state);
}

// The colour-key pixel in the screen's default colormap. On a TrueColor
// visual the pixel follows from the masks even when the allocation fails;
// otherwise there is no pixel to trust and nothing is painted.
bool colour_key_pixel(const DisplayContext* context, unsigned long* pixel) {
  XColor colour{};
  colour.red = key_red;
  colour.green = key_green;
  colour.blue = key_blue;
  colour.flags = DoRed | DoGreen | DoBlue;
  const Colormap colormap = DefaultColormap(context->display, context->screen_number);
  if (XAllocColor(context->display, colormap, &colour)) {
    *pixel = colour.pixel;
    return true;
  }
  const Visual* visual = context->visual;
  if (visual && visual->c_class == TrueColor) {
    *pixel = truecolor_pixel(visual->red_mask, visual->green_mask, visual->blue_mask, key_red,
                             key_green, key_blue);
    return true;
  }
  return false;
}

void paint_colour_key(const DisplayContext* context) {
  if (!context || !context->display) return;
  unsigned long pixel = 0;
  if (!colour_key_pixel(context, &pixel)) return;
  display_fill(context, pixel);
  // The overlay draws through its own connection once PLAYING is asked for:
  // the key must have reached the screen by then, not only the socket.
  XSync(context->display, False);
  video_on_window = true;
}

// Converts the video frame of `sample` into packed RGB at `place`'s size.
bool convert_frame(GstSample* sample, const GstVideoInfo& in, const VideoPlace& place,
                   unsigned char* rgb, size_t rgb_size, std::string& why) {
  GstVideoInfo out;
  gst_video_info_set_format(&out, GST_VIDEO_FORMAT_RGB, guint(place.width), guint(place.height));
  // The converter changes neither the frame rate nor the interlacing.
  GST_VIDEO_INFO_FPS_N(&out) = GST_VIDEO_INFO_FPS_N(&in);
  GST_VIDEO_INFO_FPS_D(&out) = GST_VIDEO_INFO_FPS_D(&in);
  GST_VIDEO_INFO_INTERLACE_MODE(&out) = GST_VIDEO_INFO_INTERLACE_MODE(&in);
  // Rows packed one after the other, as the caller's buffer has them.
  out.stride[0] = place.width * 3;
  out.size = gsize(out.stride[0]) * gsize(place.height);
  if (rgb_size < out.size) {
    why = "the frame's " + std::to_string(place.width) + "x" + std::to_string(place.height) +
          " pixels do not fit the window";
    return false;
  }
  GstVideoFrame in_frame, out_frame;
  if (!gst_video_frame_map(&in_frame, &in, gst_sample_get_buffer(sample), GST_MAP_READ)) {
    why = "the video sink's frame cannot be read";
    return false;
  }
  GstBuffer* target = gst_buffer_new_wrapped_full(GstMemoryFlags(0), rgb, rgb_size, 0, out.size,
                                                  nullptr, nullptr);
  const bool mapped = gst_video_frame_map(&out_frame, &out, target, GST_MAP_WRITE);
  GstVideoConverter* converter = mapped ? gst_video_converter_new(&in, &out, nullptr) : nullptr;
  if (converter) {
    gst_video_converter_frame(converter, &in_frame, &out_frame);
    gst_video_converter_free(converter);
  } else {
    why = "the video's " + std::string(gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&in))) +
          " frames cannot be converted";
  }
  if (mapped) gst_video_frame_unmap(&out_frame);
  gst_buffer_unref(target);
  gst_video_frame_unmap(&in_frame);
  return converter != nullptr;
}

// Drops what the pipeline still had queued for the entry that just ended (a
// second error of the same failure, an end of stream racing an error), so
// that one ended entry advances the playlist by exactly one.
void drop_pending_messages() {
  GstBus* bus = gst_element_get_bus(video_pipeline);
  gst_bus_set_flushing(bus, TRUE);
  gst_bus_set_flushing(bus, FALSE);
  gst_object_unref(bus);
}

// Reads the next playlist entry that names a video. playbin neither plays
// nor reports anything for a missing URI, which would stall the playlist, so
// an entry without a video ends at once, as a failed one does.
bool read_next_video() {
  while (true) {
    g_clear_pointer(&playlist_video_uri, g_free);
    g_clear_pointer(&playlist_sound, g_free);
    if (!playlist_dir ||
        !read_conf_file(playlist_dir, &playlist_video_uri, &playlist_sound, &playlist_duration)) {
      return false;
    }
    if (playlist_video_uri && *playlist_video_uri) return true;
  }
}

void next_entry() {
  if (!read_next_video()) {
    video_finish();
    return;
  }
  if (!video_pipeline) return;
  gst_element_set_state(video_pipeline, GST_STATE_READY);
  drop_pending_messages();
  g_object_set(video_pipeline, "uri", playlist_video_uri, nullptr);
  gst_element_set_state(video_pipeline, GST_STATE_PAUSED);
}

}  // namespace

unsigned long truecolor_pixel(unsigned long red_mask, unsigned long green_mask,
                              unsigned long blue_mask, uint16_t red, uint16_t green,
                              uint16_t blue) {
  const auto component = [](unsigned long mask, uint16_t value) -> unsigned long {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    // The top `bits` bits of the 16-bit value, as the server truncates.
    const unsigned long scaled =
        bits >= 16 ? static_cast<unsigned long>(value) << (bits - 16) : value >> (16 - bits);
    return (scaled << shift) & mask;
  };
  return component(red_mask, red) | component(green_mask, green) | component(blue_mask, blue);
}

bool video_pipeline_create() {
  video_pipeline = gst_element_factory_make("playbin", "play");
  if (!video_pipeline) return false;
  // Owned here, not by a parent bin.
  gst_object_ref_sink(video_pipeline);
  g_object_set(video_pipeline, "flags", playbin_flags, nullptr);

  GstElement* sink = gst_element_factory_make("omapxvsink", "sink");
  if (!sink) return false;
  g_object_set(sink, "colorkey", sink_colorkey, nullptr);
  g_object_set(video_pipeline, "video-sink", sink, nullptr);

  DisplayContext* context = display_context();
  GstBus* bus = gst_element_get_bus(video_pipeline);
  gst_bus_set_sync_handler(bus, video_bus_sync_handler, context, nullptr);
  gst_bus_add_watch(bus, video_bus_watch, context);
  gst_object_unref(bus);
  return true;
}

void video_gate_start() {
  if (gate_running || video_started) return;
  gate_running = true;
  audio_resources_acquire();
  gate_source = g_timeout_add(gate_period_ms, video_gate_tick, nullptr);
}

void audio_resources_acquire() {
  // The set is never released: it stays with the resource library for the
  // life of the process.
  ResourceSet* set =
      resource_set_create("player", playback_resources, 0, 0, audio_resources_granted, nullptr);
  resource_set_configure_audio(set, "lumivane", 0, nullptr);
  resource_set_acquire(set);
}

void audio_resources_granted(ResourceSet*, uint32_t granted, void*) {
  if (granted == playback_resources) audio_granted = true;
}

gboolean video_gate_tick(gpointer) {
  if (!audio_granted) return G_SOURCE_CONTINUE;
  switch (splash_style) {
    case STYLE_LOGO_VIDEO:
      video_start();
      return gate_ends();
    case STYLE_GL_ANIMATION:
      if (!window_focused) {
        video_start();
        return gate_ends();
      }
      // The animation stops at its next end point and says so in logo_finished.
      logo_finish_requested = true;
      gate_source = g_timeout_add(gate_period_ms, video_gate_wait_logo, nullptr);
      return G_SOURCE_REMOVE;
    default:
      return gate_ends();
  }
}

gboolean video_gate_wait_logo(gpointer) {
  if (!logo_finished) return G_SOURCE_CONTINUE;
  video_start();
  return gate_ends();
}

void video_start() {
  syslog(LOG_DEBUG, "Start playing video(s)");
  video_started = true;
  if (!playlist_dir) playlist_dir = playlist_dir_open();
  if (video_pipeline) {
    const std::string uri = sysroot_uri(first_video_uri);
    g_object_set(video_pipeline, "uri", uri.c_str(), nullptr);
    gst_element_set_state(video_pipeline, GST_STATE_PAUSED);
  }
  video_playing = true;
  logo_finished = true;
}

GstBusSyncReply video_bus_sync_handler(GstBus*, GstMessage* message, gpointer context) {
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
  // The window id is written once before the pipeline exists; reading it
  // here on a streaming thread needs no lock.
  const auto* display = static_cast<const DisplayContext*>(context);
  GstObject* source = GST_MESSAGE_SRC(message);
  if (display && display->window != 0 && source && GST_IS_VIDEO_OVERLAY(source)) {
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(source), display->window);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

gboolean video_bus_watch(GstBus*, GstMessage* message, gpointer context) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
      // A failed entry ends like a finished one; the error itself is not read.
      next_entry();
      break;
    case GST_MESSAGE_STATE_CHANGED: {
      if (!video_pipeline || GST_MESSAGE_SRC(message) != GST_OBJECT_CAST(video_pipeline)) break;
      GstState old_state, new_state;
      gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
      if (old_state != GST_STATE_READY || new_state != GST_STATE_PAUSED) break;
      // Prerolled: open the overlay with the colour key, then play.
      paint_colour_key(static_cast<const DisplayContext*>(context));
      request_state(GST_STATE_PLAYING);
      break;
    }
    default:
      break;
  }
  return TRUE;
}

void video_finish() {
  if (!video_playing) return;
  video_playing = false;
  // The last frame stays on the overlay.
  request_state(GST_STATE_PAUSED);
  volume_control(false);
  notify_video_end();
  syslog(LOG_DEBUG, "Playing finished");
}

void video_stop() {
  if (!video_pipeline) return;
  playlist_dir_free(playlist_dir);
  playlist_dir = nullptr;
  GstBus* bus = gst_element_get_bus(video_pipeline);
  gst_bus_remove_watch(bus);
  gst_object_unref(bus);
  gst_element_set_state(video_pipeline, GST_STATE_NULL);
  gst_object_unref(video_pipeline);
  video_pipeline = nullptr;
  video_on_window = false;
  volume_control(false);
}

void volume_mute_on_tap() {
  if (video_pipeline) volume_control(true);
}

VideoFrameRead video_frame_read(unsigned char* rgb, size_t rgb_size, VideoPlace* place, char* why,
                                size_t why_size) {
  const DisplayContext* context = display_context();
  if (!video_pipeline || !video_on_window || !context) return VIDEO_FRAME_NONE;
  std::string reason;
  GstElement* sink = nullptr;
  GstSample* sample = nullptr;
  g_object_get(video_pipeline, "video-sink", &sink, nullptr);
  if (!sink) {
    reason = "the pipeline has no video sink";
  } else if (!g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "last-sample")) {
    reason = "the video sink keeps no last frame";
  } else {
    g_object_get(sink, "last-sample", &sample, nullptr);
    if (!sample) reason = "the video sink holds no frame";
  }
  GstVideoInfo in;
  if (sample && !gst_video_info_from_caps(&in, gst_sample_get_caps(sample))) {
    reason = "the video sink's frame has no video format";
  } else if (sample) {
    // Placed as the overlay places it: the picture's display shape, as
    // large as the window allows, centred.
    const gint par_n = GST_VIDEO_INFO_PAR_N(&in) > 0 ? GST_VIDEO_INFO_PAR_N(&in) : 1;
    const gint par_d = GST_VIDEO_INFO_PAR_D(&in) > 0 ? GST_VIDEO_INFO_PAR_D(&in) : 1;
    const GstVideoRectangle video{0, 0, gint(gint64{GST_VIDEO_INFO_WIDTH(&in)} * par_n / par_d),
                                  GST_VIDEO_INFO_HEIGHT(&in)};
    const GstVideoRectangle window{0, 0, context->width, context->height};
    GstVideoRectangle shown{};
    gst_video_center_rect(&video, &window, &shown, TRUE);
    *place = {shown.x, shown.y, shown.w, shown.h};
    if (shown.w <= 0 || shown.h <= 0) reason = "the video sink's frame is empty";
    else convert_frame(sample, in, *place, rgb, rgb_size, reason);
  }
  if (sample) gst_sample_unref(sample);
  if (sink) gst_object_unref(sink);
  if (!reason.empty()) {
    g_strlcpy(why, reason.c_str(), why_size);
    return VIDEO_FRAME_FAILED;
  }
  return VIDEO_FRAME_READ;
}

GstElement* video_pipeline_element() { return video_pipeline; }

void video_state_reset() {
  if (gate_source) g_source_remove(gate_source);
  gate_source = 0;
  video_playing = false;
  gate_running = false;
  video_started = false;
  g_clear_pointer(&playlist_video_uri, g_free);
  g_clear_pointer(&playlist_sound, g_free);
  playlist_duration = 0;
}
