// The overlay-sink stand-in on a real Xvfb: whatever raw format the decoder
// gives, every frame is scaled into the window the application hands over,
// the application is asked for the window by the sink itself, and, as through
// a colour-keyed overlay, nothing of the video shows before the window holds
// the key colour.
// GoogleTest before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gst/gst.h>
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

// A full-screen window that the application has painted with the key.
class OverlayWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GST_PLUGIN_PATH", harness::build_path("gst-plugins").c_str(), 1);
    setenv("GST_REGISTRY", harness::build_path("gst-registry.bin").c_str(), 1);
    gst_init(nullptr, nullptr);
  }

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
  gint colorkey = 0;
  g_object_get(sink, "colorkey", &colorkey, nullptr);
  EXPECT_EQ(colorkey, 0x140014);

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

}  // namespace
