// The overlay-sink stand-in on a real Xvfb: whatever raw format the decoder
// gives, every frame is scaled into the window the application hands over,
// the application is asked for the window by the sink itself, and, as through
// a colour-keyed overlay, nothing of the video shows before the window holds
// the key colour (on screens of any depth, windows anywhere on the screen).
// Between two streams nothing of the first is drawn once the second began;
// an expose redraws the current stream's last frame; a window handed over in
// the middle of a stream takes the frames from then on. As a plane would,
// the video hides where the application draws over it, and when the stream
// stops the key shows again where the video was; a hidden plane leaves the
// key in the window. The last frame shown is kept as it came in.
// GoogleTest before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace {

constexpr int window_width = 400, window_height = 300;
constexpr uint32_t colour_key = 0x140014;

struct Handover {
  Window window = 0;
  std::mutex lock;
  std::vector<GstObject*> asked_by;  // borrowed, compared only
};

GstBusSyncReply hand_over_window(GstBus*, GstMessage* message, gpointer data) {
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
  auto* handover = static_cast<Handover*>(data);
  {
    std::lock_guard guard(handover->lock);
    handover->asked_by.push_back(GST_MESSAGE_SRC(message));
  }
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)),
                                      handover->window);
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// The pixel of 0xRRGGBB in the screen's default colormap.
unsigned long pixel_of(Display* display, uint32_t rgb) {
  XColor colour{};
  colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101);
  colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101);
  colour.blue = static_cast<unsigned short>((rgb & 0xff) * 0x101);
  XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
  return colour.pixel;
}

void fill_window(Display* display, Window window, uint32_t rgb) {
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, pixel_of(display, rgb));
  XFillRectangle(display, window, gc, 0, 0, window_width, window_height);
  XFreeGC(display, gc);
  XSync(display, False);
}

int top_level_windows(Display* display) {
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  if (children) XFree(children);
  return static_cast<int>(count);
}

struct Probe {
  int x, y;
  uint32_t rgb;
};

struct FormatCase {
  const char* format;
  uint32_t colour;  // of the video
  int width, height;
  std::vector<Probe> probes;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.format << " " << c.width << "x" << c.height;
}

// GStreamer with the stand-in sink on its plugin path.
void init_gstreamer() {
  setenv("GST_PLUGIN_PATH", harness::build_path("gst-plugins").c_str(), 1);
  setenv("GST_REGISTRY", harness::build_path("gst-registry.bin").c_str(), 1);
  gst_init(nullptr, nullptr);
}

// A full-screen window that the application has painted with the key.
class OverlayWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_gstreamer(); }

  void SetUp() override {
    server = harness::start_xvfb(window_width, window_height, 24);
    ASSERT_TRUE(server);
    setenv("DISPLAY", server->name.c_str(), 1);
    Display* d = server->display;
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, window_width, window_height, 0,
                                 BlackPixel(d, 0), pixel_of(d, colour_key));
    XMapWindow(d, window);
    XSync(d, False);
    ASSERT_TRUE(harness::wait_rgb(d, window_width / 2, window_height / 2, colour_key, 2));
  }

  std::unique_ptr<harness::XServer> server;
  Window window = 0;
};

class OverlaySinkTest : public OverlayWindowTest,
                        public ::testing::WithParamInterface<FormatCase> {};

