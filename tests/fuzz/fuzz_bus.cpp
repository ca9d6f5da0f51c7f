// libFuzzer target: the system-bus client reading what a bus sends. The
// first byte picks the reader (the authentication and Hello, the wait for
// an answer, the main loop's reads, each before the bus's end of the
// stream; or the wait for an answer on a stream that goes on); the rest is
// what the bus sends. Whatever the reader makes of it, it must end, leave
// no connection once it has dropped one, and write back only messages that
// libdbus accepts. On a stream that goes on, it must judge the bytes as
// libdbus's demarshaller does: drop the connection when libdbus refuses
// them, keep it when libdbus takes them whole, and find the same answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "media/bus_wire.h"
#include "tests/harness/dbus_bytes.h"

namespace {

std::string drain(int fd) {
  std::string in;
  char chunk[16384];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) in.append(chunk, size_t(got));
  return in;
}

// What the client wrote after the authentication: whole messages libdbus
// accepts, nothing else.
void check_messages(const std::string& bytes) {
  const harness::LibdbusReading reading = harness::libdbus_read(bytes);
  if (reading.refused) fuzz::fail("the client wrote a message libdbus refuses: " + reading.why);
  FUZZ_CHECK(reading.incomplete == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // GetMachineId answers from a private root.
  const std::string root = fuzz::make_private_root();
  setenv("LUMIVANE_SYSROOT", root.c_str(), 1);
  mkdir((root + "/etc").c_str(), 0755);
  const std::string id = "00112233445566778899aabbccddeeff\n";
  fuzz::write_file(root + "/etc/machine-id", reinterpret_cast<const uint8_t*>(id.data()), id.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const std::string sent(reinterpret_cast<const char*>(data + 1), size - 1);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fuzz::fail("socketpair");
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  // What the socket holds at once: inputs beyond it are not this target's.
  const ssize_t put = send(ends[1], sent.data(), sent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (put != ssize_t(sent.size())) {
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  if (mode != 3) shutdown(ends[1], SHUT_WR);

  BusWire bus;
  bus.fd = ends[0];
  // Everything is there already: the deadline only keeps a wait from waiting.
  const BusDeadline now = std::chrono::steady_clock::now();
  std::string wrote;
  if (mode == 0) {
    const bool accepted = bus_wire_authenticate(bus, now);
    FUZZ_CHECK(accepted == (bus.fd >= 0));
    if (accepted) {
      const bool joined = bus_wire_hello(bus, now);
      FUZZ_CHECK(joined == (bus.fd >= 0));
    }
    wrote = drain(ends[1]);
    FUZZ_CHECK(wrote.starts_with(std::string("\0AUTH EXTERNAL ", 15)));
    wrote.erase(0, wrote.find("\r\n") + 2);
    if (!wrote.empty()) {
      FUZZ_CHECK(wrote.starts_with("BEGIN\r\n"));
      wrote.erase(0, 7);
    }
  } else if (mode == 1) {
    bus.last_serial = 6;
    const BusAnswer answer = bus_wire_wait_reply(bus, 7, now);
    // The stream has ended: whatever came, the connection is gone.
    FUZZ_CHECK(bus.fd == -1 || answer != BusAnswer::none);
    wrote = drain(ends[1]);
  } else if (mode == 2) {
    for (int i = 0; i < 64 && bus_wire_read(bus); ++i) {
    }
    FUZZ_CHECK(bus.fd == -1);  // the end of the stream is seen at last
    wrote = drain(ends[1]);
  } else {
    bus.last_serial = 6;
    const BusAnswer answer = bus_wire_wait_reply(bus, 7, now);
    const harness::LibdbusReading reading = harness::libdbus_read(sent);
    // libdbus 1.14 also reads header field 10 (its experimental container
    // instance) as an object path; to the protocol, and to the client, it is
    // an unknown field, stepped over whatever its type. Such a refusal is
    // left out (bus_wire_test has the known fields of wrong types).
    const bool comparable = reading.why.find("Header field has wrong type") == std::string::npos;
    if (reading.refused && comparable) {
      if (bus.fd >= 0) fuzz::fail("the client keeps a connection whose bytes libdbus refuses: " + reading.why);
    } else if (!reading.refused && reading.incomplete == 0) {
      // (An incomplete message may already be one the client refuses: a
      // header of another version, or longer than it takes.)
      FUZZ_CHECK(bus.fd >= 0);
    }
    BusAnswer expected = BusAnswer::none;
    for (const auto& message : reading.messages) {
      if (dbus_message_get_reply_serial(message.get()) != 7) continue;
      const int type = dbus_message_get_type(message.get());
      if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) expected = BusAnswer::method_return;
      if (type == DBUS_MESSAGE_TYPE_ERROR) expected = BusAnswer::error;
      if (expected != BusAnswer::none) break;
    }
    if (comparable) FUZZ_CHECK(answer == expected);
    wrote = drain(ends[1]);
  }
  if (bus.fd < 0) FUZZ_CHECK(bus.unread.empty());
  check_messages(wrote);
  bus_wire_close(bus);
  close(ends[1]);
  return 0;
}
