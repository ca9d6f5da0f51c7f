// The still-picture styles as the running process shows them on a real X
// screen: the frame sequence's order and its resumption after a focus loss,
// the slideshow's cycles, and the logo centred on a 16-bit screen.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace {

using namespace std::chrono_literals;

constexpr int centre_x = 427, centre_y = 240;  // of the 854 x 480 screen

// Distinct colours, far apart in every channel pair, one per picture.
const std::vector<uint32_t> palette = {0xE02020, 0x20E020, 0x2020E0, 0xE0E020, 0x20E0E0, 0xE020E0};

// Index in `colours` of the screen colour at (x, y), -1 for black, -2 for
// anything else.
int classify(Display* display, int x, int y, const std::vector<uint32_t>& colours) {
  const uint32_t seen = harness::screen_rgb(display, x, y);
  auto close_to = [seen](uint32_t want) { return harness::colour_near(seen, want, 40); };
  if (close_to(0x000000)) return -1;
  for (size_t i = 0; i < colours.size(); ++i)
    if (close_to(colours[i])) return static_cast<int>(i);
  return -2;
}

// Watches the centre of the screen and records each change of picture until
// `done` holds for the record or the timeout passes.
struct Recorder {
  Display* display;
  std::vector<uint32_t> colours;
  std::vector<int> seen;

  bool until(const std::function<bool(const std::vector<int>&)>& done,
             std::chrono::milliseconds timeout = 40s) {
    return harness::wait_until(
        [&] {
          const int now = classify(display, centre_x, centre_y, colours);
          if (seen.empty() || seen.back() != now) seen.push_back(now);
          return done(seen);
        },
        timeout);
  }
  // Records for `span`; true when nothing changed in that time.
  bool stays_for(std::chrono::milliseconds span) {
    const size_t before = seen.size();
    until([&](const std::vector<int>& s) { return s.size() != before; }, span);
    return seen.size() == before;
  }
};

std::string to_string(const std::vector<int>& sequence) {
  std::string text;
  for (int i : sequence) text += std::to_string(i) + " ";
  return text;
}

class Presentation : public testing::Test {
 protected:
  void start(int depth = 24) {
    x = harness::start_xvfb(854, 480, depth);
    ASSERT_NE(x, nullptr);
    root = harness::make_sysroot();
    ASSERT_NE(root, nullptr);
  }

  void pictures(const std::string& theme, const std::vector<std::string>& names, int width = 200,
                int height = 120) {
    harness::write_theme_conf(*root, theme);
    for (size_t i = 0; i < names.size(); ++i)
      ASSERT_TRUE(harness::write_jpeg(harness::themes_dir(*root) + "/" + theme + "/" + names[i], width, height,
                                      palette[i]));
  }

  // The splash window once it is viewable (it can take the focus from then on).
  Window viewable_window() {
    const auto window = harness::find_window(x->display, "lumivane");
    EXPECT_TRUE(window);
    if (!window) return None;
    EXPECT_TRUE(harness::wait_until([&] {
      XWindowAttributes attributes;
      return XGetWindowAttributes(x->display, *window, &attributes) && attributes.map_state == IsViewable;
    }));
    return *window;
  }

  std::unique_ptr<harness::XServer> x;
  std::unique_ptr<harness::Sysroot> root;
  std::unique_ptr<harness::Process> process;
};

const std::vector<std::string> dravel_names = {"0.jpg", "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"};
const std::vector<int> all_six = {0, 1, 2, 3, 4, 5};

// The record without the black before the first picture.
std::vector<int> pictures_of(const std::vector<int>& seen) {
  std::vector<int> shown;
  for (int i : seen)
    if (i != -1) shown.push_back(i);
  return shown;
}

TEST_F(Presentation, FrameSequenceShowsEachPictureOnceInOrderOnBlack) {
  start();
  pictures("dravel", dravel_names);
  process = harness::launch(x.get(), *root);

  Recorder recorder{x->display, palette, {}};
  ASSERT_TRUE(recorder.until([](const std::vector<int>& s) { return s.back() == 5 || s.back() == -2; }))
      << to_string(recorder.seen);
  EXPECT_EQ(pictures_of(recorder.seen), all_six) << to_string(recorder.seen);
  // The window around the pictures was filled black.
  EXPECT_TRUE(harness::wait_rgb(x->display, 10, 10, 0x000000));
  // The last picture stays: the sequence has ended (two more tick periods).
  EXPECT_TRUE(recorder.stays_for(3500ms)) << to_string(recorder.seen);
  EXPECT_TRUE(process->running());
}

