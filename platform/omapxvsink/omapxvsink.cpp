#include "platform/omapxvsink/omapxvsink.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <gst/app/gstappsink.h>
#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <initializer_list>

// Inside: videoscale ! videoconvert ! capsfilter ! appsink, behind a ghost
// sink pad that accepts any raw video. Scaling runs before the conversion so
// that it works on the decoder's (usually smaller) YUV frames. The video is
// placed as an overlay that keeps the picture's shape places it: as large as
// the window allows, centred (gst_video_center_rect of its display size in
// the window); the capsfilter asks for that size with square pixels, in the
// pixel layout of the window's visual, and each frame goes to its place with
// one XPutImage. What the window shows beside the picture is painted black
// into the window itself, as overlay sinks paint their borders.
//
// The colour key: the handset's overlay plane shows video only where the
// window holds the key colour, so nothing of a video is seen before the
// application has painted the key, and once the application draws anything
// else over the picture's place, the video is hidden there. The stand-in
// draws the frames into the window itself, as the screen would show the
// plane through the key: a frame only while the window's centre shows the
// key as far as the stand-in can tell, that is once the screen there has
// shown the key since the current stream began, and for as long as no other
// client has drawn over the picture's place with anything but the key (seen
// with the DAMAGE extension, the stand-in's own drawing set apart by a
// server grab). The prerolled frame is never drawn in PAUSED: it is the
// first frame drawn in PLAYING.
//
// When the stream stops (PAUSED -> READY) the plane goes and the window's
// own content shows again: the key, wherever the plane still showed video.
// The stand-in paints the key back there, unless the application had drawn
// over it.
//
// With LUMIVANE_OVERLAY_HIDDEN=1 in the environment the frames go nowhere
// this machine's screen could show, as on the handset, whose plane no X
// request reads: the window keeps the key where the video would be (the
// borders are still painted).
//
// The last frame shown stays in "last-sample" (the buffer and caps as the
// sink received them, before its own scaling), as in every GStreamer sink,
// until the stream stops (PAUSED -> READY); "enable-last-sample" turns that
// off.
//
// A stream begins at READY -> PAUSED and at every stream-start event that
// names another stream (a new group or stream id, also in PLAYING). From
// then on nothing of the stream before is drawn: the frame kept for expose
// goes, the key must be seen again, and a frame is drawn only if it came
// after that stream-start.
//
// Window hand-over: the application gets a "prepare-window-handle" message
// whose source is this bin, at READY -> PAUSED, before the first caps.

struct _GstOmapXvSink {
  GstBin parent;

  GstElement* scale;
  GstElement* convert;
  GstElement* filter;
  GstElement* sink;

  GMutex lock;            // guards the fields below and every use of `display`
  guintptr window;        // 0 until the application hands one over
  gint colorkey;
  bool hidden;            // LUMIVANE_OVERLAY_HIDDEN: frames never reach the window
  Display* display;       // own connection: geometry, the key check, drawing
  GC gc;                  // on `window`, made at the first frame drawn
  Visual* visual;         // the window's, with its depth
  int depth;
  int window_width;       // 0 when unknown
  int window_height;
  int input_width;        // display size of the video received; 0 when unknown
  int input_height;
  int picture_width;      // size the capsfilter asks for
  int picture_height;
  GstVideoFormat format;  // pixel layout of the window's visual
  int damage_event_base;  // -1: no DAMAGE extension, the key is trusted per stream
  Damage damage;          // on `window`, made at the first frame drawn
  bool keyed;             // the window holds the key at the picture's place
  GstVideoRectangle shown;  // where the last frame was drawn, in the window
  GstSample* last_drawn;  // of the current stream, redrawn on expose
  GstCaps* input_caps;    // of the video received
  GstBuffer* incoming;    // the frame on its way through the scaling
  bool keep_last_sample;
  GstSample* last_sample; // the last frame shown, as received
  guint64 stream;         // counts the streams begun; the current one's number
  gchar* stream_id;       // the current stream's id from its stream-start, or null
  guint group_id;         // and its group, when it has one
  bool has_group;
};

