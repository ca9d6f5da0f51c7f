// The platform notifications as the process reaches them: joining the system
// bus and the display-on request, one table exported by a module that the
// process loads while it decodes its first picture, so that libdbus and its
// dependencies load beside that work rather than before it. The module is
// opened with its symbols global: the media module takes the end-of-video
// line from it.
#pragma once

struct NotifyModule {
  void (*system_bus_connect)();
  // The display-on request on the connection system_bus_connect made.
  void (*request_display_on)();
};

// The name under which the module exports its table.
inline constexpr const char* notify_module_symbol = "lumivane_notify_module";
