// The display-on request as the process reaches it: joining the system bus
// and the request, one table exported by a module that the process loads
// while it decodes its first picture, so that libdbus and its dependencies
// load beside that work rather than before it. No other module needs it.
#pragma once

#include "core/module_stamp.h"

struct NotifyModule {
  ModuleStamp stamp;  // first: read before anything else is trusted
  void (*system_bus_connect)();
  // The display-on request on the connection system_bus_connect made.
  void (*request_display_on)();
};

// The name under which the module exports its table.
inline constexpr const char* notify_module_symbol = "lumivane_notify_module";
