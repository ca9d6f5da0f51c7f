// A small client of the D-Bus wire protocol, for the system bus: it connects
// over a unix socket, authenticates as the process's user, says Hello, sends
// method calls without arguments and reads their answers. That is all the
// display-on request needs, and it keeps libdbus, with the compression and
// crypto libraries it loads, off the way to the first picture.
//
// Every blocking step ends by a deadline. A step that fails leaves no
// connection: the socket is closed at once and `fd` is -1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct BusWire {
  int fd = -1;
  uint32_t last_serial = 0;
  std::string unread;  // bytes received and not yet taken as whole messages
  // The bus has ended the stream (its end was read, or a write found it
  // closed). Kept when the connection is dropped, so that the caller can
  // tell a bus that let the connection go from one that refused it or said
  // nothing; a new connection clears it.
  bool hung_up = false;
};

using BusDeadline = std::chrono::steady_clock::time_point;

// The most one message may hold, and the most one bus_wire_read takes in.
// A message that claims more drops the connection.
inline constexpr uint32_t bus_wire_max_message = 1u << 20;

// Connects to the first of `addresses` (a D-Bus address list: "unix:path=",
// "unix:abstract=", separated by ';') that accepts the connection and the
// process's user (AUTH EXTERNAL, answered OK). Nothing is said on the bus
// yet: bus_wire_hello does that. False when no address did by `deadline`.
bool bus_wire_connect(BusWire& bus, std::string_view addresses, BusDeadline deadline);

// The authentication alone, on the connected socket in `bus.fd`.
bool bus_wire_authenticate(BusWire& bus, BusDeadline deadline);

// Ends the authentication and says Hello to the bus. True only when the bus
// answered the Hello with a method return.
bool bus_wire_hello(BusWire& bus, BusDeadline deadline);

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else its usual socket.
std::string bus_wire_system_address();

struct BusCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
};

// Writes a method call with no arguments; its serial, or 0 when it could not
// be written (the connection is then dropped).
uint32_t bus_wire_send(BusWire& bus, const BusCall& call, BusDeadline deadline);

enum class BusAnswer { none, method_return, error };

// Reads until the answer to `serial` has come, handling everything else that
// arrives as bus_wire_read does. `none` when the connection fails (it is
// then dropped) or `deadline` passes first (it is kept).
BusAnswer bus_wire_wait_reply(BusWire& bus, uint32_t serial, BusDeadline deadline);

// Takes what has arrived, without blocking and at most bus_wire_max_message
// bytes at a time: signals and answers nobody waits for are dropped;
// org.freedesktop.DBus.Peer's Ping and GetMachineId are answered, and other
// method calls get an UnknownMethod error, unless they expect no reply.
// False once the connection is gone.
bool bus_wire_read(BusWire& bus);

void bus_wire_close(BusWire& bus);