TEST_P(OverlaySinkTest, DrawsEveryFormatScaledIntoTheGivenWindow) {
  const FormatCase& c = GetParam();
  char description[256];
  std::snprintf(description, sizeof description,
                "videotestsrc num-buffers=20 pattern=solid-color foreground-color=0xff%06x ! "
                "video/x-raw,format=%s,width=%d,height=%d,framerate=30/1 ! "
                "omapxvsink name=sink colorkey=0x140014",
                c.colour, c.format, c.width, c.height);
  g_autoptr(GError) error = nullptr;
  GstElement* pipeline = gst_parse_launch(description, &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  ASSERT_NE(sink, nullptr);

  Handover handover;
  handover.window = window;
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, hand_over_window, &handover, nullptr);

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstMessage* end = gst_bus_timed_pop_filtered(
      bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);

  // The sink drew into our window and opened none of its own.
  EXPECT_EQ(top_level_windows(server->display), 1);
  for (const Probe& p : c.probes) {
    EXPECT_TRUE(harness::wait_rgb(server->display, p.x, p.y, p.rgb, 10))
        << "at (" << p.x << ", " << p.y << ") 0x" << std::hex
        << harness::screen_rgb(server->display, p.x, p.y) << " instead of 0x" << p.rgb;
  }
  {
    std::lock_guard guard(handover.lock);
    ASSERT_FALSE(handover.asked_by.empty());
    for (GstObject* source : handover.asked_by) EXPECT_EQ(source, GST_OBJECT_CAST(sink));
  }

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

uint32_t centre(Display* display) {
  return harness::screen_rgb(display, window_width / 2, window_height / 2);
}

// Frames that arrive while the window shows anything but the key are not
// drawn, whatever the time; once the window shows the key, they are.
TEST_F(OverlayWindowTest, DrawsNothingUntilTheWindowShowsTheKey) {
  Display* d = server->display;
  fill_window(d, window, 0x000000);
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=600 pattern=solid-color foreground-color=0xffff0000 ! "
      "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
      "omapxvsink name=sink colorkey=0x140014",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // Frames that reached the sink; each one has been drawn or dropped once
  // the next one arrives.
  std::atomic<int> frames{0};
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo*, gpointer count) {
    ++*static_cast<std::atomic<int>*>(count);
    return GST_PAD_PROBE_OK;
  }, &frames, nullptr);
  gst_object_unref(pad);
  Handover handover;
  handover.window = window;
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, hand_over_window, &handover, nullptr);

  // Prerolled in PAUSED: the frame is not shown, even on the key.
  fill_window(d, window, colour_key);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(centre(d), colour_key);

  // Playing on a window that shows something else: nothing is drawn.
  fill_window(d, window, 0x0000ff);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(harness::wait_until([&] { return frames >= 15; }));
  EXPECT_EQ(centre(d), 0x0000ffu) << std::hex << centre(d);

  // The key: the video shows through it.
  fill_window(d, window, colour_key);
  EXPECT_TRUE(harness::wait_rgb(d, window_width / 2, window_height / 2, 0xff0000, 10))
      << std::hex << centre(d);
  EXPECT_TRUE(harness::wait_rgb(d, 3, 3, 0xff0000, 10));

  // A new stream must find the key again: after READY -> PAUSED -> PLAYING
  // on a window that shows something else, nothing new is drawn.
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  fill_window(d, window, 0x00ff00);
  const int before = frames;
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(harness::wait_until([&] { return frames >= before + 15; }));
  EXPECT_EQ(centre(d), 0x00ff00u) << std::hex << centre(d);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

// A 4:3 picture fills the 4:3 window to its edges; a 16:9 one is letterboxed.
const std::vector<Probe> fills(uint32_t rgb) {
  return {{window_width / 2, window_height / 2, rgb}, {3, 3, rgb},
          {window_width - 3, window_height - 3, rgb}};
}

