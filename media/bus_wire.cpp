#include "media/bus_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/sysroot.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr const char* system_bus_socket = "/var/run/dbus/system_bus_socket";
// The protocol's own limit on a message.
constexpr uint64_t max_message_size = uint64_t{1} << 27;

enum : uint8_t { method_call = 1, method_return = 2, error = 3 };
enum : uint8_t { field_path = 1, field_interface = 2, field_member = 3, field_error_name = 4,
                 field_reply_serial = 5, field_destination = 6, field_sender = 7 };
constexpr uint8_t flag_no_reply_expected = 1;

// ---- Addresses -------------------------------------------------------------------

// The value of `key` in one address ("unix:path=/run/x,guid=..."), with its
// %xx escapes undone; nullopt when absent or badly escaped.
std::optional<std::string> address_value(std::string_view address, std::string_view key) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(colon + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != key) continue;
    std::string value;
    const std::string_view escaped = pair.substr(equals + 1);
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] != '%') {
        value += escaped[i];
        continue;
      }
      if (i + 2 >= escaped.size()) return std::nullopt;
      const std::string hex(escaped.substr(i + 1, 2));
      char* end = nullptr;
      const long byte = std::strtol(hex.c_str(), &end, 16);
      if (*end != '\0') return std::nullopt;
      value += static_cast<char>(byte);
      i += 2;
    }
    return value;
  }
  return std::nullopt;
}

// A connected, non-blocking socket for one unix address; -1 otherwise.
int connect_unix(std::string_view address) {
  if (address.substr(0, 5) != "unix:") return -1;
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (auto path = address_value(address, "path")) {
    if (path->empty() || path->size() >= sizeof where.sun_path) return -1;
    std::memcpy(where.sun_path, path->data(), path->size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);
  } else if (auto name = address_value(address, "abstract")) {
    if (name->size() + 1 > sizeof where.sun_path) return -1;
    std::memcpy(where.sun_path + 1, name->data(), name->size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
  } else {
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A local socket connects at once or not at all.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// ---- Messages --------------------------------------------------------------------
// Written little-endian; read in either byte order.

void pad_to(std::string& m, size_t alignment) {
  while (m.size() % alignment) m.push_back('\0');
}

void put_u32(std::string& m, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) m.push_back(static_cast<char>(value >> shift & 0xff));
}

// A header field: its code, then a variant of one-letter signature.
void put_field_head(std::string& m, uint8_t code, char signature) {
  pad_to(m, 8);
  m.push_back(static_cast<char>(code));
  m.push_back(1);
  m.push_back(signature);
  m.push_back('\0');
}

void put_string_field(std::string& m, uint8_t code, std::string_view value) {
  put_field_head(m, code, code == field_path ? 'o' : 's');
  put_u32(m, static_cast<uint32_t>(value.size()));
  m.append(value);
  m.push_back('\0');
}

std::string message(uint8_t type, uint8_t flags, uint32_t serial,
                    std::initializer_list<std::pair<uint8_t, std::string_view>> strings,
                    uint32_t reply_serial = 0) {
  std::string m = {'l', static_cast<char>(type), static_cast<char>(flags), 1};
  put_u32(m, 0);  // no body
  put_u32(m, serial);
  put_u32(m, 0);  // the fields' length, set below
  for (const auto& [code, value] : strings) put_string_field(m, code, value);
  if (reply_serial) {
    put_field_head(m, field_reply_serial, 'u');
    put_u32(m, reply_serial);
  }
  const auto fields = static_cast<uint32_t>(m.size() - 16);
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<char>(fields >> (8 * i) & 0xff);
  pad_to(m, 8);
  return m;
}

struct Incoming {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t serial = 0;
  uint32_t reply_serial = 0;
  std::string sender;
};

uint32_t get_u32(std::string_view bytes, size_t at, bool big_endian) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint8_t>(bytes[at + (big_endian ? i : 3 - i)]);
    value = value << 8 | byte;
  }
  return value;
}

