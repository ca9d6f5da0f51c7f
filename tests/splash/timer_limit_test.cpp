// At most two live animation timers of a kind, on a real GLib main loop: a
// second timer runs beside the first, a third added while both run ends at
// its first tick, and once they have ended the next ones added take over.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/timer_limit.h"
#include "tests/harness/harness.h"

namespace {

TimerLimit kind;
bool focused = true;
int ticks = 0;

// A timer body as the animation timers are: ends when the focus has gone.
gboolean tick(gpointer) {
  if (timer_limit_reached(kind)) return FALSE;
  ++ticks;
  return focused;
}

bool alive(guint id) { return g_main_context_find_source_by_id(nullptr, id) != nullptr; }

// Runs the default main context until `condition` holds (or the harness's
// timeout passes).
bool run_until(const std::function<bool()>& condition) {
  return harness::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return condition();
  });
}

TEST(TimerLimit, AThirdTimerEndsAtItsFirstTickAndTheNextTakesOver) {
  const guint first = g_timeout_add(10, tick, nullptr);
  ASSERT_TRUE(run_until([] { return ticks >= 2; }));

  // The focus came back before the first timer saw it go: a second timer
  // runs beside it. Flickers beyond that add timers that end at once.
  const guint second = g_timeout_add(10, tick, nullptr);
  const guint third = g_timeout_add(10, tick, nullptr);
  const guint fourth_extra = g_timeout_add(10, tick, nullptr);
  ASSERT_TRUE(run_until([&] { return !alive(third) && !alive(fourth_extra); }));
  const int before = ticks;
  ASSERT_TRUE(run_until([&] { return ticks >= before + 6; }));
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(alive(second));

  // A loss of focus that the timers see ends both; the next timer added
  // becomes a live one.
  focused = false;
  ASSERT_TRUE(run_until([&] { return !alive(first) && !alive(second); }));
  focused = true;
  const guint fourth = g_timeout_add(10, tick, nullptr);
  const int after_loss = ticks;
  ASSERT_TRUE(run_until([&] { return ticks >= after_loss + 3; }));
  EXPECT_TRUE(alive(fourth));
  g_source_remove(fourth);

  // Called directly, outside any dispatched source, nothing is extra.
  EXPECT_FALSE(timer_limit_reached(kind));
}

}  // namespace
