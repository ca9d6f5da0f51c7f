#include "media/notify.h"

#include "media/bus_wire.h"

namespace {

using steady = std::chrono::steady_clock;

// libdbus's default reply timeout: what joining and the display-on request
// may take together, so a bus that accepts and says nothing costs the boot
// no more than the library would on one answer.
std::chrono::milliseconds reply_timeout = std::chrono::seconds(25);

BusWire system_bus;
bool open_tried = false;     // system_bus_open has run: the deadline below is set
bool connect_tried = false;  // system_bus_connect has run
bool joined = false;         // the bus answered our Hello
BusDeadline deadline;

// The joined connection, while it stands.
bool standing() { return joined && system_bus.fd >= 0; }

}  // namespace

void system_bus_open() {
  if (open_tried) return;
  open_tried = true;
  deadline = steady::now() + reply_timeout;
  bus_wire_connect(system_bus, bus_wire_system_address(), deadline);
}

void system_bus_connect() {
  if (connect_tried) return;
  connect_tried = true;
  system_bus_open();
  joined = bus_wire_hello(system_bus, deadline);
  // The bus lets a connection go that has not said Hello within a time-out
  // of its own (dbus-daemon's auth_timeout, counted from the connection: a
  // few seconds on a system bus), which a slow first picture can outlast.
  // A connection the bus let go unjoined is made again, once, within the
  // same deadline; a bus that refused us or said nothing is not asked again.
  if (!joined && system_bus.hung_up) {
    joined = bus_wire_connect(system_bus, bus_wire_system_address(), deadline) &&
             bus_wire_hello(system_bus, deadline);
  }
}

bool request_display_on() {
  if (!standing()) return false;
  const uint32_t serial = bus_wire_send(system_bus, {"com.tarvo.vantor", "/com/tarvo/vantor/request",
                                                     "com.tarvo.vantor.request", "req_display_state_on"},
                                        deadline);
  // The answer carries nothing we use; an error reply counts as an answer.
  return bus_wire_wait_reply(system_bus, serial, deadline) != BusAnswer::none;
}

int system_bus_fd() { return standing() ? system_bus.fd : -1; }

bool system_bus_read() { return standing() && bus_wire_read(system_bus); }

bool system_bus_connected() { return system_bus.fd >= 0; }

void system_bus_reset(std::chrono::milliseconds timeout) {
  bus_wire_close(system_bus);
  reply_timeout = timeout;
  open_tried = false;
  connect_tried = false;
  joined = false;
}
