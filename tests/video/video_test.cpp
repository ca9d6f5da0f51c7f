// The video module in-process, on a private Xvfb and root directory, with
// real playbin, the overlay-sink stand-in, the resource stand-in and the fake
// main-volume server: the gate, the playlist, the colour key, the end of the
// video and the teardown.
#include <gtest/gtest.h>

#include <glib.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/display.h"
#include "core/state.h"
#include "core/sysroot.h"
#include "media/video.h"
#include "media/video_end.h"
#include "platform/resource/resource.h"
#include "tests/harness/harness.h"
#include "tests/harness/boot.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t colour_key = 0x140014;
constexpr const char* first_video = "/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";
constexpr const char* playlist = "/etc/hestrin.d";
constexpr const char* media_dir = "/usr/share/hestrin/media";
constexpr const char* fifo = "/var/run/upstart.fifo";

// Dispatches whatever the default main context has ready, without blocking.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main loop until `condition` holds.
bool run_until(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = harness::default_timeout) {
  return harness::wait_until([&] {
    pump();
    return condition();
  }, timeout);
}

// Runs the main loop for `period` of main-loop time, measured by a timer of
// the loop itself, for checks that something did not happen in a few ticks.
void run_for(std::chrono::milliseconds period) {
  bool expired = false;
  g_timeout_add(static_cast<guint>(period.count()), [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &expired);
  ASSERT_TRUE(run_until([&] { return expired; }));
}

std::string pipeline_uri() {
  GstElement* pipeline = video_pipeline_element();
  if (!pipeline) return {};
  g_autofree char* uri = nullptr;
  g_object_get(pipeline, "uri", &uri, nullptr);
  return uri ? uri : "";
}

class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GST_PLUGIN_PATH", harness::build_path("gst-plugins").c_str(), 1);
    setenv("GST_REGISTRY", harness::build_path("gst-registry.bin").c_str(), 1);
    gst_init(nullptr, nullptr);
  }

  void SetUp() override {
    unsetenv("LUMIVANE_RESOURCE_GRANT");
    unsetenv("LUMIVANE_RESOURCE_DELAY_MS");
    server = harness::start_xvfb(320, 240, 24);
    ASSERT_TRUE(server);
    setenv("DISPLAY", server->name.c_str(), 1);
    root = harness::make_sysroot();
    ASSERT_TRUE(root);
    setenv("LUMIVANE_SYSROOT", root->dir.c_str(), 1);
    root->make_dir("/var/run/pulse");
    root->make_dir(playlist);

    splash_style = STYLE_LOGO_VIDEO;
    window_focused = true;
    audio_granted = false;
    logo_finish_requested = false;
    logo_finished = false;

    std::string reason;
    ASSERT_TRUE(display_open(reason)) << reason;
    context = display_context();
    display_fill(context, BlackPixel(context->display, context->screen_number));
  }

  void TearDown() override {
    video_stop();
    video_state_reset();
    notify_state_reset();
    pump();
    display_close();
    unsetenv("LUMIVANE_SYSROOT");
  }

  // Builds the pipeline and records, from the posting thread, the URI of
  // every READY -> PAUSED of it (the start of each entry).
  void create_pipeline() {
    ASSERT_TRUE(video_pipeline_create());
    GstElement* pipeline = video_pipeline_element();
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_enable_sync_message_emission(bus);
    g_signal_connect(bus, "sync-message::state-changed", G_CALLBACK(+[](GstBus*, GstMessage* m,
                                                                     gpointer self) {
      static_cast<VideoTest*>(self)->on_state_changed(m);
    }), this);
    gst_object_unref(bus);
  }

  void on_state_changed(GstMessage* message) {
    GstElement* pipeline = GST_ELEMENT(GST_MESSAGE_SRC(message));
    if (!GST_IS_PIPELINE(pipeline)) return;
    GstState old_state, new_state;
    gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
    if (old_state != GST_STATE_READY || new_state != GST_STATE_PAUSED) return;
    g_autofree char* uri = nullptr;
    g_object_get(pipeline, "current-uri", &uri, nullptr);
    std::lock_guard guard(lock);
    started_uris.emplace_back(uri ? uri : "");
  }

  std::vector<std::string> started() {
    std::lock_guard guard(lock);
    return started_uris;
  }

  std::string uri_of(const std::string& absolute) { return sysroot_uri("file://" + absolute); }

  // A playlist key file naming a clip of the media directory.
  void write_entry(const std::string& name, const std::string& clip) {
    root->write(std::string(playlist) + "/" + name,
                "[hestrin]\nfilename=" + clip + "\nsound=s\nduration=3\n");
  }

  // The entry files that the reader returns, in the directory's own order.
  std::vector<std::string> listing_order(const std::vector<std::string>& entries) {
    std::vector<std::string> order;
    GDir* dir = g_dir_open(root->path(playlist).c_str(), 0, nullptr);
    while (const char* name = g_dir_read_name(dir)) {
      if (std::find(entries.begin(), entries.end(), name) != entries.end()) order.push_back(name);
    }
    g_dir_close(dir);
    return order;
  }

  bool video_end_written() {
    return harness::read_file(root->path(fifo)).value_or("") == "VIDEO_END\n";
  }

  bool start_volume_server(harness::Peer& peer, int step) {
    return harness::start_peer(peer, FAKE_MAINVOLUME,
                      {"--socket", root->path("/var/run/pulse/dbus-socket"), "--step",
                       std::to_string(step)},
                      root->dir + "/mainvolume.record");
  }

  uint32_t screen_centre() { return harness::screen_rgb(server->display, 160, 120); }

  std::unique_ptr<harness::XServer> server;
  std::unique_ptr<harness::Sysroot> root;
  DisplayContext* context = nullptr;
  std::mutex lock;
  std::vector<std::string> started_uris;
};

