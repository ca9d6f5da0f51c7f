// lumivane-theme play: the real splash in a nested X server window (Xephyr) on
// the author's display, with the boot's peers, driven by the author's keys as
// init would drive it; a timeline of what happens in the terminal, and a new
// boot whenever a file of the theme tree is saved. One main loop runs it all
// and never waits on a child: keys and signals work whatever a child does.
#pragma once

#include <string>

#include "tools/lumivane-theme/check.h"

struct PlayOptions {
  std::string root;  // absolute
  CheckOptions screen;
  int depth = 24;    // 16 or 24
};

// Plays the installation under ROOT ($LUMIVANE_SYSROOT, set by the caller)
// until the author quits, the nested window is closed or the display goes
// away. The exit status: 255 when the splash ever failed while it ran, 0 when
// it never did, 1 when playing could not start (what is missing is said).
int play_run(const PlayOptions& options);
