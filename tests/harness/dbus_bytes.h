// D-Bus messages as the bytes on a connection, for tests and fuzz seeds:
// well-formed ones as libdbus writes them, hand-made ones with whatever
// header a test needs (a field twice, a wrong type, non-zero padding), and
// what libdbus itself makes of a stream of such bytes. Needs only libdbus.
#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// ---- Written by libdbus ------------------------------------------------------------

// The bytes of `message` with serial `serial`, as libdbus writes them; the
// message is released.
std::string libdbus_bytes(DBusMessage* message, uint32_t serial);

// The bus's answer (serial 100, from org.freedesktop.DBus) to the call
// numbered `to`: a method return, or for DBUS_MESSAGE_TYPE_ERROR an
// AccessDenied error; `text` its one string when given.
std::string bus_answer(int type, uint32_t to, const char* text = nullptr);

// A method call (serial 101) from ":1.9" to ":1.5", on the object "/".
std::string bus_call(const char* interface, const char* member, bool no_reply = false,
                     const char* text = nullptr);

// The bus's NameAcquired signal (serial 102).
std::string bus_signal();

// ---- Made by hand ------------------------------------------------------------------

// A message's bytes as they are written, aligned from the message's start.
struct WireBytes {
  std::string bytes;
  bool big = false;
  void pad(size_t alignment);
  void byte(uint8_t value);
  void put32(size_t at, uint32_t value);  // over bytes already written
  void u32(uint32_t value);
  void str(std::string_view text);
  void sig(std::string_view text);
};

// One header field: its code, the signature of its variant and its value.
struct HeaderField {
  uint8_t code;
  std::string signature;
  std::function<void(WireBytes&)> value;
};
// A string field: an object path for code 1, a signature for code 8.
HeaderField text_field(uint8_t code, std::string value);
HeaderField number_field(uint8_t code, uint32_t value);

struct HandMessage {
  uint8_t type;
  std::vector<HeaderField> fields;  // written as given, in order
  uint32_t serial = 100;
  uint8_t flags = 0;
  bool big = false;
  uint8_t version = 1;
  std::function<void(WireBytes&)> body = nullptr;  // its signature is among the fields
};
std::string hand_bytes(const HandMessage& message);

// ---- Read by libdbus -----------------------------------------------------------------

// What libdbus's demarshaller makes of a stream: the whole messages it
// takes, in order, up to the first it refuses (why, in its words) or an
// incomplete one at the end (`incomplete` bytes of it).
struct LibdbusReading {
  std::vector<std::shared_ptr<DBusMessage>> messages;
  bool refused = false;
  std::string why;
  size_t incomplete = 0;
};
LibdbusReading libdbus_read(std::string_view bytes);

}  // namespace harness
