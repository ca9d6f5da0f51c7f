// The display-on request as the process reaches it: joining the system bus
// and the request, one table exported by a module that the process loads,
// and that joins the system bus, while the first picture decodes, so that
// the bus's round trips run beside that work. No other module needs it.
#pragma once

#include "core/module_stamp.h"

struct NotifyModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  // Joins the system bus; blocking, and safe on the loading thread.
  void (*system_bus_open)();
  // Lets the default main context take what arrives on the connection.
  void (*system_bus_connect)();
  // The display-on request: written out at once, its answer awaited later.
  void (*display_on_send)();
  void (*display_on_wait)();
};

// The name under which the module exports its table.
inline constexpr const char* notify_module_symbol = "lumivane_notify_module";