GST_DEBUG_CATEGORY_STATIC(omap_xv_sink_debug);
#define GST_CAT_DEFAULT omap_xv_sink_debug

namespace {

enum { PROP_0, PROP_COLORKEY, PROP_ENABLE_LAST_SAMPLE, PROP_LAST_SAMPLE };

constexpr gint default_colorkey = 0x000000;

void overlay_init(GstVideoOverlayInterface* iface);

}  // namespace

G_DEFINE_TYPE_WITH_CODE(GstOmapXvSink, gst_omap_xv_sink, GST_TYPE_BIN,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_VIDEO_OVERLAY, overlay_init))

namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

// The raw video format whose bytes are the pixels of `visual` at `depth`.
GstVideoFormat visual_format(Display* display, const Visual* visual, int depth) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  int bits_per_pixel = 0;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) bits_per_pixel = formats[i].bits_per_pixel;
  }
  if (formats) XFree(formats);
  if (bits_per_pixel == 0) return GST_VIDEO_FORMAT_UNKNOWN;
  const int endianness = ImageByteOrder(display) == LSBFirst ? G_LITTLE_ENDIAN : G_BIG_ENDIAN;
  return gst_video_format_from_masks(depth, bits_per_pixel, endianness,
                                     static_cast<guint>(visual->red_mask),
                                     static_cast<guint>(visual->green_mask),
                                     static_cast<guint>(visual->blue_mask), 0);
}

// Where a video of `input_width` x `input_height` (its display size) goes in
// a window of `width` x `height`: as large as fits with its shape, centred.
// The whole window while the video's size is not known.
GstVideoRectangle picture_place(int input_width, int input_height, int width, int height) {
  GstVideoRectangle window{0, 0, width, height};
  if (input_width <= 0 || input_height <= 0) return window;
  GstVideoRectangle video{0, 0, input_width, input_height};
  GstVideoRectangle place{};
  gst_video_center_rect(&video, &window, &place, TRUE);
  return place;
}

// Asks the capsfilter for the picture's size in the window and the window's
// pixel layout. Runs on whichever thread hands over the window, changes the
// state or brings new caps; videoscale renegotiates by itself when the caps
// change during playback.
void fit_to_window(GstOmapXvSink* self) {
  if (!self->filter) return;
  g_mutex_lock(&self->lock);
  int width = 0, height = 0;
  GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
  XWindowAttributes attributes{};
  if (self->display && self->window &&
      XGetWindowAttributes(self->display, static_cast<Window>(self->window), &attributes)) {
    width = attributes.width;
    height = attributes.height;
    format = visual_format(self->display, attributes.visual, attributes.depth);
    self->visual = attributes.visual;
    self->depth = attributes.depth;
  }
  const GstVideoRectangle place =
      picture_place(self->input_width, self->input_height, width, height);
  const bool changed = width != self->window_width || height != self->window_height ||
                       format != self->format || place.w != self->picture_width ||
                       place.h != self->picture_height;
  self->window_width = width;
  self->window_height = height;
  self->picture_width = place.w;
  self->picture_height = place.h;
  self->format = format;
  g_mutex_unlock(&self->lock);
  if (!changed) return;

  GstCaps* caps = nullptr;
  if (place.w > 0 && place.h > 0 && format != GST_VIDEO_FORMAT_UNKNOWN) {
    caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                               gst_video_format_to_string(format), "width", G_TYPE_INT, place.w,
                               "height", G_TYPE_INT, place.h, "pixel-aspect-ratio",
                               GST_TYPE_FRACTION, 1, 1, nullptr);
  } else {
    caps = gst_caps_new_any();
  }
  GST_DEBUG_OBJECT(self, "scaling to %dx%d %s", place.w, place.h, gst_video_format_to_string(format));
  g_object_set(self->filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// Whether the screen at the window's centre shows the colour key, within a
// step of the screen's colour precision. Read from the root window, as the
// overlay sees the screen; a centre off the screen shows nothing.
bool screen_shows_key(GstOmapXvSink* self) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(self->display, static_cast<Window>(self->window), &attributes) ||
      attributes.map_state != IsViewable) {
    return false;
  }
  Screen* screen = attributes.screen;
  Window child;
  int x = 0, y = 0;
  if (!XTranslateCoordinates(self->display, static_cast<Window>(self->window),
                             RootWindowOfScreen(screen), attributes.width / 2,
                             attributes.height / 2, &x, &y, &child) ||
      x < 0 || y < 0 || x >= WidthOfScreen(screen) || y >= HeightOfScreen(screen)) {
    return false;
  }
  XImage* image = XGetImage(self->display, RootWindowOfScreen(screen), x, y, 1, 1, AllPlanes,
                            ZPixmap);
  if (!image) return false;
  XColor colour{};
  colour.pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  XQueryColor(self->display, DefaultColormapOfScreen(screen), &colour);

  // A channel of n bits holds the key to within 2^(8-n) of its 8-bit value.
  const Visual* visual = DefaultVisualOfScreen(screen);
  int bits = visual->bits_per_rgb;
  if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
    for (unsigned long mask : {visual->red_mask, visual->green_mask, visual->blue_mask}) {
      bits = std::min(bits, std::popcount(mask));
    }
  }
  const int step = bits >= 8 ? 1 : 1 << (8 - bits);
  const int seen[] = {colour.red >> 8, colour.green >> 8, colour.blue >> 8};
  const int key[] = {(self->colorkey >> 16) & 0xff, (self->colorkey >> 8) & 0xff,
                     self->colorkey & 0xff};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(seen[i] - key[i]) > step) return false;
  }
  return true;
}

