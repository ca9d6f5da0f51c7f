#include "media/bus_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/sysroot.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr const char* system_bus_socket = "/var/run/dbus/system_bus_socket";
// An authentication line longer than this is no bus's.
constexpr size_t max_auth_line = 16384;
// The protocol's own nesting limits: 32 arrays and 32 structs deep, 64 in all
// counting variants.
constexpr int max_array_depth = 32;
constexpr int max_struct_depth = 32;
constexpr int max_total_depth = 64;

enum : uint8_t { invalid_type = 0, method_call = 1, method_return = 2, error = 3, signal_type = 4 };
enum : uint8_t { field_path = 1, field_interface = 2, field_member = 3, field_error_name = 4,
                 field_reply_serial = 5, field_destination = 6, field_sender = 7,
                 field_signature = 8, field_unix_fds = 9 };
constexpr uint8_t flag_no_reply_expected = 1;
constexpr uint8_t protocol_version = 1;

constexpr std::string_view peer_interface = "org.freedesktop.DBus.Peer";
constexpr std::string_view local_path = "/org/freedesktop/DBus/Local";
constexpr std::string_view local_interface = "org.freedesktop.DBus.Local";
constexpr std::string_view unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";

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

// Milliseconds left until `deadline`, rounded up, at least 0.
int left_ms(BusDeadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
}

// A connected non-blocking socket for one unix address by `deadline`; -1
// otherwise. The connect itself does not block: a bus whose listen queue is
// full would hold a blocking connect for as long as it stays full.
int connect_unix(std::string_view address, BusDeadline deadline) {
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
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0) return fd;
    if (errno == EAGAIN) {
      // The listen queue is full; a unix socket cannot be polled for room
      // in it, so ask again shortly.
      if (steady::now() >= deadline) break;
      poll(nullptr, 0, std::min(10, left_ms(deadline)));
      continue;
    }
    if (errno != EINPROGRESS && errno != EINTR) break;
    pollfd ready{fd, POLLOUT, 0};
    int result;
    while ((result = poll(&ready, 1, left_ms(deadline))) < 0 && errno == EINTR) {
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (result > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0) {
      return fd;
    }
    break;
  }
  close(fd);
  return -1;
}

// ---- Writing messages ------------------------------------------------------------
// Written little-endian; read in either byte order.

void pad_to(std::string& m, size_t alignment) {
  while (m.size() % alignment) m.push_back('\0');
}

void put_u32(std::string& m, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) m.push_back(static_cast<char>(value >> shift & 0xff));
}

void set_u32(std::string& m, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

// A header field: its code, then a variant of one-letter signature.
void put_field_head(std::string& m, uint8_t code, char signature) {
  pad_to(m, 8);
  m.push_back(static_cast<char>(code));
  m.push_back(1);
  m.push_back(signature);
  m.push_back('\0');
}

void put_string(std::string& m, std::string_view value) {
  pad_to(m, 4);
  put_u32(m, static_cast<uint32_t>(value.size()));
  m.append(value);
  m.push_back('\0');
}

// A message whose header holds the string fields `strings` (and the reply
// serial when not 0), and whose body is `text` as one string when given.
std::string message(uint8_t type, uint8_t flags, uint32_t serial,
                    std::initializer_list<std::pair<uint8_t, std::string_view>> strings,
                    uint32_t reply_serial = 0, std::optional<std::string_view> text = std::nullopt) {
  std::string m = {'l', static_cast<char>(type), static_cast<char>(flags), static_cast<char>(protocol_version)};
  put_u32(m, 0);  // the body's length, set below
  put_u32(m, serial);
  put_u32(m, 0);  // the fields' length, set below
  for (const auto& [code, value] : strings) {
    put_field_head(m, code, code == field_path ? 'o' : 's');
    put_string(m, value);
  }
  if (reply_serial) {
    put_field_head(m, field_reply_serial, 'u');
    put_u32(m, reply_serial);
  }
  if (text) {
    put_field_head(m, field_signature, 'g');
    m += std::string_view("\1s\0", 3);
  }
  set_u32(m, 12, static_cast<uint32_t>(m.size() - 16));
  pad_to(m, 8);
  if (text) {
    const size_t body = m.size();
    put_string(m, *text);
    set_u32(m, 4, static_cast<uint32_t>(m.size() - body));
  }
  return m;
}

// ---- Reading messages ------------------------------------------------------------

uint32_t get_u32(std::string_view bytes, size_t at, bool big_endian) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint8_t>(bytes[at + (big_endian ? i : 3 - i)]);
    value = value << 8 | byte;
  }
  return value;
}

