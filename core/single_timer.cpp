#include "core/single_timer.h"

bool single_timer_is_extra(SingleTimer& kind) {
  GSource* current = g_main_current_source();
  if (!current || current == kind.source) return false;
  if (kind.source && !g_source_is_destroyed(kind.source)) return true;
  // The reference keeps an ended timer's record readable until it is replaced.
  if (kind.source) g_source_unref(kind.source);
  kind.source = g_source_ref(current);
  return false;
}