TEST_F(VideoTest, PlaysTheFirstVideoThenThePlaylistInDirectoryOrder) {
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00}));
  ASSERT_TRUE(make_clip(root->path(media_dir) + "/red.ogv", {.video_rgb = 0xff0000}));
  ASSERT_TRUE(make_clip(root->path(media_dir) + "/blue.ogv", {.video_rgb = 0x0000ff}));
  ASSERT_TRUE(make_clip(root->path(media_dir) + "/yellow.ogv", {.video_rgb = 0xffff00}));
  write_entry("red.conf", "red.ogv");
  write_entry("blue.conf", "blue.ogv");
  write_entry("default.conf", "yellow.ogv");  // never an entry
  root->write(std::string(playlist) + "/broken.conf", "not a key file\n");
  create_pipeline();

  video_gate_start();
  ASSERT_TRUE(run_until([&] { return video_end_written(); }));

  std::vector<std::string> expected{uri_of(first_video)};
  for (const auto& name : listing_order({"red.conf", "blue.conf"})) {
    expected.push_back(uri_of(std::string(media_dir) + "/" + name.substr(0, name.find('.')) +
                              ".ogv"));
  }
  EXPECT_EQ(started(), expected);
  // Paused on the last frame of the last entry.
  const uint32_t last = expected.back().find("red") != std::string::npos ? 0xff0000 : 0x0000ff;
  EXPECT_TRUE(harness::wait_rgb(server->display, 160, 120, last, 10));
  GstState state;
  gst_element_get_state(video_pipeline_element(), &state, nullptr, 5 * GST_SECOND);
  EXPECT_EQ(state, GST_STATE_PAUSED);
}

