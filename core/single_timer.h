// One live animation timer of a kind. Every focus gain adds a timer without
// looking for a running one, and a timer ends only at a tick that finds the
// focus gone. When the focus goes and comes back while the main loop is busy
// (a slideshow tick sleeps through its pictures), the running timer never
// sees the loss; without this each such flicker would leave one more timer
// running for good, and the loop would spend ever more of its time in them.
#pragma once

#include <glib.h>

// The live timer of one kind (a reference to its source, or none).
struct SingleTimer {
  GSource* source = nullptr;
};

// Called first in a timer body: true when the timer being dispatched is not
// the live one of its kind while that one still runs; the body then returns
// false at once, drawing nothing. A timer finding no live one (none yet, or
// the last has ended) becomes the live one. Outside a dispatched source (a
// direct call) it is always false.
bool single_timer_is_extra(SingleTimer& kind);
