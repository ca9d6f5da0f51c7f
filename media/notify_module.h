// The platform notifications as the process reaches them: joining the system
// bus and the display-on request, one table exported by a module that the
// process loads, and that joins the system bus, while the first picture
// decodes, so that the bus's round trips run beside that work. The module is
// opened with its symbols global: the media module takes the end-of-video
// line from it.
#pragma once

struct NotifyModule {
  // Joins the system bus; blocking, and safe on the loading thread.
  void (*system_bus_open)();
  // Attaches the connection to the default main context.
  void (*system_bus_connect)();
  // The display-on request: written out at once, its answer awaited later.
  void (*display_on_send)();
  void (*display_on_wait)();
};

// The name under which the module exports its table.
inline constexpr const char* notify_module_symbol = "lumivane_notify_module";
