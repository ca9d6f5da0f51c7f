// The two messages to the platform: the display-on request to the
// mode-control daemon at start-up, and the end-of-video line for init.
#pragma once

#include <dbus/dbus.h>

// Joins the system bus (socket, authentication, Hello), blocking; callable
// from any thread, before the main loop exists. The connection stays null
// when there is no bus.
void system_bus_open();
// Joins the system bus unless system_bus_open already has, and attaches the
// connection to the default main context.
void system_bus_connect();
DBusConnection* system_bus_connection();

// The display-on request to the mode-control daemon, in two halves: the call
// is written out at once, and its answer (released unread; an error reply or
// time-out is ignored) is awaited later, so that other work runs while the
// daemon answers. request_display_on does both.
void display_on_send(DBusConnection* connection);
void display_on_wait();
void request_display_on(DBusConnection* connection);

// Writes "VIDEO_END\n" to init's FIFO, once per process.
void notify_video_end();

// Forgets that the line was written, so a test can run notify_video_end anew
// in the same process.
void notify_state_reset();
