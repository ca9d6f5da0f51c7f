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

Lines written_by_client(int fd) {
  std::string in;
  char chunk[4096];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) in.append(chunk, got);
  const harness::LibdbusReading reading = harness::libdbus_read(in);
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
      if (type == DBUS_MESSAGE_TYPE_ERROR) line += std::string(" ") + dbus_message_get_error_name(m);
      const char* said = nullptr;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &said, DBUS_TYPE_INVALID)) {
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

  struct Case {
    const char* name;
    std::vector<std::string> bus_sends;
    bool end_of_stream;
    BusAnswer answer;
    bool kept;  // the connection stands afterwards
    Lines client_wrote;  // after its call
  } cases[] = {
      {"a method return", {reply}, false, BusAnswer::method_return, true, {}},
      {"an error", {error_answer(kAwaited)}, false, BusAnswer::error, true, {}},
      {"big-endian", {method_return(kAwaited, true)}, false, BusAnswer::method_return, true, {}},
      {"answers to other calls and a signal",
       {method_return(6), error_answer(8),
        harness::hand_bytes({4, {text_field(1, "/"), text_field(2, "org.example.Sig"), text_field(3, "Changed")}}), reply},
       false, BusAnswer::method_return, true, {}},
      {"the answer and the end of the stream in one read", {reply}, true, BusAnswer::method_return, false, {}},
      {"the end of the stream mid-message", {cut(reply, 3)}, true, BusAnswer::none, false, {}},
      {"a truncated message", {cut(reply, 3)}, false, BusAnswer::none, true, {}},
      {"a truncated fixed header", {reply.substr(0, 10)}, false, BusAnswer::none, true, {}},
      {"a length past the cap", {past_cap.substr(0, 16)}, false, BusAnswer::none, false, {}},
      {"a message of the cap", {large}, false, BusAnswer::method_return, true, {}},
      {"fields running past their end", {running_past}, false, BusAnswer::none, false, {}},
      {"unknown header fields skipped", {variant_of_strings}, false, BusAnswer::method_return, true, {}},
      {"an unknown field of an unsound type",
       {harness::hand_bytes({2, {{200, "a", [](WireBytes& o) { o.u32(0); }}, number_field(5, kAwaited)}})}, false, BusAnswer::none,
       false, {}},
      {"an array longer than its elements",
       {harness::hand_bytes({2, {{200, "ai", [](WireBytes& o) { o.u32(6), o.u32(1), o.u32(2); }}, number_field(5, kAwaited)}})}, false,
       BusAnswer::none, false, {}},
      {"a known field of the wrong type", {harness::hand_bytes({2, {text_field(5, "7")}})}, false, BusAnswer::none, false, {}},
      {"another protocol version", {harness::hand_bytes({2, {number_field(5, kAwaited)}, 100, 0, false, 2})}, false,
       BusAnswer::none, false, {}},
      {"a signature without its NUL",
       {patched(harness::hand_bytes({2, {number_field(5, kAwaited), text_field(8, "s")}}), 30, "x")}, false, BusAnswer::none, false,
       {}},
      {"serial 0", {harness::hand_bytes({2, {number_field(5, kAwaited)}, 0})}, false, BusAnswer::none, false, {}},
      {"a method return that answers nothing", {harness::hand_bytes({2, {text_field(7, ":1.0")}})}, false, BusAnswer::none, false,
       {}},
      {"Ping", {call("org.freedesktop.DBus.Peer", "Ping"), reply}, false, BusAnswer::method_return, true,
       {"return 101"}},
      {"GetMachineId", {call("org.freedesktop.DBus.Peer", "GetMachineId"), reply}, false,
       BusAnswer::method_return, true, {"return 101 '00112233445566778899aabbccddeeff'"}},
      {"another Peer method", {call("org.freedesktop.DBus.Peer", "Hop"), reply}, false, BusAnswer::method_return,
       true,
       {"error 101 org.freedesktop.DBus.Error.UnknownMethod 'Unknown method invoked on "
        "org.freedesktop.DBus.Peer interface'"}},
      {"an unknown method", {call("org.example.Any", "Poke"), reply}, false, BusAnswer::method_return, true,
       {"error 101 org.freedesktop.DBus.Error.UnknownMethod 'Method \"Poke\" with signature \"\" on interface "
        "\"org.example.Any\" doesn't exist\n'"}},
      {"a call with no reply expected", {call("org.example.Any", "Poke", true), reply}, false,
       BusAnswer::method_return, true, {}},
      {"a call after the answer in the same read", {reply, call("org.freedesktop.DBus.Peer", "Ping")}, false,
       BusAnswer::method_return, true, {"return 101"}},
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
    // Only the cases that keep waiting end by the deadline.
    const auto wait = c.answer == BusAnswer::none && c.kept ? 300ms : harness::default_timeout;
    const BusAnswer answer = bus_wire_wait_reply(bus, kAwaited, std::chrono::steady_clock::now() + wait);
    const bool kept = bus.fd >= 0;
    bus_wire_close(bus);  // a writer still sending then fails
    if (writer.joinable()) writer.join();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(kept, c.kept);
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

std::string read_all(int fd) {
  std::string in;
  char chunk[4096];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) in.append(chunk, got);
  return in;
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

// Only a method return to Hello joins; after an error answer the client
// closes and sends nothing more.
TEST_F(BusWireTest, Hello) {
  struct Case {
    std::string bus_says;
    bool joined;
  } cases[] = {
      {method_return(1), true},
      {error_answer(1), false},
      {method_return(2), false},  // not the Hello's
  };
  for (const Case& c : cases) {
    BusWire bus;
    const int peer = pair_up(bus);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, c.bus_says.data(), c.bus_says.size(), 0), static_cast<ssize_t>(c.bus_says.size()));
    EXPECT_EQ(bus_wire_hello(bus, std::chrono::steady_clock::now() + 300ms), c.joined);
    EXPECT_EQ(bus.fd >= 0, c.joined);
    EXPECT_EQ(bus_wire_send(bus, {"com.example", "/x", "com.example.X", "Go"}, std::chrono::steady_clock::now() + 5s) != 0,
              c.joined);
    std::string wrote = read_all(peer);
    ASSERT_TRUE(wrote.starts_with("BEGIN\r\n"));
    wrote.erase(0, 7);
    int pipe_ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_ends), 0);
    ASSERT_EQ(send(pipe_ends[0], wrote.data(), wrote.size(), 0), static_cast<ssize_t>(wrote.size()));
    EXPECT_EQ(written_by_client(pipe_ends[1]), c.joined ? (Lines{"call Hello", "call Go"}) : Lines{"call Hello"});
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    bus_wire_close(bus);
    close(peer);
  }
}

}  // namespace
