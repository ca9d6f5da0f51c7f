#include "platform/omapxvsink/omapxvsink.h"

#include <X11/Xlib.h>
#include <gst/video/videooverlay.h>

#include <initializer_list>

// Inside: videoscale ! videoconvert ! capsfilter ! ximagesink, behind a ghost
// sink pad that accepts any raw video. Scaling runs before the conversion so
// that it works on the decoder's (usually smaller) YUV frames. The capsfilter
// asks for the window's size with square pixels, so videoscale fits the
// picture into the window and adds borders where the aspect ratios differ.
//
// Window hand-over: the application gets a "prepare-window-handle" message
// whose source is this bin (never the inner ximagesink), and the handle it
// sets here is passed on to ximagesink, so frames land in the application's
// window and ximagesink never opens one of its own while a handle is known.

struct _GstOmapXvSink {
  GstBin parent;

  GstElement* scale;
  GstElement* convert;
  GstElement* filter;
  GstElement* sink;

  GMutex lock;            // guards the fields below
  guintptr window;        // 0 until the application hands one over
  gint colorkey;
  Display* display;       // own connection, only for the window's geometry
  int window_width;       // size the capsfilter asks for; 0 when unknown
  int window_height;
};

GST_DEBUG_CATEGORY_STATIC(omap_xv_sink_debug);
#define GST_CAT_DEFAULT omap_xv_sink_debug

namespace {

enum { PROP_0, PROP_COLORKEY };

constexpr gint default_colorkey = 0x000000;

void overlay_init(GstVideoOverlayInterface* iface);

}  // namespace

G_DEFINE_TYPE_WITH_CODE(GstOmapXvSink, gst_omap_xv_sink, GST_TYPE_BIN,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_VIDEO_OVERLAY, overlay_init))

namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

// Asks the capsfilter for the window's current size. Runs on whichever
// thread hands over the window or changes the state; videoscale renegotiates
// by itself when the caps change during playback.
void fit_to_window(GstOmapXvSink* self) {
  if (!self->filter) return;
  g_mutex_lock(&self->lock);
  int width = 0, height = 0;
  if (self->display && self->window) {
    Window root;
    int x, y;
    unsigned int w, h, border, depth;
    if (XGetGeometry(self->display, static_cast<Window>(self->window), &root, &x, &y, &w, &h,
                     &border, &depth)) {
      width = static_cast<int>(w);
      height = static_cast<int>(h);
    }
  }
  const bool changed = width != self->window_width || height != self->window_height;
  self->window_width = width;
  self->window_height = height;
  g_mutex_unlock(&self->lock);
  if (!changed) return;

  GstCaps* caps = nullptr;
  if (width > 0 && height > 0) {
    caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                               height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  } else {
    caps = gst_caps_new_any();
  }
  GST_DEBUG_OBJECT(self, "scaling to %dx%d", width, height);
  g_object_set(self->filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

void set_window_handle(GstVideoOverlay* overlay, guintptr handle) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(overlay);
  g_mutex_lock(&self->lock);
  self->window = handle;
  g_mutex_unlock(&self->lock);
  GST_DEBUG_OBJECT(self, "window 0x%" G_GINTPTR_MODIFIER "x", handle);
  if (!self->sink) return;
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(self->sink), handle);
  fit_to_window(self);
}

void expose(GstVideoOverlay* overlay) {
  GstElement* sink = GST_OMAP_XV_SINK(overlay)->sink;
  if (sink) gst_video_overlay_expose(GST_VIDEO_OVERLAY(sink));
}

void handle_events(GstVideoOverlay* overlay, gboolean handle) {
  GstElement* sink = GST_OMAP_XV_SINK(overlay)->sink;
  if (sink) gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(sink), handle);
}

void overlay_init(GstVideoOverlayInterface* iface) {
  iface->set_window_handle = set_window_handle;
  iface->expose = expose;
  iface->handle_events = handle_events;
}

guintptr current_window(GstOmapXvSink* self) {
  g_mutex_lock(&self->lock);
  const guintptr window = self->window;
  g_mutex_unlock(&self->lock);
  return window;
}

// Asks the application for a window, with this bin as the message source.
void request_window(GstOmapXvSink* self) {
  gst_video_overlay_prepare_window_handle(GST_VIDEO_OVERLAY(self));
}

void handle_message(GstBin* bin, GstMessage* message) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(bin);
  if (self->sink && gst_is_video_overlay_prepare_window_handle_message(message) &&
      GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(self->sink)) {
    // ximagesink wants a window: hand it ours, asking the application first
    // if it has not given one yet. The inner message never leaves the bin.
    gst_message_unref(message);
    if (!current_window(self)) request_window(self);
    const guintptr window = current_window(self);
    if (window) gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(self->sink), window);
    return;
  }
  GST_BIN_CLASS(gst_omap_xv_sink_parent_class)->handle_message(bin, message);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(element);
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY: {
      Display* display = XOpenDisplay(nullptr);
      g_mutex_lock(&self->lock);
      self->display = display;
      g_mutex_unlock(&self->lock);
      break;
    }
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      // Learn the window before the first caps arrive, so that the first
      // frame is already scaled to it.
      if (!current_window(self)) request_window(self);
      fit_to_window(self);
      break;
    default:
      break;
  }

  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_omap_xv_sink_parent_class)->change_state(element, transition);

  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    g_mutex_lock(&self->lock);
    Display* display = self->display;
    self->display = nullptr;
    self->window_width = self->window_height = 0;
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
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(object);
  switch (id) {
    case PROP_COLORKEY:
      g_mutex_lock(&self->lock);
      g_value_set_int(value, self->colorkey);
      g_mutex_unlock(&self->lock);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void finalize(GObject* object) {
  GstOmapXvSink* self = GST_OMAP_XV_SINK(object);
  if (self->display) XCloseDisplay(self->display);
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(gst_omap_xv_sink_parent_class)->finalize(object);
}

}  // namespace

static void gst_omap_xv_sink_class_init(GstOmapXvSinkClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBinClass* bin_class = GST_BIN_CLASS(klass);

  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  element_class->change_state = change_state;
  bin_class->handle_message = handle_message;

  g_object_class_install_property(
      object_class, PROP_COLORKEY,
      g_param_spec_int("colorkey", "Colour key",
                       "Colour key of the overlay as 0xRRGGBB", 0, 0xffffff, default_colorkey,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "Overlay video sink", "Sink/Video",
                                        "Draws raw video of any format and size into an X window",
                                        "Lumivane");
}

static void gst_omap_xv_sink_init(GstOmapXvSink* self) {
  g_mutex_init(&self->lock);
  self->colorkey = default_colorkey;

  self->scale = gst_element_factory_make("videoscale", "scale");
  self->convert = gst_element_factory_make("videoconvert", "convert");
  self->filter = gst_element_factory_make("capsfilter", "fit");
  self->sink = gst_element_factory_make("ximagesink", "ximage");
  if (!self->scale || !self->convert || !self->filter || !self->sink) {
    GST_ERROR_OBJECT(self, "videoscale, videoconvert, capsfilter or ximagesink missing");
    for (GstElement* e : {self->scale, self->convert, self->filter, self->sink}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    self->scale = self->convert = self->filter = self->sink = nullptr;
    return;
  }
  // The application's window has input selections of its own; ximagesink
  // must not compete for them.
  g_object_set(self->sink, "handle-events", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(self), self->scale, self->convert, self->filter, self->sink, nullptr);
  gst_element_link_many(self->scale, self->convert, self->filter, self->sink, nullptr);

  GstPad* target = gst_element_get_static_pad(self->scale, "sink");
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