bool is_basic(char c) { return c != '\0' && std::string_view("ybnqiuxtdsogh").find(c) != std::string_view::npos; }

// The index just past the single complete type that starts at `i` of
// `signature`, or npos when none starts there.
size_t complete_type_end(std::string_view signature, size_t i, int arrays, int structs) {
  if (i >= signature.size()) return std::string_view::npos;
  const char c = signature[i];
  if (is_basic(c) || c == 'v') return i + 1;
  if (c == 'a') {
    if (arrays + 1 > max_array_depth) return std::string_view::npos;
    if (i + 1 < signature.size() && signature[i + 1] == '{') {
      if (structs + 1 > max_struct_depth) return std::string_view::npos;
      if (i + 2 >= signature.size() || !is_basic(signature[i + 2])) return std::string_view::npos;
      const size_t value_end = complete_type_end(signature, i + 3, arrays + 1, structs + 1);
      if (value_end >= signature.size() || signature[value_end] != '}') return std::string_view::npos;
      return value_end + 1;
    }
    return complete_type_end(signature, i + 1, arrays + 1, structs);
  }
  if (c == '(') {
    if (structs + 1 > max_struct_depth) return std::string_view::npos;
    size_t j = i + 1;
    if (j < signature.size() && signature[j] == ')') return std::string_view::npos;  // empty
    while (j < signature.size() && signature[j] != ')') {
      j = complete_type_end(signature, j, arrays, structs + 1);
      if (j == std::string_view::npos) return j;
    }
    return j < signature.size() ? j + 1 : std::string_view::npos;
  }
  return std::string_view::npos;
}

bool is_signature(std::string_view signature) {
  for (size_t i = 0; i < signature.size();) {
    i = complete_type_end(signature, i, 0, 0);
    if (i == std::string_view::npos) return false;
  }
  return true;
}

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      if (lead == 0) return false;
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code;
    if ((lead & 0xE0) == 0xC0) extra = 1, code = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) extra = 2, code = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) extra = 3, code = lead & 0x07;
    else return false;
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

constexpr std::string_view name_characters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

// Names as the protocol has them: elements of ASCII letters, digits and '_'
// (and '-' in bus names) separated by '.', no element empty or led by a
// digit, at least two, 255 bytes at most.
bool is_dotted_name(std::string_view name, bool hyphens) {
  if (name.empty() || name.size() > 255) return false;
  int elements = 0;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '.') {
      const char c = name[i];
      const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (hyphens && c == '-');
      if (!word && !(c >= '0' && c <= '9')) return false;
      if (!word && i == start) return false;
      continue;
    }
    if (i == start) return false;  // an empty element
    ++elements;
    start = i + 1;
  }
  return elements >= 2;
}

