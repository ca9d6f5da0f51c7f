// The two messages to the platform: the display-on request to the
// mode-control daemon at start-up, and the end-of-video line for init.
#pragma once

#include <dbus/dbus.h>

// Joins the system bus and attaches it to the default main context; the
// connection stays null when there is no bus.
void system_bus_connect();
DBusConnection* system_bus_connection();

void request_display_on(DBusConnection* connection);

// Writes "VIDEO_END\n" to init's FIFO, once per process.
void notify_video_end();

// Forgets that the line was written, so a test can run notify_video_end anew
// in the same process.
void notify_state_reset();
