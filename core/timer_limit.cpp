#include "core/timer_limit.h"

bool timer_limit_reached(TimerLimit& kind) {
  GSource* current = g_main_current_source();
  if (!current) return false;
  for (GSource* source : kind.sources) {
    if (source == current) return false;
  }
  for (GSource*& source : kind.sources) {
    if (source && !g_source_is_destroyed(source)) continue;
    // The reference keeps an ended timer's record readable until it is replaced.
    if (source) g_source_unref(source);
    source = g_source_ref(current);
    return false;
  }
  return true;
}