struct KeyCase {
  const char* name;
  ClipSpec first;
  ClipSpec entry;
  std::vector<uint32_t> colours;  // seen at the centre, in this order
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ColourKeyTest : public VideoTest, public ::testing::WithParamInterface<KeyCase> {};

// An audio-only entry draws no frame, so the key painted before it stays
// visible: this shows the window painted before the first video and before
// a playlist entry alike.
TEST_P(ColourKeyTest, WindowIsPaintedWithTheKeyBeforeEachEntry) {
  const KeyCase& c = GetParam();
  ASSERT_TRUE(make_clip(root->path(first_video), c.first));
  ASSERT_TRUE(make_clip(root->path(media_dir) + "/entry.ogv", c.entry));
  write_entry("entry.conf", "entry.ogv");
  create_pipeline();
  ASSERT_EQ(screen_centre(), 0x000000u);

  video_gate_start();
  for (uint32_t colour : c.colours) {
    EXPECT_TRUE(run_until([&] {
      const uint32_t seen = screen_centre();
      return std::abs(int(seen >> 16) - int(colour >> 16)) <= 10 &&
             std::abs(int(seen >> 8 & 0xff) - int(colour >> 8 & 0xff)) <= 10 &&
             std::abs(int(seen & 0xff) - int(colour & 0xff)) <= 10;
    })) << std::hex << "0x" << colour << " never seen; last 0x" << screen_centre();
  }
  EXPECT_TRUE(run_until([&] { return video_end_written(); }));
  EXPECT_EQ(started().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ColourKeyTest,
    ::testing::Values(
        KeyCase{"BeforeAPlaylistEntry", {.video_rgb = 0x00ff00}, {.video_rgb = std::nullopt},
                {0x00ff00, colour_key}},
        KeyCase{"BeforeTheFirstVideo",
                {.video_rgb = std::nullopt, .audio_buffers = 60},
                {.video_rgb = 0x00ff00},
                {colour_key, 0x00ff00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoTest, EachEndOfStreamOrErrorAdvancesByExactlyOneEntry) {
  for (const char* name : {"a.conf", "b.conf", "c.conf"}) write_entry(name, name);
  create_pipeline();
  video_start();
  ASSERT_EQ(pipeline_uri(), uri_of(first_video));
  GstBus* bus = gst_element_get_bus(video_pipeline_element());
  GstObject* source = GST_OBJECT(video_pipeline_element());

  auto end_of_stream = [&] { return gst_message_new_eos(source); };
  auto error = [&] {
    GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "broken");
    GstMessage* m = gst_message_new_error(source, e, "test");
    g_error_free(e);
    return m;
  };
  const std::vector<std::string> order = listing_order({"a.conf", "b.conf", "c.conf"});
  const std::vector<GstMessage*> endings{end_of_stream(), error(), end_of_stream()};
  for (size_t i = 0; i < endings.size(); ++i) {
    EXPECT_TRUE(video_bus_watch(bus, endings[i], context));
    gst_message_unref(endings[i]);
    EXPECT_EQ(pipeline_uri(), uri_of(std::string(media_dir) + "/" + order[i])) << i;
    EXPECT_FALSE(std::filesystem::exists(root->path(fifo)));
  }

  // The directory is exhausted: the video ends once.
  GstMessage* last = error();
  video_bus_watch(bus, last, context);
  gst_message_unref(last);
  EXPECT_TRUE(video_end_written());

  // A further end finds no entry and calls video_finish again, which does
  // nothing, even with the notification itself ready to write again.
  std::filesystem::remove(root->path(fifo));
  notify_state_reset();
  GstMessage* extra = end_of_stream();
  video_bus_watch(bus, extra, context);
  gst_message_unref(extra);
  EXPECT_FALSE(std::filesystem::exists(root->path(fifo)));
  gst_object_unref(bus);
}

TEST_F(VideoTest, AFailingEntryIsSkippedAndTheNextOnePlays) {
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00}));
  ASSERT_TRUE(make_clip(root->path(media_dir) + "/blue.ogv", {.video_rgb = 0x0000ff}));
  write_entry("blue.conf", "blue.ogv");
  write_entry("missing.conf", "missing.ogv");
  root->write(std::string(playlist) + "/empty.conf", "[hestrin]\nduration=1\n");  // no video
  create_pipeline();

  video_gate_start();
  ASSERT_TRUE(run_until([&] { return video_end_written(); }))
      << "at " << pipeline_uri() << " after " << started().size() << " started";
  // Only the first video and the one good entry got as far as PAUSED.
  EXPECT_EQ(started(), (std::vector<std::string>{uri_of(first_video),
                                                 uri_of(std::string(media_dir) + "/blue.ogv")}));
  EXPECT_TRUE(harness::wait_rgb(server->display, 160, 120, 0x0000ff, 10));
}

TEST_F(VideoTest, TapMutesOnlyWhileThePipelineExistsAndTheEndRestores) {
  harness::Peer volume;
  ASSERT_TRUE(start_volume_server(volume, 7));
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00}));
  const std::string get = "Get com.Tarvo.MainVolume1 CurrentStep";
  const std::string set = "Set com.Tarvo.MainVolume1 CurrentStep ";

  volume_mute_on_tap();  // no pipeline yet
  EXPECT_TRUE(volume.calls().empty());

  create_pipeline();
  volume_mute_on_tap();  // the gate has not even started: still mutes
  EXPECT_EQ(volume.calls(), (std::vector<std::string>{get, set + "0"}));

  video_gate_start();
  ASSERT_TRUE(run_until([&] { return video_end_written(); }));
  EXPECT_EQ(volume.calls(), (std::vector<std::string>{get, set + "0", set + "7"}));

  video_stop();  // SIGUSR1 or SIGTERM after the end: restores once more
  EXPECT_EQ(video_pipeline_element(), nullptr);
  EXPECT_EQ(volume.calls(), (std::vector<std::string>{get, set + "0", set + "7", set + "7"}));

  volume_mute_on_tap();  // no pipeline any more
  EXPECT_EQ(volume.calls().size(), 4u);
  EXPECT_TRUE(video_end_written());
}

TEST_F(VideoTest, StopWhilePlayingReleasesThePipelineAndWritesNoLine) {
  harness::Peer volume;
  ASSERT_TRUE(start_volume_server(volume, 4));
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00, .video_frames = 300}));
  create_pipeline();
  video_gate_start();
  GstElement* pipeline = GST_ELEMENT(gst_object_ref(video_pipeline_element()));
  ASSERT_TRUE(run_until([&] { return GST_STATE(pipeline) == GST_STATE_PLAYING; }));
  volume_mute_on_tap();

  video_stop();
  EXPECT_EQ(video_pipeline_element(), nullptr);
  EXPECT_EQ(GST_STATE(pipeline), GST_STATE_NULL);
  gst_object_unref(pipeline);
  const std::vector<std::string> calls = volume.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back(), "Set com.Tarvo.MainVolume1 CurrentStep 4");

  run_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(root->path(fifo)));
}

