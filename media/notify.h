// The two messages to the platform: the display-on request to the
// mode-control daemon at start-up, and the end-of-video line for init.
#pragma once

// Joins the system bus (socket, authentication, Hello), blocking; callable
// from any thread, before the main loop exists. Nothing is joined when there
// is no bus.
void system_bus_open();
// Joins the system bus unless system_bus_open already has, and lets the
// default main context take what arrives on it.
void system_bus_connect();
bool system_bus_connected();

// The display-on request to the mode-control daemon, in two halves: the call
// is written out at once, and its answer (unread; an error reply or time-out
// is ignored) is awaited later, so that other work runs while the daemon
// answers. request_display_on does both.
void display_on_send();
void display_on_wait();
void request_display_on();

// Writes "VIDEO_END\n" to init's FIFO, once per process.
void notify_video_end();

// Forgets that the line was written, so a test can run notify_video_end anew
// in the same process.
void notify_state_reset();
