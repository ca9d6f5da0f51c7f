// The slideshow timer body run in-process against a real X screen: what each
// tick puts on the window, when it ends its timer, and pauses that signals
// do not cut short.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/display.h"
#include "core/state.h"
#include "fixtures.h"
#include "tests/harness/harness.h"
#include "themes/slideshow.h"
#include "themes/theme.h"

namespace {

constexpr uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, black = 0x000000;

// Three pictures of falling size, all centred on a 64 x 48 screen (centre 32, 24):
// red 40 x 32, green 24 x 16, blue 8 x 8.
class SlideshowTick : public testing::Test {
 protected:
  void SetUp() override {
    server = harness::start_xvfb(64, 48, 24);
    ASSERT_NE(server, nullptr);
    setenv("DISPLAY", server->name.c_str(), 1);
    std::string reason;
    ASSERT_TRUE(display_open(reason)) << reason;
    root.write_conf(theme + "\n");
    const std::string dir = root.themes() + theme + "/";
    fixtures::make_dirs(dir);
    ASSERT_TRUE(fixtures::write_rgb_jpeg(dir + first_name, 40, 32, red));
    ASSERT_TRUE(fixtures::write_rgb_jpeg(dir + second_name, 24, 16, green));
    ASSERT_TRUE(fixtures::write_rgb_jpeg(dir + third_name, 8, 8, blue));
    splash_style = theme_load_images();
    window_focused = true;
    display_fill(display_context(), BlackPixel(server->display, 0));
  }
  void TearDown() override {
    image_list_clear();
    display_close();
    splash_style = STYLE_NONE;
    window_focused = true;
  }

  // The colour of the innermost picture, of the ring of the middle one, of
  // the ring of the largest, and of the screen outside all three, as the
  // screen shows them now: the splash's requests are first taken in by the
  // server (a flush only puts them in the socket), so that what the tick
  // drew, or should not have drawn, is on the screen when it is read.
  bool shows(uint32_t centre, uint32_t middle, uint32_t outer, uint32_t outside) const {
    XSync(display_context()->display, False);
    Display* d = server->display;
    const auto near = [&](int x, int y, uint32_t rgb) {
      return harness::wait_rgb(d, x, y, rgb, 8, std::chrono::milliseconds(0));
    };
    return near(32, 24, centre) && near(32 - 10, 24, middle) && near(32 - 17, 24, outer) &&
           near(2, 2, outside);
  }

  std::string theme = "gallery";
  // Listing order is the file system's; numbered dravel names fix the order.
  std::string first_name = "a.jpg", second_name = "b.jpg", third_name = "c.jpg";
  fixtures::ScopedSysroot root;
  std::unique_ptr<harness::XServer> server;
};

TEST_F(SlideshowTick, SlideshowTickShowsEveryPictureOverTheLastAndRunsOn) {
  ASSERT_EQ(splash_style, STYLE_SLIDESHOW);
  ASSERT_EQ(image_list_size(), 3u);
  EXPECT_TRUE(slideshow_tick(nullptr));
  // Nothing is cleared between pictures: each smaller one leaves the edges
  // of the one before visible. Which colour lies on top depends on listing
  // order, so compare with the list itself.
  uint32_t colour_of[3];
  for (unsigned i = 0; i < 3; ++i) {
    const XImage* image = image_list_at(i);
    colour_of[i] = image->width == 40 ? red : image->width == 24 ? green : blue;
  }
  // Drawn in list order: a later picture covers an earlier one where it lies.
  auto top_at = [&](int half_width) {
    uint32_t top = black;
    for (unsigned i = 0; i < 3; ++i)
      if (image_list_at(i)->width / 2 > half_width) top = colour_of[i];
    return top;
  };
  EXPECT_TRUE(shows(top_at(0), top_at(10), top_at(17), black));
  EXPECT_TRUE(slideshow_tick(nullptr));  // the next cycle runs on the same timer
}

TEST_F(SlideshowTick, UnfocusedTickEndsTheTimerWithoutDrawing) {
  window_focused = false;
  EXPECT_FALSE(slideshow_tick(nullptr));
  EXPECT_TRUE(shows(black, black, black, black));
}

TEST_F(SlideshowTick, OtherStylesKeepTheTimerWithoutDrawing) {
  for (SplashStyle style : {STYLE_LOGO_VIDEO, STYLE_GL_ANIMATION, STYLE_NONE}) {
    splash_style = style;
    EXPECT_TRUE(slideshow_tick(nullptr));
  }
  EXPECT_TRUE(shows(black, black, black, black));
}

// The focus went and came back during ticks (the slideshow sleeps through
// its pictures), so timers were added beside the running one: a second runs
// on, a third ends at its first tick.
TEST_F(SlideshowTick, AThirdTimerEndsAtItsFirstTick) {
  const auto alive = [](guint id) { return g_main_context_find_source_by_id(nullptr, id) != nullptr; };
  const guint first = g_timeout_add(140, slideshow_tick, nullptr);
  const guint second = g_timeout_add(140, slideshow_tick, nullptr);
  const guint third = g_timeout_add(140, slideshow_tick, nullptr);
  ASSERT_TRUE(harness::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !alive(third);
  }));
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(alive(second));
  g_source_remove(first);
  g_source_remove(second);
}

class FrameSequenceTick : public SlideshowTick {
 protected:
  FrameSequenceTick() {
    theme = "dravel";
    first_name = "0.jpg";
    second_name = "1.jpg";
    third_name = "2.jpg";
  }
};

// The position survives a lost focus and the end of the sequence; this is
// the only test in the process that moves it.
TEST_F(FrameSequenceTick, ShowsEachPictureOnceAndResumesAfterFocusLoss) {
  ASSERT_EQ(splash_style, STYLE_FRAME_SEQUENCE);
  ASSERT_EQ(image_list_size(), 3u);

  EXPECT_TRUE(slideshow_tick(nullptr));
  EXPECT_TRUE(shows(red, red, red, black));

  window_focused = false;
  EXPECT_FALSE(slideshow_tick(nullptr));
  window_focused = true;

  EXPECT_TRUE(slideshow_tick(nullptr));
  EXPECT_TRUE(shows(green, green, red, black));
  EXPECT_TRUE(slideshow_tick(nullptr));
  EXPECT_TRUE(shows(blue, green, red, black));

  // Past the end: the timer ends, the last picture stays, also on a restart.
  EXPECT_FALSE(slideshow_tick(nullptr));
  EXPECT_FALSE(slideshow_tick(nullptr));
  EXPECT_TRUE(shows(blue, green, red, black));
}

std::atomic<int> signals_caught{0};
void count_signal(int) { signals_caught.fetch_add(1); }

// A caught signal interrupts nanosleep/usleep; the pause still lasts its
// full length. The signals come from another thread until the sleep is over.
TEST(SleepFully, SignalsDoNotShortenThePause) {
  struct sigaction action {};
  action.sa_handler = count_signal;  // no SA_RESTART: sleeps return EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing, not synchronisation
    }
  });

  const int before = signals_caught.load();
  const auto start = std::chrono::steady_clock::now();
  sleep_fully(300'000);
  const auto slept = std::chrono::steady_clock::now() - start;
  const int during = signals_caught.load() - before;
  done = true;
  sender.join();
  // The counting handler stays: a signal still on its way must not end the process.

  EXPECT_GT(during, 0) << "no signal arrived during the pause";
  EXPECT_GE(slept, std::chrono::microseconds(300'000));
}

}  // namespace
