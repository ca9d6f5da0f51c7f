// The display-on request to the mode-control daemon at start-up, over the
// system bus: the notify module, loaded beside the first picture's decoding
// so that libdbus loads beside that work.
#pragma once

#include <dbus/dbus.h>

// Joins the system bus and attaches it to the default main context; the
// connection stays null when there is no bus.
void system_bus_connect();
DBusConnection* system_bus_connection();

void request_display_on(DBusConnection* connection);
