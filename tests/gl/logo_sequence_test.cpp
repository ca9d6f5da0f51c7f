// The logo animation stepped frame by frame, without a timer or GL: the
// pulse, the circle and the end handshake with the video gate.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "core/state.h"
#include "gl/logo_animation.h"
#include "tests/harness/harness.h"

namespace {

// The animation keeps its state in globals that outlive each test, so every test starts from a
// reset and then steps frames by calling logo_step or gl_tick itself. The expected numbers follow
// from fixed steps: the pulse starts at -0.4 and moves 0.004 a frame, so frame n of the first rise
// shows -0.4 + 0.004n.
class LogoSequence : public testing::Test {
 protected:
  void SetUp() override {
    logo_animation_reset();
    spinner_active = false;
    // gl_tick returns FALSE once the focus is gone, and one test leaves this flag false; without
    // setting it here, a later test's timers would end at their first tick.
    window_focused = true;
  }

  // SIGSTKFLT, then frames until `logo_finished` or `limit`; the frame
  // numbers count from 1 after the signal. The request is made just before
  // frame `request_before` (0: never).
  struct Run {
    // Frame n sits at index n - 1; the frame that finishes the animation is included.
    std::vector<LogoFrame> frames;
    // Stays 0 when `limit` is reached before the animation finishes.
    int finished_at = 0;
  };
  // Does not reset first: a second run in the same test carries on from the state the earlier one
  // left.
  static Run run(int request_before, int limit = 400) {
    logo_animation_start();
    Run result;
    for (int frame = 1; frame <= limit; ++frame) {
      if (frame == request_before) logo_finish_requested = true;
      result.frames.push_back(logo_step());
      if (logo_finished) {
        result.finished_at = frame;
        break;
      }
    }
    return result;
  }
};

TEST_F(LogoSequence, FirstCircleAtTheThirteenthFrame) {
  const Run r = run(0, 13);
  ASSERT_EQ(r.frames.size(), 13u);
  for (int frame = 1; frame <= 12; ++frame) {
    EXPECT_TRUE(r.frames[frame - 1].animated);
    EXPECT_FALSE(r.frames[frame - 1].circle) << "frame " << frame;
  }
  EXPECT_NEAR(r.frames[0].background_level, -0.396f, 1e-6f);
  EXPECT_NEAR(r.frames[11].background_level, -0.352f, 1e-6f);
  EXPECT_TRUE(r.frames[12].circle);
  EXPECT_NEAR(r.frames[12].background_level, -0.348f, 1e-6f);
  // The circle starts from -0.35 and gains 0.018 a frame: -0.35 + 0.018 = -0.332 here, and -0.188
  // eight frames later.
  EXPECT_NEAR(r.frames[12].circle_level, -0.332f, 1e-6f);
}

TEST_F(LogoSequence, CircleRisesHoldsAndFalls) {
  const Run r = run(0, 60);
  const auto level = [&](int frame) { return r.frames[frame - 1].circle_level; };
  EXPECT_NEAR(level(21), -0.188f, 1e-6f);
  // The hold is compared exactly, not within a tolerance: for these 15 frames the level must not
  // move at all.
  for (int frame = 22; frame <= 36; ++frame) EXPECT_EQ(level(frame), level(21)) << frame;
  EXPECT_LT(level(37), level(36));
  EXPECT_TRUE(logo_animation_state().pulse_falling);
  EXPECT_FALSE(r.frames[58].circle) << "frame 59: the pulse turns down and the circle resets";
  EXPECT_NEAR(r.frames[57].background_level, -0.168f, 1e-6f);
}

TEST_F(LogoSequence, OneCycleIs142Frames) {
  const Run r = run(0, 400);
  std::vector<int> circle_starts;
  std::vector<int> turns_down;
  std::vector<int> turns_up;
  for (size_t i = 1; i < r.frames.size(); ++i) {
    const int frame = int(i) + 1;
    if (r.frames[i].circle && !r.frames[i - 1].circle) circle_starts.push_back(frame);
    const float before = r.frames[i - 1].background_level;
    const float now = r.frames[i].background_level;
    // Frame 2 has no frame two before it; -1.0 lies below every level reached, so it cannot pass
    // for a turn upwards.
    const float earlier = i >= 2 ? r.frames[i - 2].background_level : -1.0f;
    if (now < before && before > earlier) turns_down.push_back(frame);
    if (now > before && before < earlier) turns_up.push_back(frame);
  }
  ASSERT_GE(circle_starts.size(), 2u);
  EXPECT_EQ(circle_starts[0], 13);
  EXPECT_EQ(circle_starts[1], 155);
  ASSERT_GE(turns_down.size(), 2u);
  EXPECT_EQ(turns_down[0], 59);
  // The pulse swings between -0.168 and -0.452, which is 71 steps of 0.004 each way, hence 142
  // frames. The circle returns at the same point of the rise: 13 + 142 = 155.
  EXPECT_EQ(turns_down[1] - turns_down[0], 142);
  ASSERT_GE(turns_up.size(), 1u);
  EXPECT_EQ(turns_up[0], 130);
  EXPECT_NEAR(r.frames[128].background_level, -0.452f, 1e-6f);
}

TEST_F(LogoSequence, EndRequestsAreGrantedAtTheNextEndPoint) {
  struct Case {
    const char* when;
    int request_before;
    int finished_at;
  };
  // A request made before frame 22 is granted at frame 38, where the pulse has risen to -0.248.
  // From the hold on, that point is passed over and frame 48 ends it. Once the pulse falls, the
  // request waits for the same point of the next rise, 38 + 142 = 180.
  const Case cases[] = {
      {"with the signal", 1, 38},
      {"before the first circle", 10, 38},
      {"while the circle rises", 16, 38},
      {"just before the hold", 21, 38},
      {"as the hold begins", 22, 48},
      {"while the circle holds", 23, 48},
      {"while the circle holds, late", 36, 48},
      {"while the circle fades", 45, 48},
      {"while the pulse falls", 60, 180},
      {"late in the fall", 129, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    // This must also clear the finished flag left by the previous case, or the next run would stop
    // at its first frame.
    logo_animation_reset();
    const Run r = run(c.request_before);
    EXPECT_EQ(r.finished_at, c.finished_at);
    // Exact equality holds because the end leaves the same level whichever frame granted it; the
    // steps alone would give about -0.248 or -0.208.
    EXPECT_EQ(logo_animation_state().pulse_level, -0.25f);
    EXPECT_TRUE(logo_animation_state().pulse_falling);
    EXPECT_FALSE(logo_animation_state().circle_active);
  }
}

TEST_F(LogoSequence, EarlyRequestNeverLetsTheCircleBrighten) {
  const Run r = run(1);
  float previous = -0.35f;
  for (const LogoFrame& frame : r.frames) {
    if (!frame.circle) continue;
    EXPECT_LE(frame.circle_level, previous);
    previous = frame.circle_level;
  }
  EXPECT_LT(previous, -0.33f);
}

TEST_F(LogoSequence, StaticBackgroundGrantsARequestAtOnce) {
  LogoFrame frame = logo_step();
  EXPECT_TRUE(frame.draw);
  EXPECT_FALSE(frame.animated);
  logo_finish_requested = true;
  frame = logo_step();
  EXPECT_TRUE(frame.draw) << "the background is drawn once more";
  EXPECT_FALSE(frame.animated);
  EXPECT_TRUE(logo_finished);
  EXPECT_FALSE(logo_step().draw);
}

TEST_F(LogoSequence, FinishedFramesDrawNothingAndChangeNothing) {
  run(1);
  ASSERT_TRUE(logo_finished);
  // A copy, so that the steps below cannot change the values compared with.
  const LogoAnimation before = logo_animation_state();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(logo_step().draw);
  EXPECT_EQ(logo_animation_state().pulse_level, before.pulse_level);
  EXPECT_EQ(logo_animation_state().circle_level, before.circle_level);
}

TEST_F(LogoSequence, ASecondSignalCarriesOn) {
  const Run first = run(0, 20);
  const LogoAnimation before = logo_animation_state();
  logo_animation_start();
  EXPECT_EQ(logo_animation_state().pulse_level, before.pulse_level);
  EXPECT_EQ(logo_animation_state().circle_level, before.circle_level);
  const LogoFrame next = logo_step();
  // A restart would show -0.396 again; carrying on from frame 20 at -0.32 gives -0.316.
  EXPECT_NEAR(next.background_level, first.frames.back().background_level + 0.004f, 1e-6f);
}

// Without a GL context (gl_init never ran) the timer body draws nothing but
// the animation still advances, and it ends itself once the focus is gone.
TEST_F(LogoSequence, TickWithoutGlAdvancesAndFollowsTheFocus) {
  logo_animation_start();
  EXPECT_TRUE(gl_tick(nullptr));
  EXPECT_NEAR(logo_animation_state().pulse_level, -0.396f, 1e-6f);
  window_focused = false;
  EXPECT_FALSE(gl_tick(nullptr));
  // The tick that notices the lost focus still advances one frame before it ends its timer.
  EXPECT_NEAR(logo_animation_state().pulse_level, -0.392f, 1e-6f);
}

// The focus went and came back before the running GL timer saw it, so a
// second timer runs beside it; a third, from another such flicker, ends at
// its first tick.
TEST_F(LogoSequence, AThirdGlTimerEndsAtItsFirstTick) {
  logo_animation_start();
  const auto frames = [] {
    // Recovers the frame count from the pulse, rounding away float error: -0.396 gives 1. It holds
    // only during the first rise, up to frame 58.
    return int(std::lround((logo_animation_state().pulse_level + 0.4f) / 0.004f));
  };
  // GLib destroys a timeout source whose callback returns FALSE, so a timer that ended itself is
  // no longer found by its id.
  const auto alive = [](guint id) { return g_main_context_find_source_by_id(nullptr, id) != nullptr; };
  const auto run_until = [](const std::function<bool()>& condition) {
    return harness::wait_until([&] {
      // Does not block, so wait_until gets to check the condition between iterations.
      g_main_context_iteration(nullptr, FALSE);
      return condition();
    });
  };
  const guint first = g_timeout_add(50, gl_tick, nullptr);
  ASSERT_TRUE(run_until([&] { return frames() >= 1; }));
  const guint second = g_timeout_add(50, gl_tick, nullptr);
  const guint third = g_timeout_add(50, gl_tick, nullptr);
  ASSERT_TRUE(run_until([&] { return !alive(third); }));
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(alive(second));
  // Both timers are still attached to the default main context and would go on stepping the shared
  // animation in whatever runs that context next.
  g_source_remove(first);
  g_source_remove(second);
}

}  // namespace