// A bus name: a unique one (":1.42") or a well-known one ("org.example.Name").
// Unique names are taken as libdbus takes them: after the ':', ASCII
// letters, digits, '_', '-' and single dots, none at the end.
bool is_bus_name(std::string_view name) {
  if (!name.starts_with(':')) return is_dotted_name(name, true);
  if (name.size() > 255) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '.') {
      if (i + 1 == name.size() || name[i + 1] == '.') return false;
    } else if (name[i] != '-' && name_characters.find(name[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Interface and error names: "org.example.Interface".
bool is_interface_name(std::string_view name) { return is_dotted_name(name, false); }

// A member name: one element of an interface name.
bool is_member_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && !(name[0] >= '0' && name[0] <= '9') &&
         name.find_first_not_of(name_characters) == std::string_view::npos;
}

// "/", or elements of ASCII letters, digits and '_' each after one '/'.
bool is_object_path(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/')) return false;
  for (size_t start = 1; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element.find_first_not_of(name_characters) != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// Walks the bytes of one message, with its alignment counted from the
// message's start; every step checks that the bytes are there.
struct Walker {
  std::string_view m;  // the message, cut where the walk must stop
  bool big;
  size_t at;

  bool align(size_t alignment) {
    while (at % alignment) {
      if (at >= m.size() || m[at] != '\0') return false;  // padding is zero
      ++at;
    }
    return true;
  }
  bool take(size_t size, size_t alignment) {
    if (!align(alignment) || m.size() - at < size) return false;
    at += size;
    return true;
  }
  bool u32(uint32_t& value) {
    if (!take(4, 4)) return false;
    value = get_u32(m, at - 4, big);
    return true;
  }
  bool string(std::string_view& value) {
    uint32_t length;
    if (!u32(length) || m.size() - at <= length || m[at + length] != '\0') return false;
    value = m.substr(at, length);
    at += size_t{length} + 1;
    return is_utf8(value);
  }
  bool signature(std::string_view& value) {
    if (at >= m.size()) return false;
    const auto length = static_cast<uint8_t>(m[at]);
    if (m.size() - at <= size_t{length} + 1 || m[at + 1 + length] != '\0') return false;
    value = m.substr(at + 1, length);
    at += size_t{length} + 2;
    return is_signature(value);
  }
};

size_t alignment_of(char c) {
  switch (c) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 4;
  }
}

// Steps over one value of the single complete type at `signature[i]`, a type
// already found sound, and moves `i` past it.
bool skip_value(Walker& w, std::string_view signature, size_t& i, int depth) {
  if (depth > max_total_depth) return false;
  const char c = signature[i];
  switch (c) {
    case 'y': ++i; return w.take(1, 1);
    case 'n': case 'q': ++i; return w.take(2, 2);
    case 'i': case 'u': case 'h': ++i; return w.take(4, 4);
    case 'x': case 't': case 'd': ++i; return w.take(8, 8);
    case 'b': {
      uint32_t value;
      ++i;
      return w.u32(value) && value <= 1;
    }
    case 's': case 'o': {
      std::string_view value;
      ++i;
      return w.string(value) && (c == 's' || is_object_path(value));
    }
    case 'g': {
      std::string_view value;
      ++i;
      return w.signature(value);
    }
    case 'v': {
      std::string_view inner;
      ++i;
      if (!w.signature(inner) || inner.empty() || complete_type_end(inner, 0, 0, 0) != inner.size()) {
        return false;
      }
      size_t k = 0;
      return skip_value(w, inner, k, depth + 1);
    }
    case 'a': {
      const size_t after = complete_type_end(signature, i, 0, 0);
      uint32_t length;
      // The padding to the first element is there even when there is none.
      if (!w.u32(length) || !w.align(alignment_of(signature[i + 1])) || w.m.size() - w.at < length) {
        return false;
      }
      const size_t end = w.at + length;
      while (w.at < end) {
        size_t k = i + 1;
        if (!skip_value(w, signature, k, depth + 1) || w.at > end) return false;
      }
      i = after;
      return true;
    }
    case '(': case '{': {
      if (!w.align(8)) return false;
      const char close = c == '(' ? ')' : '}';
      ++i;
      while (signature[i] != close) {
        if (!skip_value(w, signature, i, depth + 1)) return false;
      }
      ++i;
      return true;
    }
    default:
      return false;
  }
}

struct Incoming {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t serial = 0;
  uint32_t reply_serial = 0;
  std::string_view path, interface, member, error_name, sender, signature;
};

// The length of the whole message at the start of `bytes`: 0 while its fixed
// header is incomplete, nullopt for a header no bus would send (another
// protocol version, an unknown byte order, more than the limit).
std::optional<uint64_t> message_size(std::string_view bytes) {
  if (!bytes.empty() && bytes[0] != 'l' && bytes[0] != 'B') return std::nullopt;
  if (bytes.size() >= 4 && static_cast<uint8_t>(bytes[3]) != protocol_version) return std::nullopt;
  if (bytes.size() < 16) return 0;
  const bool big = bytes[0] == 'B';
  const uint64_t fields = get_u32(bytes, 12, big);
  const uint64_t size = 16 + ((fields + 7) & ~uint64_t{7}) + get_u32(bytes, 4, big);
  if (size > bus_wire_max_message) return std::nullopt;
  return size;
}

// Reads the header of one whole message and checks its body against the
// signature; nullopt when either breaks the protocol, as libdbus, which
// drops such a connection, reads it. Fields this client does not know are
// stepped over.
std::optional<Incoming> parse(std::string_view m) {
  const bool big = m[0] == 'B';
  Incoming in;
  in.type = static_cast<uint8_t>(m[1]);
  in.flags = static_cast<uint8_t>(m[2]);
  in.serial = get_u32(m, 8, big);
  if (in.type == invalid_type || in.serial == 0) return std::nullopt;
  const size_t fields_end = 16 + size_t{get_u32(m, 12, big)};
  Walker w{m.substr(0, fields_end), big, 16};
  uint32_t seen = 0;
  while (w.at < fields_end) {
    std::string_view type;
    if (!w.align(8) || w.at >= fields_end) return std::nullopt;
    const auto code = static_cast<uint8_t>(m[w.at++]);
    if (code == 0 || !w.signature(type) || type.empty() || complete_type_end(type, 0, 0, 0) != type.size()) {
      return std::nullopt;
    }
    if (code > field_unix_fds) {
      size_t k = 0;
      if (!skip_value(w, type, k, 1)) return std::nullopt;
      continue;
    }
    if (seen & (1u << code)) return std::nullopt;  // a field twice
    seen |= 1u << code;
    static constexpr char expected[] = {0, 'o', 's', 's', 's', 'u', 's', 's', 'g', 'u'};
    if (type.size() != 1 || type[0] != expected[code]) return std::nullopt;
    std::string_view value;
    uint32_t number = 0;
    const bool read = type[0] == 'u' ? w.u32(number) : type[0] == 'g' ? w.signature(value) : w.string(value);
    if (!read) return std::nullopt;
    // Each name as the protocol has it; the local path and interface are
    // the library's own, never a peer's.
    bool sound = true;
    switch (code) {
      case field_path:
        sound = is_object_path(value) && value != local_path;
        in.path = value;
        break;
      case field_interface:
        sound = is_interface_name(value) && value != local_interface;
        in.interface = value;
        break;
      case field_member:
        sound = is_member_name(value);
        in.member = value;
        break;
      case field_error_name:
        sound = is_interface_name(value);
        in.error_name = value;
        break;
      case field_reply_serial: in.reply_serial = number; break;
      case field_destination: sound = is_bus_name(value); break;
      case field_sender:
        sound = is_bus_name(value);
        in.sender = value;
        break;
      case field_signature: in.signature = value; break;
      case field_unix_fds: sound = number == 0; break;  // none come on this connection
      default: break;
    }
    if (!sound) return std::nullopt;
  }
  // Up to the body: zero padding; then the body, which its signature
  // describes to its last byte.
  Walker body{m, big, fields_end};
  if (!body.align(8)) return std::nullopt;
  for (size_t k = 0; k < in.signature.size();) {
    if (!skip_value(body, in.signature, k, 0)) return std::nullopt;
  }
  if (body.at != m.size()) return std::nullopt;
  // What each kind of message must carry.
  const auto has = [&](uint8_t code) { return (seen & (1u << code)) != 0; };
  switch (in.type) {
    case method_call:
      if (!has(field_path) || !has(field_member)) return std::nullopt;
      break;
    case method_return:
      if (!has(field_reply_serial) || in.reply_serial == 0) return std::nullopt;
      break;
    case error:
      if (!has(field_error_name) || !has(field_reply_serial) || in.reply_serial == 0) return std::nullopt;
      break;
    case signal_type:
      if (!has(field_path) || !has(field_interface) || !has(field_member)) return std::nullopt;
      break;
    default:
      break;  // a kind of message of a later protocol: ignored
  }
  return in;
}

// ---- Input and output --------------------------------------------------------------

bool write_all(BusWire& bus, std::string_view bytes, BusDeadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a bus that has gone is a failed write, not SIGPIPE.
    const ssize_t written = send(bus.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EPIPE || errno == ECONNRESET)) bus.hung_up = true;
    if (written == 0 || errno != EAGAIN) return false;
    pollfd ready{bus.fd, POLLOUT, 0};
    int result;
    while ((result = poll(&ready, 1, left_ms(deadline))) < 0 && errno == EINTR) {
    }
    if (result <= 0) return false;
  }
  return true;
}

// Appends at most `budget` bytes of what can be read now; false at the end
// of the stream or an error (what came before it is kept).
bool read_some(BusWire& bus, size_t budget) {
  char chunk[16384];
  while (budget > 0) {
    const ssize_t got = recv(bus.fd, chunk, std::min(sizeof chunk, budget), 0);
    if (got > 0) {
      bus.unread.append(chunk, static_cast<size_t>(got));
      budget -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got == 0 || errno == ECONNRESET) bus.hung_up = true;
    return false;
  }
  return true;
}

bool wait_readable(int fd, BusDeadline deadline) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int result = poll(&ready, 1, left_ms(deadline));
    if (result < 0 && errno == EINTR) continue;
    return result > 0;
  }
}

