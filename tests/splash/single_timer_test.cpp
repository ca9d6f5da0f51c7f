// One live animation timer of a kind, on a real GLib main loop: a timer
// added while an earlier one of its kind runs ends at its first tick, and
// once the live one has ended the next one added takes over.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/single_timer.h"
#include "tests/harness/harness.h"

namespace {

SingleTimer kind;
bool focused = true;
int ticks = 0;

// A timer body as the animation timers are: ends when the focus has gone.
gboolean tick(gpointer) {
  if (single_timer_is_extra(kind)) return FALSE;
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

TEST(SingleTimer, AnExtraTimerEndsAtItsFirstTickAndTheNextTakesOver) {
  const guint first = g_timeout_add(10, tick, nullptr);
  ASSERT_TRUE(run_until([] { return ticks >= 2; }));

  // The focus went and came back before the first timer saw it: a second
  // timer joins. It ends at once; the first goes on alone.
  const guint second = g_timeout_add(10, tick, nullptr);
  const guint third = g_timeout_add(10, tick, nullptr);
  ASSERT_TRUE(run_until([&] { return !alive(second) && !alive(third); }));
  const int before = ticks;
  ASSERT_TRUE(run_until([&] { return ticks >= before + 3; }));
  EXPECT_TRUE(alive(first));

  // A loss of focus that the live timer sees ends it; the next timer added
  // becomes the live one.
  focused = false;
  ASSERT_TRUE(run_until([&] { return !alive(first); }));
  focused = true;
  const guint fourth = g_timeout_add(10, tick, nullptr);
  const int after_loss = ticks;
  ASSERT_TRUE(run_until([&] { return ticks >= after_loss + 3; }));
  EXPECT_TRUE(alive(fourth));
  g_source_remove(fourth);

  // Called directly, outside any dispatched source, nothing is extra.
  EXPECT_FALSE(single_timer_is_extra(kind));
}

}  // namespace