TEST_F(VideoTest, RepeatedSigusr2NeitherRequestsAgainNorRestartsTheVideo) {
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00, .video_frames = 60}));
  setenv("LUMIVANE_RESOURCE_DELAY_MS", "200", 1);
  create_pipeline();
  const int sets = resource_set_count();

  video_gate_start();
  video_gate_start();  // while the gate waits
  EXPECT_EQ(resource_set_count(), sets + 1);
  ASSERT_TRUE(run_until([&] { return started().size() == 1; }));

  video_gate_start();  // while the video plays
  ASSERT_TRUE(run_until([&] { return video_end_written(); }));
  video_gate_start();  // after it has finished
  run_for(500ms);
  EXPECT_EQ(resource_set_count(), sets + 1);
  EXPECT_EQ(started().size(), 1u);
}

TEST_F(VideoTest, OtherStylesEndTheGateWithoutStartingAndMayAskAgain) {
  splash_style = STYLE_SLIDESHOW;  // no pipeline in this style
  const int sets = resource_set_count();
  video_gate_start();
  ASSERT_TRUE(run_until([&] { return audio_granted; }));
  run_for(500ms);
  EXPECT_FALSE(logo_finished) << "video_start ran";

  video_gate_start();  // the earlier gate is over: this one runs
  EXPECT_EQ(resource_set_count(), sets + 2);
}

TEST_F(VideoTest, GlStyleWithFocusWaitsForTheLogoAnimationToFinish) {
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00}));
  splash_style = STYLE_GL_ANIMATION;
  create_pipeline();

  video_gate_start();
  ASSERT_TRUE(run_until([&] { return logo_finish_requested; }));
  run_for(500ms);  // several gate periods
  EXPECT_EQ(pipeline_uri(), "");
  EXPECT_TRUE(started().empty());

  logo_finished = true;  // the animation reached its end point
  ASSERT_TRUE(run_until([&] { return !started().empty(); }));
  EXPECT_EQ(started().front(), uri_of(first_video));
}

TEST_F(VideoTest, GlStyleWithoutFocusStartsAtOnce) {
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00}));
  splash_style = STYLE_GL_ANIMATION;
  window_focused = false;
  create_pipeline();

  video_gate_start();
  ASSERT_TRUE(run_until([&] { return !started().empty(); }));
  EXPECT_FALSE(logo_finish_requested);
  EXPECT_TRUE(logo_finished);  // the animation draws no further frames
}

class PartialGrantTest : public VideoTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PartialGrantTest, GateKeepsPollingWithoutBothResources) {
  setenv("LUMIVANE_RESOURCE_GRANT", GetParam(), 1);
  ASSERT_TRUE(make_clip(root->path(first_video), {.video_rgb = 0x00ff00}));
  create_pipeline();

  video_gate_start();
  run_for(600ms);  // the answer and several gate periods
  EXPECT_FALSE(audio_granted);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(pipeline_uri(), "");

  // Still polling: a full grant arriving later opens the gate.
  audio_granted = true;
  ASSERT_TRUE(run_until([&] { return !started().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Masks, PartialGrantTest, ::testing::Values("0", "1", "2"));

struct MaskCase {
  unsigned long red, green, blue;
  unsigned long expected;  // the key 0x1414/0/0x1414
};

TEST(TruecolorPixel, FollowsTheVisualMasks) {
  const MaskCase cases[] = {
      {0xff0000, 0x00ff00, 0x0000ff, 0x140014},          // 24-bit RGB
      {0x0000ff, 0x00ff00, 0xff0000, 0x140014},          // 24-bit BGR
      {0xf800, 0x07e0, 0x001f, (2u << 11) | 2u},         // 16-bit 565
      {0x7c00, 0x03e0, 0x001f, (2u << 10) | 2u},         // 15-bit 555
      {0x3ff00000, 0x000ffc00, 0x000003ff, (0x50u << 20) | 0x50u},  // 30-bit
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(truecolor_pixel(c.red, c.green, c.blue, 0x1414, 0, 0x1414), c.expected)
        << std::hex << c.red << "/" << c.green << "/" << c.blue;
  }
  EXPECT_EQ(truecolor_pixel(0xff0000, 0x00ff00, 0x0000ff, 0xffff, 0xffff, 0xffff), 0xffffffu);
}

}  // namespace
