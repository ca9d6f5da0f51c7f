/*
 * Turns D-Bus messages into bytes by two routes and reads such bytes back. The bus_ functions
 * build a message with libdbus and pass it to libdbus_bytes, which writes and releases it.
 * hand_bytes instead drives a WireBytes through the header, each field's own function and the
 * body, then fills in the two lengths; it does not check that the result is valid. libdbus_read
 * splits a stream into messages and reports where and why it stopped.
 */
#include "tests/harness/dbus_bytes.h"

namespace harness {

std::string libdbus_bytes(DBusMessage* message, uint32_t serial) {
  // The serial is part of the header, so it is set before the bytes are made.
  dbus_message_set_serial(message, serial);
  char* bytes = nullptr;
  int size = 0;
  std::string out;
  // If libdbus cannot write the message the result is empty; `bytes` is then null, which dbus_free
  // accepts.
  if (dbus_message_marshal(message, &bytes, &size)) out.assign(bytes, static_cast<size_t>(size));
  dbus_free(bytes);
  dbus_message_unref(message);
  return out;
}

std::string bus_answer(int type, uint32_t to, const char* text) {
  DBusMessage* m = dbus_message_new(type);
  dbus_message_set_reply_serial(m, to);
  dbus_message_set_sender(m, "org.freedesktop.DBus");
  // An error message is not valid without an error name.
  if (type == DBUS_MESSAGE_TYPE_ERROR) dbus_message_set_error_name(m, DBUS_ERROR_ACCESS_DENIED);
  if (text) dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return libdbus_bytes(m, 100);
}

std::string bus_call(const char* interface, const char* member, bool no_reply, const char* text) {
  DBusMessage* m = dbus_message_new_method_call(":1.5", "/", interface, member);
  dbus_message_set_sender(m, ":1.9");
  dbus_message_set_no_reply(m, no_reply);
  if (text) dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return libdbus_bytes(m, 101);
}

std::string bus_signal() {
  DBusMessage* m = dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameAcquired");
  dbus_message_set_sender(m, "org.freedesktop.DBus");
  // The same name that bus_call addresses its calls to.
  const char* name = ":1.5";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  return libdbus_bytes(m, 102);
}

// Counts from the start of `bytes`, so the message must begin there: at 13 bytes, pad(8) adds
// three zeros.
void WireBytes::pad(size_t alignment) {
  while (bytes.size() % alignment) bytes.push_back('\0');
}

void WireBytes::byte(uint8_t value) { bytes.push_back(static_cast<char>(value)); }

void WireBytes::put32(size_t at, uint32_t value) {
  // 0x01020304 is written 01 02 03 04 when big and 04 03 02 01 otherwise. The four bytes must
  // already exist.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (big ? 24 - 8 * i : 8 * i));
}

void WireBytes::u32(uint32_t value) {
  pad(4);
  bytes.append(4, '\0');
  put32(bytes.size() - 4, value);
}

void WireBytes::str(std::string_view text) {
  // The length leaves out the closing zero: "ab" is written as 2, then three bytes.
  u32(static_cast<uint32_t>(text.size()));
  bytes += text;
  byte(0);
}

void WireBytes::sig(std::string_view text) {
  // Unlike a string's, this length is a single unaligned byte, so the text may have at most 255
  // characters.
  byte(static_cast<uint8_t>(text.size()));
  bytes += text;
  byte(0);
}

HeaderField text_field(uint8_t code, std::string value) {
  const char* type = code == DBUS_HEADER_FIELD_PATH ? "o" : code == DBUS_HEADER_FIELD_SIGNATURE ? "g" : "s";
  // The value is captured by copy, because the function runs later, in hand_bytes.
  return {code, type, [code, value](WireBytes& o) {
            code == DBUS_HEADER_FIELD_SIGNATURE ? o.sig(value) : o.str(value);
          }};
}

HeaderField number_field(uint8_t code, uint32_t value) {
  return {code, "u", [value](WireBytes& o) { o.u32(value); }};
}

std::string hand_bytes(const HandMessage& m) {
  WireBytes o;
  o.big = m.big;
  o.byte(m.big ? 'B' : 'l');
  o.byte(m.type);
  o.byte(m.flags);
  o.byte(m.version);
  o.u32(0);  // the body's length, set below
  o.u32(m.serial);
  o.u32(0);  // the fields' length, set below
  for (const HeaderField& f : m.fields) {
    // Each field starts on a multiple of 8; the first is already there, at byte 16.
    o.pad(8);
    o.byte(f.code);
    o.sig(f.signature);
    f.value(o);
  }
  // Taken before the padding, which is not part of this length: a lone path field "/" ends at byte
  // 26, giving 10, and the body starts at 32.
  o.put32(12, static_cast<uint32_t>(o.bytes.size() - 16));
  o.pad(8);
  const size_t body = o.bytes.size();
  if (m.body) m.body(o);
  o.put32(4, static_cast<uint32_t>(o.bytes.size() - body));
  return o.bytes;
}

LibdbusReading libdbus_read(std::string_view bytes) {
  LibdbusReading reading;
  while (!bytes.empty()) {
    const int needed = dbus_message_demarshal_bytes_needed(bytes.data(), static_cast<int>(bytes.size()));
    if (needed < 0) {
      reading.refused = true;
      reading.why = "not a message header";
      break;
    }
    // Zero means too few bytes even for the fixed part of a header; otherwise the message's end
    // has not arrived.
    if (needed == 0 || static_cast<size_t>(needed) > bytes.size()) {
      reading.incomplete = bytes.size();
      break;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(bytes.data(), needed, &error);
    if (!message) {
      reading.refused = true;
      reading.why = error.message ? error.message : "refused";
      dbus_error_free(&error);
      break;
    }
    // The pointer owns the message's only reference and releases it through libdbus.
    reading.messages.emplace_back(message, dbus_message_unref);
    bytes.remove_prefix(static_cast<size_t>(needed));
  }
  return reading;
}

}  // namespace harness
