// The display-on request of a boot, seen on its private system bus: a
// connection that becomes a monitor of what goes to and comes from the
// mode control, so that the timeline shows the request and its answer. It
// is made without blocking the main loop, and given up after a time-out.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

struct BusStart;

struct BusWatch {
  GDBusConnection* connection = nullptr;
  guint filter = 0;
  BusStart* start = nullptr;  // while connecting
};

// Connects to `address` and becomes a monitor; `ready` runs once on the main
// loop, with true when watching, false when that failed or took more than
// `timeout_ms`. `seen` then runs on the main loop for each request to the
// mode control and each answer, with when it was seen.
void bus_watch_start(BusWatch& watch, const std::string& address, int timeout_ms,
                     std::function<void(bool watching)> ready,
                     std::function<void(gint64 when_us, const std::string& text)> seen);

// Stops watching, or connecting; `ready` and `seen` are not called after it.
void bus_watch_stop(BusWatch& watch);
