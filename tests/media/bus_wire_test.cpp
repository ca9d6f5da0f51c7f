// The system-bus client's reading and answering, with the test playing the
// bus over a socket pair: what it takes as the answer, what it answers, and
// when it drops the connection rather than read on.

// GoogleTest before Xlib (through harness.h), whose None and Bool macros clash.
#include <gtest/gtest.h>

#include "media/bus_wire.h"

#include "tests/harness/dbus_bytes.h"
#include "tests/harness/harness.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// ---- Messages as a bus sends them ----------------------------------------------------

using harness::HandMessage;
using harness::number_field;
using harness::text_field;
using harness::WireBytes;

constexpr uint32_t kAwaited = 7;  // the serial of the call under test

std::string method_return(uint32_t to, bool big = false) {
  return harness::hand_bytes({2, {text_field(7, "org.freedesktop.DBus"), number_field(5, to)}, 100, 0, big});
}
std::string error_answer(uint32_t to) { return harness::bus_answer(DBUS_MESSAGE_TYPE_ERROR, to); }
std::string call(const char* interface, const char* member, bool no_reply = false) {
  return harness::bus_call(interface, member, no_reply);
}
std::string cut(std::string bytes, size_t less) { return bytes.substr(0, bytes.size() - less); }

// A method return with a header's bytes changed after it was made.
std::string patched(std::string bytes, size_t at, std::string_view with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// ---- What the client wrote, read back with libdbus ---------------------------------

std::string read_all(int fd) {
  std::string in;
  char chunk[4096];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) in.append(chunk, got);
  return in;
}

// The messages in `bytes`, one line each, as libdbus reads them.
Lines described(std::string_view bytes) {
  const harness::LibdbusReading reading = harness::libdbus_read(bytes);
  Lines lines;
  for (const auto& message : reading.messages) {
    DBusMessage* m = message.get();
    std::string line;
    const int type = dbus_message_get_type(m);
    if (type == DBUS_MESSAGE_TYPE_METHOD_CALL) {
      line = std::string("call ") + dbus_message_get_member(m);
    } else {
      line = type == DBUS_MESSAGE_TYPE_ERROR ? "error " : "return ";
      line += std::to_string(dbus_message_get_reply_serial(m));
      // An error by its name only: its text is compared with libdbus's in notify_test.
      const char* said = nullptr;
      if (type == DBUS_MESSAGE_TYPE_ERROR) {
        line += std::string(" ") + dbus_message_get_error_name(m);
      } else if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &said, DBUS_TYPE_INVALID)) {
        line += std::string(" '") + said + "'";
      }
      if (!dbus_message_has_destination(m, ":1.9")) line += " (not to the caller)";
    }
    lines.push_back(line);
  }
  if (reading.refused) lines.push_back("invalid");
  if (reading.incomplete) lines.push_back("unreadable");
  return lines;
}

Lines written_by_client(int fd) { return described(read_all(fd)); }

// The client's end of a socket pair in `bus`; the bus's end returned.
int pair_up(BusWire& bus) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  bus = BusWire{};
  bus.fd = ends[0];
  return ends[1];
}

class BusWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = harness::make_sysroot();
    ASSERT_TRUE(root);
    setenv("LUMIVANE_SYSROOT", root->dir.c_str(), 1);
    root->write("/etc/machine-id", "00112233445566778899aabbccddeeff\n");
  }
  void TearDown() override { unsetenv("LUMIVANE_SYSROOT"); }
  std::unique_ptr<harness::Sysroot> root;
};

// ---- The answer to a call -------------------------------------------------------------

// What becomes of a stream: libdbus takes it (all whole messages it holds),
// refuses it (a message breaks the protocol), or it is more than this
// client takes in, which libdbus would (a message past the cap). The client
// drops the connection unless libdbus takes the stream and it goes on.
enum class Verdict { takes, refuses, beyond_our_cap };

// The first answer to `serial` among the messages libdbus took.
BusAnswer answer_in(const harness::LibdbusReading& reading, uint32_t serial) {
  for (const auto& message : reading.messages) {
    if (dbus_message_get_reply_serial(message.get()) != serial) continue;
    const int type = dbus_message_get_type(message.get());
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) return BusAnswer::method_return;
    if (type == DBUS_MESSAGE_TYPE_ERROR) return BusAnswer::error;
  }
  return BusAnswer::none;
}