// Puts the sample's frame into the window, centred, once the key has been

// The DAMAGE extension on the stand-in's connection and a damage record on
// the window, made once each; without the extension the key is trusted for
// the whole stream. Called with the lock held.
void damage_ensure_locked(GstOmapXvSink* self) {
  if (self->damage_event_base == 0) {
    int event_base = 0, error_base = 0, major = 1, minor = 1;
    self->damage_event_base =
        XDamageQueryExtension(self->display, &event_base, &error_base) &&
                XDamageQueryVersion(self->display, &major, &minor)
            ? event_base
            : -1;
  }
  if (self->damage_event_base > 0 && self->damage == 0) {
    self->damage = XDamageCreate(self->display, static_cast<Window>(self->window),
                                 XDamageReportRawRectangles);
  }
}

bool overlaps(const XRectangle& a, const GstVideoRectangle& b) {
  return a.x < b.x + b.w && b.x < a.x + a.width && a.y < b.y + b.h && b.y < a.y + a.height;
}

// Takes every drawing on the window reported since the last call, and
// forgets it; true when any of it covered part of `place`. Called with the
// lock held and the server grabbed, after a round trip, so that the reports
// are all in.
bool window_drawn_over_locked(GstOmapXvSink* self, const GstVideoRectangle& place) {
  if (self->damage == 0) return false;
  bool over = false;
  XEvent event;
  while (XCheckTypedEvent(self->display, self->damage_event_base + XDamageNotify, &event)) {
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (notify.damage == self->damage && overlaps(notify.area, place)) over = true;
  }
  XDamageSubtract(self->display, self->damage, None, None);
  return over;
}

// The pixel of the colour key in the screen's default colormap.
bool key_pixel(GstOmapXvSink* self, unsigned long* pixel) {
  XColor colour{};
  colour.red = static_cast<unsigned short>(((self->colorkey >> 16) & 0xff) * 0x101);
  colour.green = static_cast<unsigned short>(((self->colorkey >> 8) & 0xff) * 0x101);
  colour.blue = static_cast<unsigned short>((self->colorkey & 0xff) * 0x101);
  colour.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(self->display, DefaultColormap(self->display, DefaultScreen(self->display)),
                   &colour)) {
    return false;
  }
  *pixel = colour.pixel;
  return true;
}

