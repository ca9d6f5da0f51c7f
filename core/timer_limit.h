// At most two live animation timers of a kind. Every focus gain adds a timer
// without looking for a running one, and a timer ends only at a tick that
// finds the focus gone, so a focus regained before the running timer's next
// tick leaves two timers running side by side until the next loss (the
// animation then advances at every tick of either). When the focus goes and
// comes back repeatedly while the main loop is busy (a slideshow tick sleeps
// through its pictures), the running timers never see the losses; without a
// limit each such flicker would leave one more timer running for good.
#pragma once

#include <glib.h>

// The live timers of one kind (references to their sources, or none).
struct TimerLimit {
  GSource* sources[2] = {};
};

// Called first in a timer body: true when two other timers of its kind still
// run; the body then returns false at once, drawing nothing. A timer finding
// a free place (none yet, or an ended timer's) takes it. Outside a
// dispatched source (a direct call) it is always false.
bool timer_limit_reached(TimerLimit& kind);
