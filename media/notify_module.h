// The display-on request as the process reaches it: joining the system bus
// and the request, one table exported by a module that the process loads,
// and that connects to the system bus, while the window is made, so that
// the bus's round trips run beside that work. No other module needs it.
#pragma once

#include "core/module_stamp.h"

struct NotifyModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  // Connects to the system bus and authenticates, without joining it yet;
  // blocking, and safe on the loading thread. Its first call starts the one
  // deadline within which joining and the display-on request must finish.
  void (*system_bus_open)();
  // Joins the system bus (system_bus_open first when nothing called it;
  // connecting once more when the bus has let that connection go) and lets
  // the default main context take what arrives on the connection.
  void (*system_bus_connect)();
  // The display-on request: sent, and its answer awaited.
  void (*request_display_on)();
};

// The name under which the module exports its table.
inline constexpr const char* notify_module_symbol = "lumivane_notify_module";