// The window's own drawing (the borders, the key) and the frames: done
// inside a server grab, with what others drew before taken first and the
// stand-in's own drawing forgotten after, so that the damage reports tell
// the application's drawing from the stand-in's. Called with the lock held.
template <typename Draw>
void draw_grabbed_locked(GstOmapXvSink* self, Draw&& draw) {
  damage_ensure_locked(self);
  XGrabServer(self->display);
  XSync(self->display, False);
  draw();
  XSync(self->display, False);
  if (self->damage != 0) window_drawn_over_locked(self, {0, 0, 0, 0});
  XUngrabServer(self->display);
  XFlush(self->display);
}

// Whether the window holds the key where the picture goes: seen once per
// stream, then believed until another client draws over that place (the
// server grabbed). Called with the lock held.
bool window_keyed_locked(GstOmapXvSink* self, const GstVideoRectangle& place) {
  if (window_drawn_over_locked(self, place) || !self->keyed) self->keyed = screen_shows_key(self);
  return self->keyed;
}

// Shows the sample's frame in its place while the window holds the key
// there, painting the borders black; false when it was not shown. Called
// with the lock held.
bool draw_locked(GstOmapXvSink* self, GstSample* sample) {
  if (!self->display || !self->window || !self->visual) return false;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
      GST_VIDEO_INFO_FORMAT(&info) != self->format) {
    return false;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
    return false;
  }
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  const GstVideoRectangle place{std::max(0, (self->window_width - width) / 2),
                                std::max(0, (self->window_height - height) / 2), width, height};
  const auto window = static_cast<Window>(self->window);
  bool drawn = false;
  draw_grabbed_locked(self, [&] {
    if (!window_keyed_locked(self, place)) {
      GST_LOG_OBJECT(self, "window does not show the key: frame dropped");
      return;
    }
    XImage* image =
        XCreateImage(self->display, self->visual, static_cast<unsigned>(self->depth), ZPixmap,
                     0, static_cast<char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                     GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    if (!image) return;
    drawn = true;
    if (!self->gc) self->gc = XCreateGC(self->display, window, 0, nullptr);
    // The borders, in the window itself.
    const int right = place.x + place.w, bottom = place.y + place.h;
    const auto w = static_cast<unsigned>(self->window_width);
    XSetForeground(self->display, self->gc, BlackPixel(self->display, DefaultScreen(self->display)));
    if (place.y > 0) XFillRectangle(self->display, window, self->gc, 0, 0, w, static_cast<unsigned>(place.y));
    if (bottom < self->window_height) {
      XFillRectangle(self->display, window, self->gc, 0, bottom, w,
                     static_cast<unsigned>(self->window_height - bottom));
    }
    if (place.x > 0) {
      XFillRectangle(self->display, window, self->gc, 0, place.y, static_cast<unsigned>(place.x),
                     static_cast<unsigned>(place.h));
    }
    if (right < self->window_width) {
      XFillRectangle(self->display, window, self->gc, right, place.y,
                     static_cast<unsigned>(self->window_width - right), static_cast<unsigned>(place.h));
    }
    if (!self->hidden) {
      XPutImage(self->display, window, self->gc, image, 0, 0, place.x, place.y,
                static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    image->data = nullptr;  // the frame's, not the image's
    XDestroyImage(image);
  });
  gst_video_frame_unmap(&frame);
  if (drawn && (place.x != self->shown.x || place.y != self->shown.y || place.w != self->shown.w ||
                place.h != self->shown.h)) {
    GST_INFO_OBJECT(self, "video shown at %d,%d, %dx%d", place.x, place.y, place.w, place.h);
  }
  if (drawn) self->shown = place;
  return drawn;
}

// The plane goes: where it still showed video, the window's key shows
// again. Called with the lock held, when the stream has stopped.
void plane_off_locked(GstOmapXvSink* self) {
  if (!self->display || !self->window || !self->keyed || self->hidden || self->shown.w <= 0) {
    return;
  }
  unsigned long pixel = 0;
  if (!key_pixel(self, &pixel)) return;
  const GstVideoRectangle place = self->shown;
  draw_grabbed_locked(self, [&] {
    if (!window_keyed_locked(self, place)) return;
    if (!self->gc) self->gc = XCreateGC(self->display, static_cast<Window>(self->window), 0, nullptr);
    XSetForeground(self->display, self->gc, pixel);
    XFillRectangle(self->display, static_cast<Window>(self->window), self->gc, place.x, place.y,
                   static_cast<unsigned>(place.w), static_cast<unsigned>(place.h));
  });
}

// A new stream: what was drawn of the one before is not shown again, and
// the window must show the key before this one is drawn. Called with the
// lock held.
void begin_stream_locked(GstOmapXvSink* self) {
  ++self->stream;
  self->keyed = false;
  self->shown = {};
  if (self->last_drawn) gst_sample_unref(self->last_drawn);
  self->last_drawn = nullptr;
}

void drop_last_sample_locked(GstOmapXvSink* self) {
  if (self->last_sample) gst_sample_unref(self->last_sample);
  self->last_sample = nullptr;
}

// The stream each frame belongs to, as the events before it on the appsink's
// pad say: a stream-start that names another stream begins a new one. Runs
// on the streaming thread, in order with the frames.
GstPadProbeReturn on_serialized_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<GstOmapXvSink*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START) return GST_PAD_PROBE_OK;
  const gchar* id = nullptr;
  gst_event_parse_stream_start(event, &id);
  guint group = 0;
  const bool has_group = gst_event_parse_group_id(event, &group);
  g_mutex_lock(&self->lock);
  if (!self->stream_id || g_strcmp0(id, self->stream_id) != 0 || has_group != self->has_group ||
      (has_group && group != self->group_id)) {
    GST_DEBUG_OBJECT(self, "stream %s begins", id ? id : "(no id)");
    if (self->stream_id) begin_stream_locked(self);
    g_free(self->stream_id);
    self->stream_id = g_strdup(id ? id : "");
    self->group_id = group;
    self->has_group = has_group;
  }
  g_mutex_unlock(&self->lock);
  return GST_PAD_PROBE_OK;
}

