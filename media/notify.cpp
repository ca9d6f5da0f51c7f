#include "media/notify.h"

#include "media/bus_wire.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstdint>

namespace {

// libdbus's default for an answer, and so for each step of joining.
constexpr int reply_timeout_ms = 25000;

BusWire system_bus;
bool attached = false;  // what arrives is taken by the default main context
uint32_t display_on_serial = 0;

// Whatever the bus sends is taken as it comes; once the bus has gone, the
// connection is closed and nothing watches it any more.
gboolean system_bus_readable(gint, GIOCondition, gpointer) {
  if (bus_wire_read(system_bus)) return G_SOURCE_CONTINUE;
  bus_wire_close(system_bus);
  return G_SOURCE_REMOVE;
}

}  // namespace

void system_bus_open() {
  if (system_bus.fd >= 0) return;
  bus_wire_connect(system_bus, bus_wire_system_address(), reply_timeout_ms);
}

void system_bus_connect() {
  if (attached) return;
  system_bus_open();
  if (system_bus.fd < 0) return;
  attached = true;
  g_unix_fd_add(system_bus.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                system_bus_readable, nullptr);
}

bool system_bus_connected() { return system_bus.fd >= 0; }

void display_on_send() {
  if (display_on_serial) return;
  display_on_serial = bus_wire_send(system_bus, {"com.tarvo.vantor", "/com/tarvo/vantor/request",
                                                 "com.tarvo.vantor.request", "req_display_state_on"});
}

void display_on_wait() {
  if (!display_on_serial) return;
  // The answer carries nothing we use; an error reply or time-out is ignored.
  bus_wire_wait_reply(system_bus, display_on_serial, reply_timeout_ms);
  display_on_serial = 0;
}

void request_display_on() {
  display_on_send();
  display_on_wait();
}