// The machine's id as libdbus gives it: 32 hexadecimal digits from
// /var/lib/dbus/machine-id, else /etc/machine-id.
std::optional<std::string> machine_id() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    const int fd = open(sysroot_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[128];
    ssize_t got;
    while ((got = read(fd, text, sizeof text)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (got <= 0) continue;
    std::string_view id(text, static_cast<size_t>(got));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\t' || id.back() == '\r')) {
      id.remove_suffix(1);
    }
    if (id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
      return std::string(id);
    }
  }
  return std::nullopt;
}

// Answers a method call as libdbus does on a connection with no handlers:
// the Peer interface's Ping and GetMachineId, an UnknownMethod error for
// the rest. False when the answer could not be written.
bool answer_call(BusWire& bus, const Incoming& in, BusDeadline deadline) {
  if ((in.flags & flag_no_reply_expected) || in.sender.empty()) return true;
  const uint32_t serial = ++bus.last_serial;
  const auto failure = [&](std::string_view name, std::string_view text) {
    return message(error, flag_no_reply_expected, serial,
                   {{field_error_name, name}, {field_destination, in.sender}}, in.serial, text);
  };
  std::string reply;
  if (in.interface == peer_interface && in.member == "Ping") {
    reply = message(method_return, flag_no_reply_expected, serial, {{field_destination, in.sender}}, in.serial);
  } else if (in.interface == peer_interface && in.member == "GetMachineId") {
    if (const auto id = machine_id()) {
      reply = message(method_return, flag_no_reply_expected, serial, {{field_destination, in.sender}},
                      in.serial, *id);
    } else {
      reply = failure("org.freedesktop.DBus.Error.FileNotFound",
                      "Unable to load the machine id from /var/lib/dbus/machine-id or /etc/machine-id");
    }
  } else if (in.interface == peer_interface) {
    reply = failure(unknown_method, "Unknown method invoked on org.freedesktop.DBus.Peer interface");
  } else {
    std::string text = "Method \"";
    text.append(in.member);
    text += "\" with signature \"";
    text.append(in.signature);
    text += "\" on interface \"";
    text.append(in.interface.empty() ? std::string_view("(null)") : in.interface);
    text += "\" doesn't exist\n";
    reply = failure(unknown_method, text);
  }
  return write_all(bus, reply, deadline);
}