// What arrives at the bin, before the scaling: the caps (the video's size
// places the picture) and each frame, kept until it has been shown. Runs on
// the streaming thread, which takes the frame through the scaling to the
// appsink before the next one comes.
GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<GstOmapXvSink*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    g_mutex_lock(&self->lock);
    gst_buffer_replace(&self->incoming, GST_PAD_PROBE_INFO_BUFFER(info));
    g_mutex_unlock(&self->lock);
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstVideoInfo video;
  if (!caps || !gst_video_info_from_caps(&video, caps)) return GST_PAD_PROBE_OK;
  g_mutex_lock(&self->lock);
  gst_caps_replace(&self->input_caps, caps);
  const gint par_n = GST_VIDEO_INFO_PAR_N(&video) > 0 ? GST_VIDEO_INFO_PAR_N(&video) : 1;
  const gint par_d = GST_VIDEO_INFO_PAR_D(&video) > 0 ? GST_VIDEO_INFO_PAR_D(&video) : 1;
  self->input_width = static_cast<int>(gint64{GST_VIDEO_INFO_WIDTH(&video)} * par_n / par_d);
  self->input_height = GST_VIDEO_INFO_HEIGHT(&video);
  g_mutex_unlock(&self->lock);
  // Before videoscale takes the caps: it negotiates with the new size.
  fit_to_window(self);
  return GST_PAD_PROBE_OK;
}

GstFlowReturn on_new_sample(GstAppSink* appsink, gpointer data) {
  auto* self = static_cast<GstOmapXvSink*>(data);
  g_mutex_lock(&self->lock);
  const guint64 stream = self->stream;
  g_mutex_unlock(&self->lock);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_OK;
  g_mutex_lock(&self->lock);
  if (stream != self->stream) {
    // A stream began while this frame was on its way: it is of the one before.
    GST_DEBUG_OBJECT(self, "frame of an earlier stream dropped");
    gst_sample_unref(sample);
  } else if (draw_locked(self, sample)) {
    if (self->last_drawn) gst_sample_unref(self->last_drawn);
    self->last_drawn = sample;
    if (self->keep_last_sample && self->incoming && self->input_caps) {
      drop_last_sample_locked(self);
      self->last_sample = gst_sample_new(self->incoming, self->input_caps, nullptr, nullptr);
    }
  } else {
    gst_sample_unref(sample);
  }
  g_mutex_unlock(&self->lock);
  return GST_FLOW_OK;
}