TEST_F(BusWireTest, TheAnswerToACall) {
  const std::string variant_of_strings = [] {
    // An unknown field of every kind the protocol has, then the reply serial.
    HandMessage m{2, {}};
    m.fields.push_back({200, "a{sv}", [](WireBytes& o) {
                          o.u32(0);
                          const size_t length_at = o.bytes.size() - 4;
                          o.pad(8);
                          const size_t start = o.bytes.size();
                          o.pad(8);
                          o.str("key");
                          o.sig("(ybnqiuxtd)");
                          o.pad(8);
                          o.byte(1);
                          o.u32(1);
                          o.pad(2), o.bytes.append(2, '\1');
                          o.pad(2), o.bytes.append(2, '\2');
                          o.u32(3);
                          o.u32(4);
                          o.pad(8), o.bytes.append(8, '\5');
                          o.pad(8), o.bytes.append(8, '\6');
                          o.pad(8), o.bytes.append(8, '\0');
                          o.put32(length_at, static_cast<uint32_t>(o.bytes.size() - start));
                        }});
    m.fields.push_back({42, "v", [](WireBytes& o) {
                          o.sig("as");
                          o.u32(0);
                          const size_t length_at = o.bytes.size() - 4;
                          o.str("a");
                          o.str("bc");
                          o.put32(length_at, static_cast<uint32_t>(o.bytes.size() - length_at - 4));
                        }});
    m.fields.push_back({99, "ag", [](WireBytes& o) {
                          o.u32(0);
                        }});
    m.fields.push_back(number_field(5, kAwaited));
    return harness::hand_bytes(m);
  }();
  const std::string large = [] {
    // A method return of exactly the most a message may hold.
    HandMessage m{2, {number_field(5, kAwaited), text_field(8, "ay")}};
    const size_t header = harness::hand_bytes(m).size();
    m.body = [=](WireBytes& o) {
      const size_t n = bus_wire_max_message - header - 4;
      o.u32(static_cast<uint32_t>(n));
      o.bytes.append(n, 'x');
    };
    return harness::hand_bytes(m);
  }();
  const std::string reply = method_return(kAwaited);
  const std::string past_cap = patched(reply, 4, std::string_view("\xf0\xff\x0f\x00", 4));  // body of 1 MiB
  // The sender's string (at 20) said to run past the fields, into the body.
  const std::string body_of_64 = harness::hand_bytes({2, {text_field(7, ":1.0"), number_field(5, kAwaited), text_field(8, "ay")}, 100, 0, false, 1,
                                         [](WireBytes& o) { o.u32(60), o.bytes.append(60, 'y'); }});
  const std::string running_past = patched(body_of_64, 20, std::string_view("\x30\x00\x00\x00", 4));

  // A header of a method return with its reply serial, and a string field
  // that ends off the 8-byte boundary: the padding after it is at the end.
  const std::string short_header = harness::hand_bytes({2, {number_field(5, kAwaited), text_field(7, ":1.0")}});
  const auto signal_with = [](std::string path, std::string interface, std::string member) {
    return harness::hand_bytes({4, {text_field(1, path), text_field(2, interface), text_field(3, member)}});
  };
  const auto answer_from = [](uint8_t field, std::string value) {
    return harness::hand_bytes({2, {number_field(5, kAwaited), text_field(field, value)}});
  };
  using V = Verdict;
  struct Case {
    const char* name;
    std::vector<std::string> bus_sends;
    bool end_of_stream;
    Verdict verdict;
    Lines client_wrote;  // after its call
  } cases[] = {
      {"a method return", {reply}, false, V::takes, {}},
      {"an error", {error_answer(kAwaited)}, false, V::takes, {}},
      {"big-endian", {method_return(kAwaited, true)}, false, V::takes, {}},
      {"answers to other calls and a signal",
       {method_return(6), error_answer(8), signal_with("/", "org.example.Sig", "Changed"), reply}, false, V::takes,
       {}},
      {"the answer and the end of the stream in one read", {reply}, true, V::takes, {}},
      {"the end of the stream mid-message", {cut(reply, 3)}, true, V::takes, {}},
      {"a truncated message", {cut(reply, 3)}, false, V::takes, {}},
      {"a truncated fixed header", {reply.substr(0, 10)}, false, V::takes, {}},
      {"a length past the cap", {past_cap.substr(0, 16)}, false, V::beyond_our_cap, {}},
      {"a message of the cap", {large}, false, V::takes, {}},
      {"fields running past their end", {running_past}, false, V::refuses, {}},
      {"unknown header fields skipped", {variant_of_strings}, false, V::takes, {}},
      {"an unknown field of an unsound type",
       {harness::hand_bytes({2, {{200, "a", [](WireBytes& o) { o.u32(0); }}, number_field(5, kAwaited)}})}, false,
       V::refuses, {}},
      {"an array longer than its elements",
       {harness::hand_bytes({2, {{200, "ai", [](WireBytes& o) { o.u32(6), o.u32(1), o.u32(2); }}, number_field(5, kAwaited)}})},
       false, V::refuses, {}},
      {"a known field of the wrong type", {harness::hand_bytes({2, {text_field(5, "7")}})}, false, V::refuses, {}},
      {"a header field given twice",
       {harness::hand_bytes({2, {number_field(5, kAwaited), number_field(5, kAwaited)}})}, false, V::refuses, {}},
      {"a bad sender", {answer_from(7, "no.1bad")}, false, V::refuses, {}},
      {"a unique sender of one element", {answer_from(7, ":1f5")}, false, V::takes, {}},
      {"a unique sender with an empty element", {answer_from(7, ":1..5")}, false, V::refuses, {}},
      {"non-zero padding between fields",
       {harness::hand_bytes({2, {{7, "s", [](WireBytes& o) { o.str(":1.0"), o.byte('x'); }}, number_field(5, kAwaited)}})},
       false, V::refuses, {}},
      {"non-zero padding after the fields", {patched(short_header, short_header.size() - 2, "x")}, false, V::refuses,
       {}},
      {"another protocol version", {harness::hand_bytes({2, {number_field(5, kAwaited)}, 100, 0, false, 2})}, false,
       V::refuses, {}},
      {"a signature without its NUL",
       {patched(harness::hand_bytes({2, {number_field(5, kAwaited), text_field(8, "s")}}), 30, "x")}, false,
       V::refuses, {}},
      {"serial 0", {harness::hand_bytes({2, {number_field(5, kAwaited)}, 0})}, false, V::refuses, {}},
      {"a method return that answers nothing", {harness::hand_bytes({2, {text_field(7, ":1.0")}})}, false,
       V::refuses, {}},
      {"a bad object path", {signal_with("no/path", "org.example.Sig", "Changed"), reply}, false, V::refuses, {}},
      {"a bad interface", {signal_with("/", "nodots", "Changed"), reply}, false, V::refuses, {}},
      {"a bad member", {signal_with("/", "org.example.Sig", "1x"), reply}, false, V::refuses, {}},
      {"the local path", {signal_with("/org/freedesktop/DBus/Local", "org.example.Sig", "Changed"), reply}, false, V::refuses, {}},
      {"the local interface", {signal_with("/", "org.freedesktop.DBus.Local", "Changed"), reply}, false, V::refuses, {}},
      {"a bad error name", {harness::hand_bytes({3, {number_field(5, kAwaited), text_field(4, "nodots")}})}, false, V::refuses, {}},
      {"a bad destination", {answer_from(6, "1bad"), reply}, false, V::refuses, {}},
      {"a body without a signature",
       {harness::hand_bytes({2, {number_field(5, kAwaited)}, 100, 0, false, 1, [](WireBytes& o) { o.u32(1); }})}, false, V::refuses, {}},
      {"a body unlike its signature",
       {harness::hand_bytes({2, {number_field(5, kAwaited), text_field(8, "s")}, 100, 0, false, 1, [](WireBytes& o) { o.str("\xff"); }})}, false, V::refuses, {}},
      {"descriptors announced", {harness::hand_bytes({2, {number_field(5, kAwaited), number_field(9, 1)}})}, false,
       V::refuses, {}},
      {"a bad object path in a body",
       {harness::hand_bytes({2, {number_field(5, kAwaited), text_field(8, "o")}, 100, 0, false, 1, [](WireBytes& o) { o.str("x//"); }})}, false, V::refuses, {}},
      {"a good body",
       {harness::hand_bytes({2, {number_field(5, kAwaited), text_field(8, "sov")}, 100, 0, false, 1, [](WireBytes& o) { o.str("a"); o.str("/a/b_1"); o.sig("u"); o.u32(3); }})}, false, V::takes, {}},
      {"an unknown kind of message", {harness::hand_bytes({9, {}}), reply}, false, V::takes, {}},
      {"a boolean of 2 in an unknown field", {harness::hand_bytes({2, {{200, "b", [](WireBytes& o) { o.u32(2); }}, number_field(5, kAwaited)}})}, false, V::refuses, {}},
      {"Ping", {call("org.freedesktop.DBus.Peer", "Ping"), reply}, false, V::takes, {"return 101"}},
      {"GetMachineId", {call("org.freedesktop.DBus.Peer", "GetMachineId"), reply}, false, V::takes,
       {"return 101 '00112233445566778899aabbccddeeff'"}},
      {"another Peer method", {call("org.freedesktop.DBus.Peer", "Hop"), reply}, false, V::takes,
       {"error 101 org.freedesktop.DBus.Error.UnknownMethod"}},
      {"an unknown method", {call("org.example.Any", "Poke"), reply}, false, V::takes,
       {"error 101 org.freedesktop.DBus.Error.UnknownMethod"}},
      {"a call with no reply expected", {call("org.example.Any", "Poke", true), reply}, false, V::takes, {}},
      {"a call after the answer in the same read", {reply, call("org.freedesktop.DBus.Peer", "Ping")}, false,
       V::takes, {"return 101"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusWire bus;
    const int peer = pair_up(bus);
    ASSERT_GE(peer, 0);
    bus.last_serial = kAwaited - 1;
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    ASSERT_EQ(bus_wire_send(bus, {"com.example", "/x", "com.example.X", "Go"}, deadline), kAwaited);
    // What the bus sends is all there before the client reads, but for a
    // message of the cap, more than the socket holds: that one is written
    // beside the client's reading.
    const auto write_all = [&] {
      for (const std::string& bytes : c.bus_sends) {
        for (size_t at = 0; at < bytes.size();) {
          const ssize_t put = send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
          if (put <= 0) return;
          at += static_cast<size_t>(put);
        }
      }
      if (c.end_of_stream) shutdown(peer, SHUT_WR);
    };
    size_t total = 0;
    for (const std::string& bytes : c.bus_sends) total += bytes.size();
    std::thread writer;
    if (total > 65536) {
      writer = std::thread(write_all);
    } else {
      write_all();
    }
    // libdbus's reading of the same bytes: whether it refuses them, and
    // the answer it finds before it stops.
    std::string stream;
    for (const std::string& bytes : c.bus_sends) stream += bytes;
    const harness::LibdbusReading reading = harness::libdbus_read(stream);
    EXPECT_EQ(reading.refused, c.verdict == Verdict::refuses) << "libdbus: " << reading.why;
    const BusAnswer expected = answer_in(reading, kAwaited);
    const bool expected_kept = c.verdict == Verdict::takes && !c.end_of_stream;
    // Only the cases that keep waiting end by the deadline.
    const auto wait = expected == BusAnswer::none && expected_kept ? 300ms : harness::default_timeout;
    const BusAnswer answer = bus_wire_wait_reply(bus, kAwaited, std::chrono::steady_clock::now() + wait);
    const bool kept = bus.fd >= 0;
    bus_wire_close(bus);  // a writer still sending then fails
    if (writer.joinable()) writer.join();
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(kept, expected_kept);
    Lines wrote = written_by_client(peer);
    ASSERT_FALSE(wrote.empty());
    EXPECT_EQ(wrote.front(), "call Go");
    wrote.erase(wrote.begin());
    EXPECT_EQ(wrote, c.client_wrote);
    close(peer);
  }
}

// A call that arrives a byte at a time is answered once, after its last byte;
// an answer split the same way is still the answer.
TEST_F(BusWireTest, AMessageSplitOverManyReads) {
  BusWire bus;
  const int peer = pair_up(bus);
  ASSERT_GE(peer, 0);
  const std::string ping = call("org.freedesktop.DBus.Peer", "Ping");
  for (size_t i = 0; i < ping.size(); ++i) {
    ASSERT_EQ(send(peer, &ping[i], 1, 0), 1);
    ASSERT_TRUE(bus_wire_read(bus)) << i;
    EXPECT_EQ(written_by_client(peer), i + 1 < ping.size() ? Lines{} : Lines{"return 101"}) << i;
  }
  const std::string reply = method_return(kAwaited, true);
  for (size_t i = 0; i + 1 < reply.size(); ++i) {
    ASSERT_EQ(send(peer, &reply[i], 1, 0), 1);
    ASSERT_TRUE(bus_wire_read(bus)) << i;
  }
  ASSERT_EQ(send(peer, &reply.back(), 1, 0), 1);
  EXPECT_EQ(bus_wire_wait_reply(bus, kAwaited, std::chrono::steady_clock::now() + 5s), BusAnswer::method_return);
  bus_wire_close(bus);
  close(peer);
}

// A bus that has gone: the call is not sent, and the connection is dropped.
TEST_F(BusWireTest, ADeadConnectionSendsNothing) {
  BusWire bus;
  const int peer = pair_up(bus);
  ASSERT_GE(peer, 0);
  close(peer);
  EXPECT_EQ(bus_wire_send(bus, {"com.example", "/x", "com.example.X", "Go"}, std::chrono::steady_clock::now() + 5s),
            0u);
  EXPECT_EQ(bus.fd, -1);
  EXPECT_FALSE(bus_wire_read(bus));
}

// ---- Joining ----------------------------------------------------------------------------

std::string auth_line() {
  std::string line(1, '\0');
  line += "AUTH EXTERNAL ";
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : std::to_string(geteuid())) line += {hex[(c >> 4) & 0xf], hex[c & 0xf]};
  return line + "\r\n";
}

// The client names its user and waits for OK; any other word refuses it,
// and says no more.
TEST_F(BusWireTest, Authentication) {
  struct Case {
    std::string bus_says;
    bool end_of_stream;
    bool accepted;
  } cases[] = {
      {"OK 0123456789abcdef0123456789abcdef\r\n", false, true},
      {"REJECTED EXTERNAL\r\n", false, false},
      {"ERROR \"no\"\r\n", false, false},
      {"OK \r\n", false, false},
      {"OK 01234", true, false},
      {"OK 01234", false, false},  // the line never ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus_says);
    BusWire bus;
    const int peer = pair_up(bus);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, c.bus_says.data(), c.bus_says.size(), 0), static_cast<ssize_t>(c.bus_says.size()));
    if (c.end_of_stream) shutdown(peer, SHUT_WR);
    EXPECT_EQ(bus_wire_authenticate(bus, std::chrono::steady_clock::now() + 300ms), c.accepted);
    EXPECT_EQ(bus.fd >= 0, c.accepted);
    EXPECT_EQ(read_all(peer), auth_line());
    bus_wire_close(bus);
    close(peer);
  }
}