struct Taken {
  BusAnswer answer = BusAnswer::none;
  bool broken = false;  // the stream broke the protocol or an answer could not go out
};

// Handles the whole messages received so far. The answer to `serial` (0:
// none awaited) is noted; replies to method calls are written by `deadline`.
Taken take_messages(BusWire& bus, uint32_t serial, BusDeadline deadline) {
  Taken taken;
  size_t at = 0;
  for (;;) {
    const std::string_view rest = std::string_view(bus.unread).substr(at);
    const auto size = message_size(rest);
    if (!size) {
      taken.broken = true;
      break;
    }
    if (*size == 0 || rest.size() < *size) break;
    const auto in = parse(rest.substr(0, *size));
    at += *size;
    if (!in) {
      taken.broken = true;
      break;
    }
    if ((in->type == method_return || in->type == error) && serial && in->reply_serial == serial &&
        taken.answer == BusAnswer::none) {
      taken.answer = in->type == method_return ? BusAnswer::method_return : BusAnswer::error;
    } else if (in->type == method_call && !answer_call(bus, *in, deadline)) {
      taken.broken = true;
      break;
    }
  }
  bus.unread.erase(0, at);
  return taken;
}

}  // namespace

std::string bus_wire_system_address() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address && *address) return address;
  return "unix:path=" + sysroot_path(system_bus_socket);
}