// The length of the whole message at the start of `bytes`: 0 while its fixed
// header is incomplete, nullopt for a header no bus would send.
std::optional<uint64_t> message_size(std::string_view bytes) {
  if (bytes.size() < 16) return 0;
  if (bytes[0] != 'l' && bytes[0] != 'B') return std::nullopt;
  const bool big = bytes[0] == 'B';
  const uint64_t fields = get_u32(bytes, 12, big);
  const uint64_t size = 16 + ((fields + 7) & ~uint64_t{7}) + get_u32(bytes, 4, big);
  if (size > max_message_size) return std::nullopt;
  return size;
}

// Reads the header fields this client uses; nullopt when they do not parse.
std::optional<Incoming> parse(std::string_view m) {
  const bool big = m[0] == 'B';
  Incoming in;
  in.type = static_cast<uint8_t>(m[1]);
  in.flags = static_cast<uint8_t>(m[2]);
  in.serial = get_u32(m, 8, big);
  const size_t end = 16 + get_u32(m, 12, big);
  size_t at = 16;
  while (at < end) {
    at = (at + 7) & ~size_t{7};
    if (at + 4 > end) return std::nullopt;
    const auto code = static_cast<uint8_t>(m[at]);
    if (m[at + 1] != 1) return std::nullopt;  // a one-letter signature
    const char signature = m[at + 2];
    at += 4;
    if (signature == 'u') {
      at = (at + 3) & ~size_t{3};
      if (at + 4 > end) return std::nullopt;
      if (code == field_reply_serial) in.reply_serial = get_u32(m, at, big);
      at += 4;
    } else if (signature == 's' || signature == 'o') {
      at = (at + 3) & ~size_t{3};
      if (at + 4 > end) return std::nullopt;
      const size_t length = get_u32(m, at, big);
      at += 4;
      if (length >= end || at + length + 1 > end) return std::nullopt;
      if (code == field_sender) in.sender.assign(m.substr(at, length));
      at += length + 1;
    } else if (signature == 'g') {
      if (at >= end) return std::nullopt;
      at += 1 + static_cast<uint8_t>(m[at]) + 1;
    } else {
      return std::nullopt;
    }
  }
  return in;
}

// ---- Input and output --------------------------------------------------------------

// Milliseconds left until `deadline`, at least 0.
int left_ms(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

bool write_all(int fd, std::string_view bytes, steady::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a bus that has gone is a failed write, not SIGPIPE.
    const ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return false;
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, left_ms(deadline)) <= 0) return false;
  }
  return true;
}

// Appends what can be read now; false at the end of the stream or an error.
bool read_available(BusWire& bus) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = recv(bus.fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      bus.unread.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

bool wait_readable(int fd, steady::time_point deadline) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int result = poll(&ready, 1, left_ms(deadline));
    if (result < 0 && errno == EINTR) continue;
    return result > 0;
  }
}

// Handles the whole messages received so far. A method call that expects an
// answer gets an error, as a connection without handlers gives. True when
// one of them answers `serial` (0: none awaited); nullopt for a stream that
// does not parse.
std::optional<bool> take_messages(BusWire& bus, uint32_t serial) {
  bool answered = false;
  for (;;) {
    const auto size = message_size(bus.unread);
    if (!size) return std::nullopt;
    if (*size == 0 || bus.unread.size() < *size) return answered;
    const auto in = parse(std::string_view(bus.unread).substr(0, *size));
    bus.unread.erase(0, *size);
    if (!in) return std::nullopt;
    if ((in->type == method_return || in->type == error) && serial && in->reply_serial == serial) {
      answered = true;
    } else if (in->type == method_call && !(in->flags & flag_no_reply_expected) && !in->sender.empty()) {
      const std::string reply =
          message(error, flag_no_reply_expected, ++bus.last_serial,
                  {{field_error_name, "org.freedesktop.DBus.Error.UnknownMethod"},
                   {field_destination, in->sender}},
                  in->serial);
      write_all(bus.fd, reply, steady::now() + std::chrono::seconds(1));
    }
  }
}