// Only a method return to Hello joins, on a connection that stands; after
// an error answer, or the bus hanging up, the client closes and sends
// nothing more. A hang-up (the end of the stream read, or a write that
// finds the bus gone) is told apart from a refusal.
TEST_F(BusWireTest, Hello) {
  enum Ending { goes_on, ends, gone };
  struct Case {
    const char* name;
    std::string bus_says;
    Ending ending;
    bool joined;
    bool hung_up;
  } cases[] = {
      {"a method return", method_return(1), goes_on, true, false},
      {"an error", error_answer(1), goes_on, false, false},
      {"another call's answer", method_return(2), goes_on, false, false},
      {"a method return, then the end of the stream", method_return(1), ends, false, true},
      {"the end of the stream", "", ends, false, true},
      {"a bus gone before the Hello", "", gone, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusWire bus;
    const int peer = pair_up(bus);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, c.bus_says.data(), c.bus_says.size(), 0), static_cast<ssize_t>(c.bus_says.size()));
    if (c.ending == ends) shutdown(peer, SHUT_WR);
    if (c.ending == gone) close(peer);
    EXPECT_EQ(bus_wire_hello(bus, std::chrono::steady_clock::now() + 300ms), c.joined);
    EXPECT_EQ(bus.fd >= 0, c.joined);
    EXPECT_EQ(bus.hung_up, c.hung_up);
    EXPECT_EQ(bus_wire_send(bus, {"com.example", "/x", "com.example.X", "Go"}, std::chrono::steady_clock::now() + 5s) != 0,
              c.joined);
    bus_wire_close(bus);
    if (c.ending == gone) continue;
    std::string wrote = read_all(peer);
    ASSERT_TRUE(wrote.starts_with("BEGIN\r\n"));
    wrote.erase(0, 7);
    EXPECT_EQ(described(wrote), c.joined ? (Lines{"call Hello", "call Go"}) : Lines{"call Hello"});
    close(peer);
  }
}

}  // namespace
