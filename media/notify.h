// The display-on request to the mode-control daemon at start-up, over the
// system bus: the notify module, loaded beside the first picture's decoding
// so that joining the bus runs beside that work.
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