// The EXTERNAL mechanism: the server checks our user against the socket's
// credentials; we name it in hexadecimal ASCII and wait for its OK.
bool bus_wire_authenticate(BusWire& bus, BusDeadline deadline) {
  if (bus.fd < 0) return false;
  static constexpr char hex[] = "0123456789abcdef";
  std::string opening(1, '\0');
  opening += "AUTH EXTERNAL ";
  for (const char c : std::to_string(geteuid())) {
    opening += hex[static_cast<unsigned char>(c) >> 4];
    opening += hex[c & 0xf];
  }
  opening += "\r\n";
  bool accepted = false;
  if (write_all(bus, opening, deadline)) {
    // "OK <server guid>\r\n"; anything else (REJECTED, ERROR) refuses us.
    size_t line_end;
    bool open = true;
    while ((line_end = bus.unread.find("\r\n")) == std::string::npos && open &&
           bus.unread.size() <= max_auth_line && wait_readable(bus.fd, deadline)) {
      open = read_some(bus, max_auth_line);
    }
    if (line_end != std::string::npos) {
      const std::string_view line = std::string_view(bus.unread).substr(0, line_end);
      const std::string_view guid = line.substr(std::min<size_t>(3, line.size()));
      accepted = line.starts_with("OK ") && !guid.empty() &&
                 guid.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
      bus.unread.erase(0, line_end + 2);
    }
  }
  if (!accepted) bus_wire_close(bus);
  return accepted;
}

bool bus_wire_connect(BusWire& bus, std::string_view addresses, BusDeadline deadline) {
  while (!addresses.empty()) {
    const size_t semicolon = addresses.find(';');
    const std::string_view address = addresses.substr(0, semicolon);
    addresses = semicolon == std::string_view::npos ? std::string_view() : addresses.substr(semicolon + 1);
    bus_wire_close(bus);
    bus.fd = connect_unix(address, deadline);
    bus.hung_up = false;
    if (bus_wire_authenticate(bus, deadline)) return true;
  }
  return false;
}

bool bus_wire_hello(BusWire& bus, BusDeadline deadline) {
  if (bus.fd < 0) return false;
  const uint32_t hello = ++bus.last_serial;
  std::string opening = "BEGIN\r\n";
  opening += message(method_call, 0, hello,
                     {{field_path, "/org/freedesktop/DBus"},
                      {field_interface, "org.freedesktop.DBus"},
                      {field_member, "Hello"},
                      {field_destination, "org.freedesktop.DBus"}});
  // Only a method return makes us a member of the bus; an error refuses us.
  const bool joined = write_all(bus, opening, deadline) &&
                      bus_wire_wait_reply(bus, hello, deadline) == BusAnswer::method_return &&
                      bus.fd >= 0;  // not when the stream broke right after the answer
  if (!joined) bus_wire_close(bus);
  return joined;
}

uint32_t bus_wire_send(BusWire& bus, const BusCall& call, BusDeadline deadline) {
  if (bus.fd < 0) return 0;
  const uint32_t serial = ++bus.last_serial;
  const std::string m = message(method_call, 0, serial,
                                {{field_path, call.path},
                                 {field_interface, call.interface},
                                 {field_member, call.member},
                                 {field_destination, call.destination}});
  if (write_all(bus, m, deadline)) return serial;
  bus_wire_close(bus);  // part of the call may have gone out: the stream is lost
  return 0;
}

BusAnswer bus_wire_wait_reply(BusWire& bus, uint32_t serial, BusDeadline deadline) {
  if (bus.fd < 0 || serial == 0) return BusAnswer::none;
  bool last_round = false;
  for (;;) {
    const Taken taken = take_messages(bus, serial, deadline);
    if (taken.broken) bus_wire_close(bus);
    if (taken.broken || taken.answer != BusAnswer::none || last_round) return taken.answer;
    if (!wait_readable(bus.fd, deadline)) return BusAnswer::none;
    // What is already there when the time is up is still taken, once.
    last_round = steady::now() >= deadline;
    if (!read_some(bus, bus_wire_max_message)) {
      // The stream has ended: an answer that came with its end still counts.
      const Taken final = take_messages(bus, serial, deadline);
      bus_wire_close(bus);
      return final.answer;
    }
  }
}

bool bus_wire_read(BusWire& bus) {
  if (bus.fd < 0) return false;
  const bool open = read_some(bus, bus_wire_max_message);
  const Taken taken = take_messages(bus, 0, steady::now() + std::chrono::seconds(1));
  if (open && !taken.broken) return true;
  bus_wire_close(bus);
  return false;
}

void bus_wire_close(BusWire& bus) {
  if (bus.fd >= 0) close(bus.fd);
  const bool hung_up = bus.hung_up;
  bus = BusWire{};
  bus.hung_up = hung_up;
}
