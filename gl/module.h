// The GL subsystem as the process reaches it: the context, the 50 ms frame
// timer's body, the logo animation's start and the spinner, one table
// exported by the module that the process opens at their first use.
#pragma once

#include <glib.h>

#include "core/module_stamp.h"

struct GlModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  bool (*gl_init)();
  void (*gl_shutdown)();
  GSourceFunc gl_tick;
  void (*logo_animation_start)();
  void (*spinner_switch)();
};

// The name under which the module exports its table.
inline constexpr const char* gl_module_symbol = "lumivane_gl_module";
