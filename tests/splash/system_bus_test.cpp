// A system bus that misbehaves never holds the boot for more than one reply
// time-out, is joined at most once, and is never joined by a start-up that
// fails.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/harness/harness.h"

using namespace harness;

namespace {

// What the bus does with the splash's connection.
enum class Manner {
  silent,               // accepts it and never says a word
  silent_after_auth,    // accepts the authentication, then says nothing
  closes_after_auth,    // accepts the authentication, then hangs up
  refuses_hello,        // accepts the authentication, answers Hello with an error
};

void put_u32(std::string& m, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) m.push_back(static_cast<char>(value >> shift & 0xff));
}

void pad_to(std::string& m, size_t alignment) {
  while (m.size() % alignment) m.push_back('\0');
}

// An error answer to the call numbered `serial`, little-endian.
std::string error_reply(uint32_t serial) {
  std::string m = {'l', 3, 1, 1};
  put_u32(m, 0);       // no body
  put_u32(m, 1);       // our serial
  put_u32(m, 0);       // the fields' length, set below
  const std::string name = "org.freedesktop.DBus.Error.AccessDenied";
  m += {4, 1, 's', 0};  // the error's name
  put_u32(m, static_cast<uint32_t>(name.size()));
  m += name;
  m.push_back('\0');
  pad_to(m, 8);
  m += {5, 1, 'u', 0};  // the serial it answers
  put_u32(m, serial);
  const auto fields = static_cast<uint32_t>(m.size() - 16);
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<char>(fields >> (8 * i) & 0xff);
  pad_to(m, 8);
  return m;
}

// A unix socket that plays a system bus as badly as `mode` says, counting
// the connections it accepts and keeping every byte it receives.
class FakeBus {
 public:
  FakeBus(const std::string& path, Manner mode) : mode_(mode) {
    unlink(path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
             listen(listener_, 8) == 0 && pipe(stop_) == 0;
    address_ = "unix:path=" + path;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeBus() {
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t written = write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return bound_; }
  const std::string& address() const { return address_; }
  int connections() const { return connections_; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    int client = -1;
    std::string bytes;  // of the current client
    bool authenticated = false, answered_hello = false;
    for (;;) {
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
      if (poll(fds, client >= 0 ? 3 : 2, -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          ++connections_;
          if (client >= 0) close(client);
          client = accepted;
          bytes.clear();
          authenticated = answered_hello = false;
        }
      }
      if (client < 0 || !(fds[2].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t got = recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) {
        close(client);
        client = -1;
        continue;
      }
      bytes.append(chunk, static_cast<size_t>(got));
      {
        std::lock_guard lock(mutex_);
        received_.append(chunk, static_cast<size_t>(got));
      }
      if (mode_ == Manner::silent) continue;
      if (!authenticated && bytes.find("AUTH EXTERNAL") != std::string::npos &&
          bytes.find("\r\n") != std::string::npos) {
        authenticated = true;
        const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        [[maybe_unused]] ssize_t sent = send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
        if (mode_ == Manner::closes_after_auth) {
          close(client);
          client = -1;
          continue;
        }
      }
      const size_t begin = bytes.find("BEGIN\r\n");
      if (mode_ == Manner::refuses_hello && !answered_hello && begin != std::string::npos &&
          bytes.size() >= begin + 7 + 16) {
        answered_hello = true;
        uint32_t serial;
        std::memcpy(&serial, bytes.data() + begin + 7 + 8, 4);  // the splash writes little-endian
        const std::string reply = error_reply(serial);
        [[maybe_unused]] ssize_t sent = send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    if (client >= 0) close(client);
  }

  Manner mode_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool bound_ = false;
  std::string address_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;
};

constexpr uint32_t logo = 0xC04020;

class SystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_sysroot();
    ASSERT_TRUE(root);
  }
  void write_logo_theme() {
    ASSERT_TRUE(write_jpeg(themes_dir(*root) + "/custom/tarvo-logo.jpg", 64, 48, logo));
    write_theme_conf(*root, "custom");
  }
  std::unique_ptr<FakeBus> fake_bus(Manner mode) {
    root->make_dir("/run/fake-bus");
    auto bus = std::make_unique<FakeBus>(root->path("/run/fake-bus/socket"), mode);
    EXPECT_TRUE(bus->ok());
    return bus;
  }
  LaunchOptions on(const FakeBus& bus) {
    LaunchOptions options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    return options;
  }

  std::unique_ptr<Sysroot> root;
};

// One attempt to join, and the logo once the attempt has come to an end: at
// once when the bus hangs up or refuses, after one reply time-out (25 s)
// when it says nothing. Init's SIGTERM still ends the process.
TEST_F(SystemBus, MisbehavingBusIsJoinedOnceAndTheLogoStillShows) {
  write_logo_theme();
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  for (const Manner mode : {Manner::closes_after_auth, Manner::refuses_hello, Manner::silent}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto bus = fake_bus(mode);
    auto p = launch(x.get(), *root, on(*bus));
    // Well beyond the one reply time-out that a silent bus may cost.
    EXPECT_TRUE(wait_rgb(x->display, 427, 240, logo, 24, std::chrono::seconds(60)));
    EXPECT_TRUE(p->wait_syslog("openlog lumivane 1 24"));
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_EQ(bus->connections(), 1);
    const std::string received = bus->received();
    EXPECT_NE(received.find("AUTH EXTERNAL"), std::string::npos);
    // Refused Hello: not joined, so no request goes out.
    if (mode == Manner::refuses_hello) {
      EXPECT_NE(received.find("Hello"), std::string::npos);
      EXPECT_EQ(received.find("req_display_state_on"), std::string::npos);
    }
    // Paint the logo over for the next round.
    XSetWindowBackground(x->display, DefaultRootWindow(x->display), 0);
    XClearWindow(x->display, DefaultRootWindow(x->display));
    XSync(x->display, False);
    ASSERT_TRUE(wait_rgb(x->display, 427, 240, 0x000000, 0));
  }
}

// A start-up that fails ends at once with 255, whatever the bus is doing,
// and has not joined it.
TEST_F(SystemBus, FailedStartUpNeitherWaitsForNorJoinsTheBus) {
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  const struct {
    const char* name;
    bool display;
    bool theme;
  } cases[] = {{"no display", false, true}, {"no usable theme", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = make_sysroot();
    ASSERT_TRUE(fresh);
    root = std::move(fresh);
    if (c.theme) write_logo_theme();
    auto bus = fake_bus(Manner::silent_after_auth);
    auto p = launch(c.display ? x.get() : nullptr, *root, on(*bus));
    // Less than the reply time-out the bus could hold a join for.
    EXPECT_EQ(p->wait_exit(std::chrono::seconds(20)), 255);
    EXPECT_EQ(bus->received().find("Hello"), std::string::npos);
    EXPECT_LE(bus->connections(), 1);
  }
}

}  // namespace