INSTANTIATE_TEST_SUITE_P(
    DecoderFormats, OverlaySinkTest,
    ::testing::Values(FormatCase{"I420", 0xff0000, 320, 240, fills(0xff0000)},
                      FormatCase{"YV12", 0x00ff00, 320, 240, fills(0x00ff00)},
                      FormatCase{"NV12", 0x0000ff, 320, 240, fills(0x0000ff)},
                      FormatCase{"YUY2", 0xffff00, 160, 120, fills(0xffff00)},
                      FormatCase{"UYVY", 0x00ffff, 640, 480, fills(0x00ffff)},
                      FormatCase{"RGB", 0xff00ff, 320, 240, fills(0xff00ff)},
                      FormatCase{"BGRx", 0x808080, 400, 300, fills(0x808080)},
                      // videotestsrc writes white as video-range luma 235 into GRAY8
                      FormatCase{"GRAY8", 0xffffff, 320, 240, fills(0xebebeb)},
                      FormatCase{"I420", 0xff0000, 320, 180,
                                 {{window_width / 2, window_height / 2, 0xff0000},
                                  {window_width / 2, 5, 0x000000},
                                  {window_width / 2, window_height - 5, 0x000000}}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) {
      return std::string(info.param.format) + "_" + std::to_string(info.param.width) + "x" +
             std::to_string(info.param.height);
    });

// ---- The sink driven frame by frame ------------------------------------------
//
// A pad of the test's own feeds the sink: each push returns once the frame
// has been drawn or dropped (frames carry no time, so the sink draws them at
// once, with an XSync), so the screen can be read right after it.

struct DrivenSink {
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
  GstPad* src = nullptr;
  int stream = 0;

  // The sink in PLAYING (it prerolls on the first frame) with `window`
  // handed over and `colorkey` set.
  bool start(Window window, uint32_t colorkey = colour_key) {
    pipeline = gst_pipeline_new(nullptr);
    sink = gst_element_factory_make("omapxvsink", "sink");
    if (!pipeline || !sink) return false;
    g_object_set(sink, "colorkey", gint(colorkey), nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    src = gst_pad_new("src", GST_PAD_SRC);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    const bool linked = gst_pad_link(src, sinkpad) == GST_PAD_LINK_OK;
    gst_object_unref(sinkpad);
    gst_pad_set_active(src, TRUE);
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), window);
    return linked && gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  // A new stream (stream-start with its own id and group, caps, segment).
  void begin_stream() { begin_stream(++stream); }
  // The stream-start of stream `number` (again, when it is the current one).
  void begin_stream(int number) {
    const std::string id = "stream-" + std::to_string(number);
    GstEvent* start = gst_event_new_stream_start(id.c_str());
    gst_event_set_group_id(start, guint(number));
    gst_pad_push_event(src, start);
    GstCaps* caps = gst_caps_from_string(
        "video/x-raw,format=RGB,width=64,height=48,framerate=30/1,pixel-aspect-ratio=1/1");
    gst_pad_push_event(src, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src, gst_event_new_segment(&segment));
  }

  // One 64 x 48 frame of one colour; returns once the sink has dealt with it.
  GstFlowReturn frame(uint32_t rgb) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 48 * 3, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (gsize i = 0; i + 2 < map.size; i += 3) {
      map.data[i] = guint8(rgb >> 16);
      map.data[i + 1] = guint8(rgb >> 8);
      map.data[i + 2] = guint8(rgb);
    }
    gst_buffer_unmap(buffer, &map);
    return gst_pad_push(src, buffer);
  }

  void expose() { gst_video_overlay_expose(GST_VIDEO_OVERLAY(sink)); }

  ~DrivenSink() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (src) {
      gst_pad_set_active(src, FALSE);
      gst_object_unref(src);
    }
  }
};

bool near_rgb(uint32_t a, uint32_t b) { return harness::colour_near(a, b, 10); }

// Colours of the frames: none of them near the key or the window's other fills.
constexpr uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff, grey = 0x808080;

class DrivenSinkTest : public OverlayWindowTest {
 protected:
  uint32_t shown() { return centre(server->display); }
  void fill(uint32_t rgb) { fill_window(server->display, window, rgb); }
  DrivenSink driven;
};

