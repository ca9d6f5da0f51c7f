// The GL subsystem as the process reaches it: the context, the 50 ms frame
// timer's body, the logo animation's start, the spinner and the last frame
// read back, one table exported by the module that the process opens at
// their first use.
#pragma once

#include <cstddef>

#include "core/module_stamp.h"

// What reading back the last GL frame gave (gl/frame_read.h).
enum GlFrameRead { GL_FRAME_NONE = 0, GL_FRAME_READ = 1, GL_FRAME_FAILED = 2 };

struct GlModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  bool (*gl_init)();
  void (*gl_shutdown)();
  // The 50 ms timer's body, a GLib source function (gboolean (*)(gpointer),
  // spelled in plain types so that the process's start-up, which draws the
  // first frame with it, needs no GLib header).
  int (*gl_tick)(void* unused);
  void (*logo_animation_start)();
  void (*spinner_switch)();
  GlFrameRead (*gl_frame_read)(unsigned char* rgb, size_t rgb_size, int width, int height);
};

// The name under which the module exports its table.
inline constexpr const char* gl_module_symbol = "lumivane_gl_module";
