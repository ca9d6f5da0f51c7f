// The main loop as the process reaches it: the one GLib main loop with the
// X event source, the watches on the signal pipe and on the system bus's
// connection, and the style's animation timer, one table exported by the
// loop module. The process opens it once the style's first picture shows,
// so that GLib is read after that picture, not before it; the module is the
// process's own second half, and takes everything else from the process.
#pragma once

#include "core/module_stamp.h"

struct LoopModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  // Makes the main loop on the default main context and attaches its
  // sources: the X connection (events already queued are handled at the
  // loop's first wake-up), the signals caught so far and later, the system
  // bus's connection, and the style's timer.
  void (*loop_prepare)();
  // Runs the loop; returns only if something quits it.
  void (*loop_run)();
};

// The name under which the module exports its table.
inline constexpr const char* loop_module_symbol = "lumivane_loop_module";
