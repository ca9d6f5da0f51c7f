// The display-on request as the process reaches it: joining the system bus
// and the request, one table exported by a module that the process loads,
// and that connects to the system bus, while the window is made, so that
// the bus's round trips run beside that work. It needs no GLib (nothing
// loaded before the first picture does): the process's main loop watches
// the connection by its descriptor. No other module needs it.
#pragma once

#include "core/module_stamp.h"

struct NotifyModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  // Connects to the system bus and authenticates, without joining it yet;
  // blocking, and safe on the loading thread. Its first call starts the one
  // deadline within which joining and the display-on request must finish.
  void (*system_bus_open)();
  // Joins the system bus (system_bus_open first when nothing called it;
  // connecting once more when the bus has let that connection go).
  void (*system_bus_connect)();
  // The display-on request: sent, and its answer awaited.
  void (*request_display_on)();
  // The joined connection's descriptor, -1 when none stands; and what the
  // main loop calls when it is readable: false once the bus has gone (the
  // connection is closed then, and the watch ends).
  int (*system_bus_fd)();
  bool (*system_bus_read)();
};

// The name under which the module exports its table.
inline constexpr const char* notify_module_symbol = "lumivane_notify_module";