// The last frame of a stream stays only for that stream: once the next one
// has begun (a new stream-start while playing, as a player that goes on to
// the next entry without stopping sends), an expose does not bring the old
// frame back, and frames are drawn again only after the window has shown
// the key anew.
TEST_F(DrivenSinkTest, NothingOfTheStreamBeforeOnceTheNextHasBegun) {
  ASSERT_TRUE(driven.start(window));
  driven.begin_stream();
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  ASSERT_TRUE(near_rgb(shown(), red)) << std::hex << shown();

  driven.begin_stream();
  fill(colour_key);  // the application paints the key for the next entry
  driven.expose();
  EXPECT_EQ(shown(), colour_key) << "the earlier stream's frame was redrawn: " << std::hex << shown();

  // The key is checked anew: a frame on a window showing something else is dropped.
  fill(grey);
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  EXPECT_EQ(shown(), grey) << std::hex << shown();
  fill(colour_key);
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  EXPECT_TRUE(near_rgb(shown(), green)) << std::hex << shown();

  // The same stream-start again (as after a flush) begins nothing: the
  // frames go on without the key seen anew (the window shows the frame).
  driven.begin_stream(2);
  ASSERT_EQ(driven.frame(blue), GST_FLOW_OK);
  EXPECT_TRUE(near_rgb(shown(), blue)) << std::hex << shown();
}