bool wait_reply_until(BusWire& bus, uint32_t serial, steady::time_point deadline) {
  for (;;) {
    const auto answered = take_messages(bus, serial);
    if (!answered) return false;
    if (*answered) return true;
    if (!wait_readable(bus.fd, deadline)) return false;
    if (!read_available(bus)) {
      take_messages(bus, serial);
      return false;
    }
  }
}

// The EXTERNAL mechanism: the server checks our user against the socket's
// credentials; we name it in hexadecimal ASCII. BEGIN and Hello follow at
// once, without waiting for the server's OK (the protocol allows that).
bool authenticate_and_hello(BusWire& bus, steady::time_point deadline) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string user;
  for (const char c : std::to_string(geteuid())) {
    user += hex[static_cast<unsigned char>(c) >> 4];
    user += hex[c & 0xf];
  }
  std::string opening(1, '\0');
  opening += "AUTH EXTERNAL " + user + "\r\nBEGIN\r\n";
  const uint32_t hello = ++bus.last_serial;
  opening += message(method_call, 0, hello,
                     {{field_path, "/org/freedesktop/DBus"},
                      {field_interface, "org.freedesktop.DBus"},
                      {field_member, "Hello"},
                      {field_destination, "org.freedesktop.DBus"}});
  if (!write_all(bus.fd, opening, deadline)) return false;

  // "OK <server guid>\r\n"; anything else (REJECTED, ERROR) refuses us.
  size_t line_end;
  while ((line_end = bus.unread.find("\r\n")) == std::string::npos) {
    if (bus.unread.size() > 4096 || !wait_readable(bus.fd, deadline) || !read_available(bus)) {
      return false;
    }
  }
  const bool accepted = bus.unread.compare(0, 3, "OK ") == 0;
  bus.unread.erase(0, line_end + 2);
  return accepted && wait_reply_until(bus, hello, deadline);
}

}  // namespace

std::string bus_wire_system_address() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address && *address) return address;
  return "unix:path=" + sysroot_path(system_bus_socket);
}

bool bus_wire_connect(BusWire& bus, std::string_view addresses, int timeout_ms) {
  while (!addresses.empty()) {
    const size_t semicolon = addresses.find(';');
    const std::string_view address = addresses.substr(0, semicolon);
    addresses = semicolon == std::string_view::npos ? std::string_view() : addresses.substr(semicolon + 1);
    bus = BusWire{};
    bus.fd = connect_unix(address);
    if (bus.fd < 0) continue;
    if (authenticate_and_hello(bus, steady::now() + std::chrono::milliseconds(timeout_ms))) return true;
    bus_wire_close(bus);
  }
  return false;
}

uint32_t bus_wire_send(BusWire& bus, const BusCall& call) {
  if (bus.fd < 0) return 0;
  const uint32_t serial = ++bus.last_serial;
  const std::string m = message(method_call, 0, serial,
                                {{field_path, call.path},
                                 {field_interface, call.interface},
                                 {field_member, call.member},
                                 {field_destination, call.destination}});
  return write_all(bus.fd, m, steady::now() + std::chrono::seconds(5)) ? serial : 0;
}

bool bus_wire_wait_reply(BusWire& bus, uint32_t serial, int timeout_ms) {
  if (bus.fd < 0 || serial == 0) return false;
  return wait_reply_until(bus, serial, steady::now() + std::chrono::milliseconds(timeout_ms));
}

bool bus_wire_read(BusWire& bus) {
  if (bus.fd < 0) return false;
  const bool open = read_available(bus);
  return take_messages(bus, 0).has_value() && open;
}

void bus_wire_close(BusWire& bus) {
  if (bus.fd >= 0) close(bus.fd);
  bus = BusWire{};
}
