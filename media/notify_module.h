// The display-on request as the process reaches it: joining the system bus
// and the request, one table exported by a module that the process loads,
// and that connects to the system bus, while the first picture decodes, so
// that the bus's first round trips run beside that work. No other module
// needs it.
#pragma once

#include "core/module_stamp.h"

struct NotifyModule {
  ModuleStamp stamp;  // first
  // Connects to the system bus (non-blocking connect()) and authenticates (AUTH EXTERNAL, awaits OK); no BEGIN/Hello
  // yet. Blocking; safe on a loader thread before the main loop exists. Its first call starts the join's one
  // deadline: the join and the display-on request together take at most 25 s (libdbus's default reply timeout).
  void (*system_bus_open)();
  // Main thread: finishes the join (system_bus_open first if nothing has called it; never a second attempt in the
  // process's life, whatever failed): BEGIN + Hello (only a method return to Hello counts as joined), then lets the
  // default GLib main context take what arrives on the connection.
  void (*system_bus_connect)();
  // Main thread: sends req_display_state_on (dest "com.tarvo.vantor", path "/com/tarvo/vantor/request",
  // iface "com.tarvo.vantor.request") and awaits its answer (method return, error or the deadline); ignored either way.
  void (*request_display_on)();
};

// The name under which the module exports its table.
inline constexpr const char* notify_module_symbol = "lumivane_notify_module";