TEST_F(Presentation, FrameSequenceResumesWithTheNextPictureAfterFocusLoss) {
  start();
  pictures("dravel", dravel_names);
  process = harness::launch(x.get(), *root);
  const Window window = viewable_window();
  ASSERT_NE(window, None);
  harness::set_focus(x->display, window);

  Recorder recorder{x->display, palette, {}};
  ASSERT_TRUE(recorder.until([](const std::vector<int>& s) { return s.back() >= 2 || s.back() == -2; }))
      << to_string(recorder.seen);
  harness::set_focus(x->display, None);
  // The ticks under way (the first FocusIn added a second timer) may still
  // show a picture or two; then the sequence stops, for longer than two of
  // its pauses.
  bool stopped = false;
  for (int attempt = 0; attempt < 6 && !stopped; ++attempt) stopped = recorder.stays_for(3500ms);
  ASSERT_TRUE(stopped) << to_string(recorder.seen);
  const int stopped_at = recorder.seen.back();
  ASSERT_LT(stopped_at, 5) << to_string(recorder.seen);

  harness::set_focus(x->display, window);
  ASSERT_TRUE(recorder.until([](const std::vector<int>& s) { return s.back() == 5 || s.back() == -2; }))
      << to_string(recorder.seen);
  EXPECT_EQ(pictures_of(recorder.seen), all_six) << to_string(recorder.seen);

  // Focus regained after the end: nothing changes any more.
  harness::set_focus(x->display, None);
  harness::set_focus(x->display, window);
  EXPECT_TRUE(recorder.stays_for(2500ms)) << to_string(recorder.seen);
}

TEST_F(Presentation, SlideshowCyclesThroughThePicturesInOneOrder) {
  start();
  pictures("default", {"a.jpg", "b.jpg", "c.jpg"});
  process = harness::launch(x.get(), *root);

  Recorder recorder{x->display, palette, {}};
  // Three full cycles after the black start.
  ASSERT_TRUE(recorder.until([](const std::vector<int>& s) { return pictures_of(s).size() >= 10 || s.back() == -2; }))
      << to_string(recorder.seen);
  const std::vector<int> shown = pictures_of(recorder.seen);
  ASSERT_EQ(pictures_of(recorder.seen).size(), recorder.seen.size() - 1) << "black came back: " << to_string(recorder.seen);
  EXPECT_NE(shown[0], shown[1]);
  EXPECT_NE(shown[1], shown[2]);
  EXPECT_NE(shown[0], shown[2]);
  for (size_t i = 3; i < shown.size(); ++i) EXPECT_EQ(shown[i], shown[i - 3]) << to_string(recorder.seen);
}

TEST_F(Presentation, SlideshowStopsWithTheFocusAndStartsANewCycleWithIt) {
  start();
  pictures("default", {"a.jpg", "b.jpg", "c.jpg"});
  process = harness::launch(x.get(), *root);
  const Window window = viewable_window();
  ASSERT_NE(window, None);
  harness::set_focus(x->display, window);

  Recorder recorder{x->display, palette, {}};
  ASSERT_TRUE(recorder.until([](const std::vector<int>& s) { return pictures_of(s).size() >= 4; }));
  const std::vector<int> first_four = pictures_of(recorder.seen);
  const std::vector<int> cycle(first_four.begin(), first_four.begin() + 3);
  harness::set_focus(x->display, None);
  // A begun cycle runs to its end (with the second timer that the first
  // FocusIn added, the next one may follow); then the pictures stand still
  // on the last picture of a cycle.
  bool stopped = false;
  for (int attempt = 0; attempt < 8 && !stopped; ++attempt) stopped = recorder.stays_for(1500ms);
  ASSERT_TRUE(stopped) << to_string(recorder.seen);
  EXPECT_EQ(recorder.seen.back(), cycle[2]) << to_string(recorder.seen) << " cycle " << to_string(cycle);

  const size_t before = pictures_of(recorder.seen).size();
  harness::set_focus(x->display, window);
  ASSERT_TRUE(recorder.until([&](const std::vector<int>& s) { return pictures_of(s).size() >= before + 3; }));
  const std::vector<int> shown = pictures_of(recorder.seen);
  EXPECT_EQ(std::vector<int>(shown.begin() + before, shown.begin() + before + 3), cycle)
      << to_string(recorder.seen);
}

TEST_F(Presentation, LogoIsCentredAtStartUpOnA16BitScreen) {
  start(16);
  pictures("custom", {"tarvo-logo.jpg", "tarvo-logo-end.jpg"}, 100, 60);
  process = harness::launch(x.get(), *root);
  Display* d = x->display;
  // Centred: 854 / 2 - 100 / 2 = 377, 480 / 2 - 60 / 2 = 210; the logo covers
  // columns 377 to 476 and rows 210 to 269.
  ASSERT_TRUE(harness::wait_rgb(d, centre_x, centre_y, palette[0], 16));
  for (const auto& [px, py] : {std::pair{377, 210}, {476, 210}, {377, 269}, {476, 269}})
    EXPECT_TRUE(harness::wait_rgb(d, px, py, palette[0], 24)) << px << "," << py;
  for (const auto& [px, py] : {std::pair{376, 240}, {477, 240}, {427, 209}, {427, 270}})
    EXPECT_NE(classify(d, px, py, palette), 0) << px << "," << py;
  EXPECT_TRUE(process->running());
}

}  // namespace