// The same through READY, as the splash goes from one entry to the next.
TEST_F(DrivenSinkTest, NothingOfTheStreamBeforeAfterReady) {
  ASSERT_TRUE(driven.start(window));
  driven.begin_stream();
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  ASSERT_TRUE(near_rgb(shown(), red)) << std::hex << shown();

  ASSERT_EQ(gst_element_set_state(driven.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_NE(gst_element_set_state(driven.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  fill(colour_key);
  driven.expose();
  EXPECT_EQ(shown(), colour_key) << std::hex << shown();
  driven.begin_stream();
  driven.expose();
  EXPECT_EQ(shown(), colour_key) << std::hex << shown();
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  EXPECT_TRUE(near_rgb(shown(), green)) << std::hex << shown();
}

// An expose (the window was covered and has been cleared to its background)
// redraws the stream's last frame; before any frame it draws nothing.
TEST_F(DrivenSinkTest, ExposeRedrawsTheLastFrame) {
  ASSERT_TRUE(driven.start(window));
  driven.begin_stream();
  driven.expose();
  EXPECT_EQ(shown(), colour_key);
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  ASSERT_TRUE(near_rgb(shown(), green)) << std::hex << shown();

  XClearWindow(server->display, window);  // back to its background, the key
  XSync(server->display, False);
  ASSERT_EQ(shown(), colour_key);
  driven.expose();
  EXPECT_TRUE(near_rgb(shown(), green)) << std::hex << shown();
  EXPECT_TRUE(near_rgb(harness::screen_rgb(server->display, 3, 3), green));
}

// A window handed over in the middle of a stream takes the frames from then
// on, scaled to its own size, once it shows the key; the old window gets no
// more of them.
TEST_F(DrivenSinkTest, WindowChangedMidStream) {
  Display* d = server->display;
  ASSERT_TRUE(driven.start(window));
  driven.begin_stream();
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  ASSERT_TRUE(near_rgb(harness::screen_rgb(d, 100, 150), red));

  // The new window: over the right half of the screen, 200 x 300, so a 4:3
  // frame is letterboxed in it.
  const Window right = XCreateSimpleWindow(d, DefaultRootWindow(d), window_width / 2, 0,
                                           window_width / 2, window_height, 0, BlackPixel(d, 0),
                                           pixel_of(d, grey));
  XMapWindow(d, right);
  XSync(d, False);
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(driven.sink), right);
  // Not drawn while the new window shows something else than the key.
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  EXPECT_EQ(harness::screen_rgb(d, 300, 150), grey);
  XSetWindowBackground(d, right, pixel_of(d, colour_key));
  XClearWindow(d, right);
  fill(blue);  // the old window, left half
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  EXPECT_TRUE(near_rgb(harness::screen_rgb(d, 300, 150), green)) << std::hex << harness::screen_rgb(d, 300, 150);
  EXPECT_EQ(harness::screen_rgb(d, 300, 5), 0x000000u) << "letterboxed";
  EXPECT_EQ(harness::screen_rgb(d, 100, 150), blue) << "drawn into the old window";
}

// The sink's last frame as GStreamer sinks keep it ("last-sample"): the
// buffer and caps as they came in, before the sink's own scaling, until the
// stream stops; none when "enable-last-sample" is off.
uint32_t last_sample_rgb(GstElement* sink, int* width = nullptr) {
  GstSample* sample = nullptr;
  g_object_get(sink, "last-sample", &sample, nullptr);
  if (!sample) return 0xffffffff;
  GstVideoInfo info;
  uint32_t rgb = 0xfffffffe;
  GstMapInfo map;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_RGB &&
      gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
    rgb = uint32_t(map.data[0]) << 16 | uint32_t(map.data[1]) << 8 | map.data[2];
    gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    if (width) *width = GST_VIDEO_INFO_WIDTH(&info);
  }
  gst_sample_unref(sample);
  return rgb;
}

TEST_F(DrivenSinkTest, KeepsTheLastFrameShownAsItCameIn) {
  ASSERT_TRUE(driven.start(window));
  driven.begin_stream();
  EXPECT_EQ(last_sample_rgb(driven.sink), 0xffffffffu) << "a sample before any frame";
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  int width = 0;
  EXPECT_EQ(last_sample_rgb(driven.sink, &width), green);
  EXPECT_EQ(width, 64);
  // A frame dropped (the window does not show the key) was not shown.
  driven.begin_stream();
  fill(grey);
  ASSERT_EQ(driven.frame(blue), GST_FLOW_OK);
  EXPECT_EQ(last_sample_rgb(driven.sink), green);

  ASSERT_EQ(gst_element_set_state(driven.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(last_sample_rgb(driven.sink), 0xffffffffu) << "kept after the stream stopped";

  ASSERT_NE(gst_element_set_state(driven.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  g_object_set(driven.sink, "enable-last-sample", FALSE, nullptr);
  driven.begin_stream();
  fill(colour_key);
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  ASSERT_TRUE(near_rgb(shown(), red)) << std::hex << shown();
  EXPECT_EQ(last_sample_rgb(driven.sink), 0xffffffffu);
}

// As through an overlay plane: when the stream stops the plane goes and the
// key in the window shows again; once the application has drawn over the
// video's place, the video is hidden there, and stays hidden when the
// stream stops.
TEST_F(DrivenSinkTest, TheKeyShowsAgainWhenTheStreamStopsUnlessTheApplicationDrewOverIt) {
  ASSERT_TRUE(driven.start(window));
  driven.begin_stream();
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  ASSERT_TRUE(near_rgb(shown(), red)) << std::hex << shown();
  ASSERT_EQ(gst_element_set_state(driven.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(shown(), colour_key) << std::hex << shown();
  EXPECT_EQ(harness::screen_rgb(server->display, 3, 3), colour_key);

  ASSERT_NE(gst_element_set_state(driven.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  driven.begin_stream();
  ASSERT_EQ(driven.frame(green), GST_FLOW_OK);
  ASSERT_TRUE(near_rgb(shown(), green)) << std::hex << shown();
  fill(grey);  // the application covers the video
  ASSERT_EQ(driven.frame(blue), GST_FLOW_OK);
  EXPECT_EQ(shown(), grey) << "drawn over the application's picture: " << std::hex << shown();
  ASSERT_EQ(gst_element_set_state(driven.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(shown(), grey) << "the key painted over the application's picture: " << std::hex << shown();
}

// LUMIVANE_OVERLAY_HIDDEN=1: the frames go to a plane that no X request
// reads, as on the handset: the window keeps the key, and the sink still
// keeps the frame it showed.
TEST_F(DrivenSinkTest, AHiddenPlaneLeavesTheKeyInTheWindow) {
  setenv("LUMIVANE_OVERLAY_HIDDEN", "1", 1);
  const bool started = driven.start(window);
  unsetenv("LUMIVANE_OVERLAY_HIDDEN");
  ASSERT_TRUE(started);
  driven.begin_stream();
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  EXPECT_EQ(shown(), colour_key) << std::hex << shown();
  EXPECT_EQ(last_sample_rgb(driven.sink), red);
}

// The colour key as the sink reads it from the screen: within a step of the
// screen's colour precision (8 of 256 for the 5-bit red and blue of a 16-bit
// screen), and the key is the one set on the sink.
struct KeyCase {
  int depth;
  uint32_t colorkey;  // set on the sink
  uint32_t shown;     // what the window shows
  bool drawn;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << "depth " << c.depth << " key 0x" << std::hex << c.colorkey << " window 0x" << c.shown;
}

class KeyToleranceTest : public ::testing::TestWithParam<KeyCase> {
 protected:
  static void SetUpTestSuite() { init_gstreamer(); }
};

TEST_P(KeyToleranceTest, DrawsOnlyOnTheKey) {
  const KeyCase& c = GetParam();
  auto server = harness::start_xvfb(window_width, window_height, c.depth);
  ASSERT_TRUE(server);
  setenv("DISPLAY", server->name.c_str(), 1);
  Display* d = server->display;
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, window_width,
                                            window_height, 0, BlackPixel(d, 0), pixel_of(d, c.shown));
  XMapWindow(d, window);
  XSync(d, False);
  const uint32_t before = harness::screen_rgb(d, window_width / 2, window_height / 2);
  DrivenSink driven;
  ASSERT_TRUE(driven.start(window, c.colorkey));
  driven.begin_stream();
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  const uint32_t after = harness::screen_rgb(d, window_width / 2, window_height / 2);
  if (c.drawn) {
    EXPECT_TRUE(near_rgb(after, red)) << std::hex << after;
  } else {
    EXPECT_EQ(after, before) << std::hex << after;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, KeyToleranceTest,
    ::testing::Values(KeyCase{24, 0x140014, 0x140014, true},
                      KeyCase{24, 0x140014, 0x160016, false},  // two steps above the key
                      KeyCase{24, 0x140014, 0x120012, false},  // two steps below it
                      KeyCase{24, 0x3c643c, 0x3c643c, true},  // another key
                      KeyCase{24, 0x3c643c, 0x140014, false},
                      KeyCase{16, 0x140014, 0x140014, true},
                      KeyCase{16, 0x140014, 0x180018, true},   // one 5-bit step away
                      KeyCase{16, 0x140014, 0x300030, false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
      char name[64];
      std::snprintf(name, sizeof name, "Depth%d_Key%06x_Window%06x", info.param.depth,
                    info.param.colorkey, info.param.shown);
      return std::string(name);
    });

// A window away from the screen's origin: the key is looked for at the
// window's own centre, and frames go into the window, nowhere else.
TEST(OverlayPlacement, WindowAwayFromTheOrigin) {
  init_gstreamer();
  auto server = harness::start_xvfb(640, 480, 24);
  ASSERT_TRUE(server);
  setenv("DISPLAY", server->name.c_str(), 1);
  Display* d = server->display;
  const int x = 300, y = 250, w = 200, h = 150;
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, w, h, 0,
                                            BlackPixel(d, 0), pixel_of(d, colour_key));
  XMapWindow(d, window);
  XSync(d, False);
  const uint32_t outside = harness::screen_rgb(d, x - 2, y - 2);
  DrivenSink driven;
  ASSERT_TRUE(driven.start(window));
  driven.begin_stream();
  ASSERT_EQ(driven.frame(red), GST_FLOW_OK);
  EXPECT_TRUE(near_rgb(harness::screen_rgb(d, x + w / 2, y + h / 2), red))
      << std::hex << harness::screen_rgb(d, x + w / 2, y + h / 2);
  EXPECT_TRUE(near_rgb(harness::screen_rgb(d, x + 3, y + 3), red));
  EXPECT_EQ(harness::screen_rgb(d, x - 2, y - 2), outside);
}

}  // namespace