// Forgets the window's GC (made on the old window), its damage record and
// the last frame. The damage record goes with the window or the connection:
// the window may be gone already.
void forget_window_locked(GstOmapXvSink* self) {
  if (self->gc && self->display) XFreeGC(self->display, self->gc);
  self->gc = nullptr;
  self->damage = 0;
  if (self->last_drawn) gst_sample_unref(self->last_drawn);
  self->last_drawn = nullptr;
  self->keyed = false;
  self->shown = {};
}

void set_window_handle(GstVideoOverlay* overlay, guintptr handle) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(overlay);
  g_mutex_lock(&self->lock);
  if (handle != self->window) forget_window_locked(self);
  self->window = handle;
  g_mutex_unlock(&self->lock);
  GST_DEBUG_OBJECT(self, "window 0x%" G_GINTPTR_MODIFIER "x", handle);
  fit_to_window(self);
}

void expose(GstVideoOverlay* overlay) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(overlay);
  g_mutex_lock(&self->lock);
  if (self->last_drawn && self->keyed) draw_locked(self, self->last_drawn);
  g_mutex_unlock(&self->lock);
}

void overlay_init(GstVideoOverlayInterface* iface) {
  iface->set_window_handle = set_window_handle;
  iface->expose = expose;
}

guintptr current_window(GstOmapXvSink* self) {
  g_mutex_lock(&self->lock);
  const guintptr window = self->window;
  g_mutex_unlock(&self->lock);
  return window;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(element);
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY: {
      Display* display = XOpenDisplay(nullptr);
      g_mutex_lock(&self->lock);
      self->display = display;
      self->damage_event_base = 0;
      g_mutex_unlock(&self->lock);
      break;
    }
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      // A new stream shows only once the window holds the key again; its
      // stream-start names it.
      g_mutex_lock(&self->lock);
      begin_stream_locked(self);
      g_clear_pointer(&self->stream_id, g_free);
      g_mutex_unlock(&self->lock);
      // Learn the window before the first caps arrive, so that the first
      // frame is already scaled to it. Asked with this bin as the source.
      if (!current_window(self)) gst_video_overlay_prepare_window_handle(GST_VIDEO_OVERLAY(self));
      fit_to_window(self);
      break;
    default:
      break;
  }

  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_omap_xv_sink_parent_class)->change_state(element, transition);

  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    g_mutex_lock(&self->lock);
    plane_off_locked(self);
    begin_stream_locked(self);
    g_clear_pointer(&self->stream_id, g_free);
    drop_last_sample_locked(self);
    gst_buffer_replace(&self->incoming, nullptr);
    gst_caps_replace(&self->input_caps, nullptr);
    self->input_width = self->input_height = 0;
    g_mutex_unlock(&self->lock);
  } else if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    g_mutex_lock(&self->lock);
    forget_window_locked(self);
    Display* display = self->display;
    self->display = nullptr;
    self->visual = nullptr;
    self->window_width = self->window_height = 0;
    self->picture_width = self->picture_height = 0;
    self->format = GST_VIDEO_FORMAT_UNKNOWN;
    g_mutex_unlock(&self->lock);
    if (display) XCloseDisplay(display);
  }
  return result;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(object);
  switch (id) {
    case PROP_COLORKEY:
      g_mutex_lock(&self->lock);
      self->colorkey = g_value_get_int(value);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_ENABLE_LAST_SAMPLE:
      g_mutex_lock(&self->lock);
      self->keep_last_sample = g_value_get_boolean(value);
      if (!self->keep_last_sample) drop_last_sample_locked(self);
      g_mutex_unlock(&self->lock);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(object);
  g_mutex_lock(&self->lock);
  switch (id) {
    case PROP_COLORKEY:
      g_value_set_int(value, self->colorkey);
      break;
    case PROP_ENABLE_LAST_SAMPLE:
      g_value_set_boolean(value, self->keep_last_sample);
      break;
    case PROP_LAST_SAMPLE:
      g_value_set_boxed(value, self->last_sample);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  g_mutex_unlock(&self->lock);
}

void finalize(GObject* object) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(object);
  forget_window_locked(self);
  drop_last_sample_locked(self);
  gst_buffer_replace(&self->incoming, nullptr);
  gst_caps_replace(&self->input_caps, nullptr);
  if (self->display) XCloseDisplay(self->display);
  g_free(self->stream_id);
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(gst_omap_xv_sink_parent_class)->finalize(object);
}

}  // namespace

