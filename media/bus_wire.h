// A small client of the D-Bus wire protocol, for the system bus: it connects
// over a unix socket, authenticates as the process's user, says Hello, sends
// method calls without arguments and reads their answers. That is all the
// display-on request needs, and it keeps libdbus, with the compression and
// crypto libraries it loads, off the way to the first picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct BusWire {
  int fd = -1;
  uint32_t last_serial = 0;
  std::string unread;  // bytes received and not yet taken as whole messages
};

// Connects to the first of `addresses` (a D-Bus address list: "unix:path=",
// "unix:abstract=", separated by ';') that accepts the process's user and
// answers Hello, each step within `timeout_ms`. False when none does.
bool bus_wire_connect(BusWire& bus, std::string_view addresses, int timeout_ms);

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else its usual socket.
std::string bus_wire_system_address();

struct BusCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
};

// Writes a method call with no arguments; its serial, or 0 when it could not
// be written.
uint32_t bus_wire_send(BusWire& bus, const BusCall& call);

// Reads until the answer to `serial` (a method return or an error) has come,
// handling everything else that arrives as bus_wire_read does; false when
// the connection fails or `timeout_ms` passes first.
bool bus_wire_wait_reply(BusWire& bus, uint32_t serial, int timeout_ms);

// Takes whatever has arrived without blocking: signals are dropped, and a
// method call gets an "unknown method" error, so its caller does not wait.
// False once the connection is gone.
bool bus_wire_read(BusWire& bus);

void bus_wire_close(BusWire& bus);
