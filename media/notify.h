// The display-on request to the mode-control daemon at start-up, over the
// system bus: the notify module, loaded beside the first picture's decoding
// so that reaching the bus runs beside that work.
#pragma once

#include <chrono>

// Connects to the system bus and authenticates, blocking; callable from any
// thread, before the main loop exists. Its first call starts the one
// deadline of joining and the display-on request; later calls do nothing.
void system_bus_open();
// Main thread: finishes joining (system_bus_open first if nothing has called
// it) with Hello. There is one join in the process's life: when the bus has
// let the early connection go before its Hello (as a bus does with a
// connection that stays unjoined too long), the join connects and
// authenticates once more within the same deadline; after any other failure
// of either step, nothing is joined.
void system_bus_connect();
// The display-on request to the mode-control daemon; its answer is awaited
// (until the joining's deadline) and not read. True when an answer came, a
// method return or an error; either way nothing more is done.
bool request_display_on();

// What the process's main loop watches: the joined connection's descriptor
// (-1 when none stands), and what it calls when that is readable, which
// takes whatever the bus sent as it comes. False once the bus has gone: the
// connection is then closed, and the watch should end.
int system_bus_fd();
bool system_bus_read();

// For tests: whether the connection stands, and a fresh start with joining
// and the request bounded by `reply_timeout` (any connection is dropped).
bool system_bus_connected();
void system_bus_reset(std::chrono::milliseconds reply_timeout);
