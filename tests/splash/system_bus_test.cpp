// A system bus that misbehaves never holds the boot for more than one reply
// time-out, is joined at most once, and is never joined by a start-up that
// fails; a bus that lets the early connection go before it is joined still
// gets the display-on request; once running, the splash answers on the bus.

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/bus_peer.h"
#include "tests/harness/harness.h"

using namespace harness;

namespace {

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
  std::unique_ptr<MisbehavingBus> fake_bus(BusManner mode) {
    root->make_dir("/run/fake-bus");
    auto bus = std::make_unique<MisbehavingBus>(root->path("/run/fake-bus/socket"), mode);
    EXPECT_TRUE(bus->ok());
    return bus;
  }
  LaunchOptions on(const MisbehavingBus& bus) {
    LaunchOptions options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    return options;
  }

  std::unique_ptr<Sysroot> root;
};

// What a silent bus may cost the boot: libdbus's default reply timeout.
constexpr auto reply_timeout = 25s;

// One join, and the logo once it has come to an end: at once when the bus
// hangs up (on the connection made at exec, then on the one made again at
// the join) or refuses, after one reply time-out when it says nothing,
// whether before or after the authentication. Init's SIGTERM still ends
// the process.
TEST_F(SystemBus, MisbehavingBusIsJoinedOnceAndTheLogoStillShows) {
  write_logo_theme();
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  const struct {
    BusManner manner;
    const char* name;
    bool silent;
    int connections;
    std::vector<std::string> calls;  // what the bus received
  } cases[] = {
      {BusManner::closes_after_auth, "hangs up after the authentication", false, 2, {}},
      {BusManner::refuses_hello, "refuses Hello", false, 1, {"Hello"}},  // not joined: no request
      {BusManner::silent, "silent", true, 1, {}},
      {BusManner::silent_after_auth, "silent after the authentication", true, 1, {"Hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = fake_bus(c.manner);
    const auto start = std::chrono::steady_clock::now();
    auto p = launch(x.get(), *root, on(*bus));
    ASSERT_TRUE(wait_rgb(x->display, 427, 240, logo, 24, reply_timeout + 10s)) << p->log();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (c.silent) {
      // The one deadline starts just after exec, and ends the wait.
      EXPECT_GE(elapsed, reply_timeout - 1s);
      EXPECT_LE(elapsed, reply_timeout + scaled(5s));
    } else {
      EXPECT_LE(elapsed, scaled(5s));
    }
    EXPECT_TRUE(p->wait_syslog("openlog lumivane 1 24"));
    ASSERT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->wait_exit(), 0);
    bus->stop();
    EXPECT_EQ(bus->connections(), c.connections);
    EXPECT_EQ(bus->authentications(), c.connections);
    EXPECT_EQ(bus->calls(), c.calls);
    // Paint the logo over for the next round.
    XSetWindowBackground(x->display, DefaultRootWindow(x->display), 0);
    XClearWindow(x->display, DefaultRootWindow(x->display));
    XSync(x->display, False);
    ASSERT_TRUE(wait_rgb(x->display, 427, 240, 0x000000, 0));
  }
}

// A start-up that fails ends at once with 255, whatever the bus is doing,
// and has not joined it: a bus silent from its first byte holds the
// connecting thread for the whole reply time-out, which the end does not
// wait for; one silent after the authentication would get the Hello of a
// start-up that joined it.
TEST_F(SystemBus, FailedStartUpNeitherWaitsForNorJoinsTheBus) {
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  const struct {
    const char* name;
    bool display;
    bool theme;
  } failures[] = {{"no display", false, true}, {"no usable theme", true, false}};
  for (const auto& failure : failures) {
    for (const BusManner manner : {BusManner::silent, BusManner::silent_after_auth}) {
      SCOPED_TRACE(std::string(failure.name) + (manner == BusManner::silent ? ", silent bus" : ", bus silent after the authentication"));
      auto fresh = make_sysroot();
      ASSERT_TRUE(fresh);
      root = std::move(fresh);
      if (failure.theme) write_logo_theme();
      auto bus = fake_bus(manner);
      const auto start = std::chrono::steady_clock::now();
      auto p = launch(failure.display ? x.get() : nullptr, *root, on(*bus));
      EXPECT_EQ(p->wait_exit(reply_timeout + 10s), 255) << p->log();
      // Well inside the time-out, on the emulator too: the end waits for nothing.
      EXPECT_LT(std::chrono::steady_clock::now() - start, reply_timeout / 2);
      bus->stop();
      EXPECT_EQ(bus->calls(), std::vector<std::string>{});
      EXPECT_LE(bus->connections(), 1);
    }
  }
}

// The bus lets a connection go that has not said Hello within its
// auth_timeout (a few seconds on a system bus), and the splash connects
// right after exec but says Hello only once the window and the first
// picture are there: with a picture that takes longer than that to decode,
// the early connection is gone by the join. The join makes it again, and
// the request still reaches the mode-control daemon before the logo shows.
TEST_F(SystemBus, ABusThatDropsTheEarlyConnectionStillGetsTheRequest) {
  // A 12-megapixel progressive picture, most of a second to decode here
  // (seconds on the handset), against an auth_timeout of 100 ms. The time-out
  // is not scaled for the emulator: there the decoding takes several times
  // longer, while the module and the connection it makes beside the
  // decoding take longer still, so that a scaled time-out could outlast the
  // gap between the connection and the join.
  constexpr uint32_t photo = 0x3080C0;
  ASSERT_TRUE(write_jpeg_samples(themes_dir(*root) + "/custom/tarvo-logo.jpg", 4000, 3000, 3,
                                 [](int x, int y, int c) {
                                   const int noise = static_cast<int>((x * 7919u + y * 104729u) % 13) - 6;
                                   return static_cast<uint8_t>(((photo >> (16 - 8 * c)) & 0xff) + noise);
                                 },
                                 90, true));
  write_theme_conf(*root, "custom");
  auto bus = start_bus(*root, "<limit name=\"auth_timeout\">100</limit>");
  ASSERT_TRUE(bus);
  bus->expected_lines = {"has not authenticated soon enough"};
  Peer vantor;
  ASSERT_TRUE(start_peer(vantor, build_path("bin/fake-vantor"), {"--bus", bus->address},
                         root->path("/vantor.record")));
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  auto p = launch(x.get(), *root, {}, bus.get());
  ASSERT_TRUE(wait_rgb(x->display, 427, 240, photo, 24)) << p->log();
  // The answer comes before the logo.
  EXPECT_EQ(vantor.calls(), std::vector<std::string>{"req_display_state_on"}) << p->log();
  ASSERT_TRUE(p->signal(SIGTERM));
  EXPECT_EQ(p->wait_exit(), 0);
  // The bus did let the early connection go.
  const std::string said = read_file(bus->log_path).value_or("");
  EXPECT_NE(said.find("has not authenticated soon enough"), std::string::npos) << said;
}

// The unique name of the connection that process `pid` holds on the bus
// `caller` is on, or "".
std::string name_of(DBusConnection* caller, pid_t pid) {
  const auto call = [&](const char* member, const char* name) {
    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", member);
    if (name) dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(caller, m, 5000, nullptr);
    dbus_message_unref(m);
    return reply;
  };
  DBusMessage* names = call("ListNames", nullptr);
  if (!names) return "";
  char** list = nullptr;
  int count = 0;
  std::string found;
  if (dbus_message_get_args(names, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &count, DBUS_TYPE_INVALID)) {
    for (int i = 0; i < count && found.empty(); ++i) {
      if (list[i][0] != ':') continue;
      DBusMessage* owner = call("GetConnectionUnixProcessID", list[i]);
      dbus_uint32_t owner_pid = 0;
      if (owner && dbus_message_get_args(owner, nullptr, DBUS_TYPE_UINT32, &owner_pid, DBUS_TYPE_INVALID) &&
          static_cast<pid_t>(owner_pid) == pid) {
        found = list[i];
      }
      if (owner) dbus_message_unref(owner);
    }
    dbus_free_string_array(list);
  }
  dbus_message_unref(names);
  return found;
}

// The connection stays joined and the main loop takes what arrives on it: a
// Ping, sent once the logo shows, is answered.
TEST_F(SystemBus, TheRunningSplashAnswersOnTheBus) {
  write_logo_theme();
  auto bus = start_bus(*root);
  ASSERT_TRUE(bus);
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  auto p = launch(x.get(), *root, {}, bus.get());
  ASSERT_TRUE(wait_rgb(x->display, 427, 240, logo, 24)) << p->log();

  DBusConnection* caller = dbus_connection_open_private(bus->address.c_str(), nullptr);
  ASSERT_TRUE(caller && dbus_bus_register(caller, nullptr));
  const std::string splash = name_of(caller, p->pid);
  ASSERT_FALSE(splash.empty()) << p->log();
  DBusMessage* ping = dbus_message_new_method_call(splash.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
  DBusMessage* answer = dbus_connection_send_with_reply_and_block(
      caller, ping, static_cast<int>(scaled(10s).count()), nullptr);
  dbus_message_unref(ping);
  ASSERT_TRUE(answer) << p->log();
  EXPECT_EQ(dbus_message_get_type(answer), DBUS_MESSAGE_TYPE_METHOD_RETURN);
  dbus_message_unref(answer);
  dbus_connection_close(caller);
  dbus_connection_unref(caller);

  ASSERT_TRUE(p->signal(SIGTERM));
  EXPECT_EQ(p->wait_exit(), 0);
}

}  // namespace
