#include "themes/slideshow.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "core/display.h"
#include "core/timer_limit.h"
#include "core/state.h"
#include "themes/theme.h"

namespace {

constexpr unsigned long frame_sequence_pause_us = 1'500'000;
constexpr unsigned long slideshow_pause_us = 140'000;

// Index of the next picture of the frame sequence. It survives a restart of
// the timer, so a regained focus continues where the sequence stopped.
uint32_t frame_sequence_position = 0;
TimerLimit slideshow_timer;

}  // namespace

void sleep_fully(unsigned long microseconds) {
  timespec remaining{static_cast<time_t>(microseconds / 1'000'000),
                     static_cast<long>(microseconds % 1'000'000) * 1000};
  // A caught signal cuts the sleep short; its action runs only after the tick
  // returns anyway, so sleep on for what is left.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

gboolean slideshow_tick(gpointer) {
  // A third timer of this kind, left by a focus that flickered while the
  // loop was busy, ends here.
  if (timer_limit_reached(slideshow_timer)) return FALSE;
  if (!window_focused) return FALSE;

  if (splash_style == STYLE_FRAME_SEQUENCE) {
    if (frame_sequence_position >= image_list_size()) return FALSE;
    display_put_centered(display_context(), image_list_at(frame_sequence_position));
    ++frame_sequence_position;
    sleep_fully(frame_sequence_pause_us);
    return TRUE;
  }

  if (splash_style == STYLE_SLIDESHOW) {
    // A begun cycle runs to its end; focus changes are seen at the next tick.
    for (unsigned index = 0; index < image_list_size(); ++index) {
      display_put_centered(display_context(), image_list_at(index));
      sleep_fully(slideshow_pause_us);
    }
  }
  return TRUE;
}