static void gst_omap_xv_sink_class_init(GstOmapXvSinkClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  element_class->change_state = change_state;

  g_object_class_install_property(
      object_class, PROP_COLORKEY,
      g_param_spec_int("colorkey", "Colour key",
                       "Colour key of the overlay as 0xRRGGBB", 0, 0xffffff, default_colorkey,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // As GstBaseSink has them.
  g_object_class_install_property(
      object_class, PROP_ENABLE_LAST_SAMPLE,
      g_param_spec_boolean("enable-last-sample", "Enable Last Buffer",
                           "Enable the last-sample property", TRUE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_LAST_SAMPLE,
      g_param_spec_boxed("last-sample", "Last Sample",
                         "The last sample received in the sink", GST_TYPE_SAMPLE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "Overlay video sink", "Sink/Video",
                                        "Draws raw video of any format and size into an X window "
                                        "where it shows the colour key",
                                        "Lumivane");
}

static void gst_omap_xv_sink_init(GstOmapXvSink* self) {
  g_mutex_init(&self->lock);
  self->colorkey = default_colorkey;
  self->format = GST_VIDEO_FORMAT_UNKNOWN;
  self->keep_last_sample = true;
  self->hidden = g_strcmp0(g_getenv("LUMIVANE_OVERLAY_HIDDEN"), "1") == 0;

  self->scale = gst_element_factory_make("videoscale", "scale");
  self->convert = gst_element_factory_make("videoconvert", "convert");
  self->filter = gst_element_factory_make("capsfilter", "fit");
  self->sink = gst_element_factory_make("appsink", "frames");
  if (!self->scale || !self->convert || !self->filter || !self->sink) {
    GST_ERROR_OBJECT(self, "videoscale, videoconvert, capsfilter or appsink missing");
    for (GstElement* e : {self->scale, self->convert, self->filter, self->sink}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    self->scale = self->convert = self->filter = self->sink = nullptr;
    return;
  }
  // The picture's own size is asked for: no borders inside the frames.
  g_object_set(self->scale, "add-borders", FALSE, nullptr);
  // Frames are drawn at their time (sync) from the streaming thread; the
  // appsink keeps no last sample of its own: the bin keeps the frame as it
  // came in.
  g_object_set(self->sink, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(self->sink), &callbacks, self, nullptr);

  gst_bin_add_many(GST_BIN(self), self->scale, self->convert, self->filter, self->sink, nullptr);
  gst_element_link_many(self->scale, self->convert, self->filter, self->sink, nullptr);
  GstPad* frames = gst_element_get_static_pad(self->sink, "sink");
  gst_pad_add_probe(frames, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_serialized_event, self, nullptr);
  gst_object_unref(frames);

  GstPad* target = gst_element_get_static_pad(self->scale, "sink");
  gst_pad_add_probe(target,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_incoming, self, nullptr);
  GstPad* ghost = gst_ghost_pad_new_from_template("sink", target,
                                                  gst_static_pad_template_get(&sink_template));
  gst_object_unref(target);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
}

static gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(omap_xv_sink_debug, "omapxvsink", 0, "overlay video sink stand-in");
  return gst_element_register(plugin, "omapxvsink", GST_RANK_NONE, GST_TYPE_OMAP_XV_SINK);
}

#define PACKAGE "lumivane"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, omapxvsink,
                  "Overlay video sink stand-in", plugin_init, "1.0", "LGPL", "lumivane",
                  "https://localhost/lumivane")
