// The display-on request over a private system bus to a fake mode-control
// daemon, and the end-of-video line to init's FIFO under a private root.

// GoogleTest before Xlib (through harness.h), whose None and Bool macros clash.
#include <gtest/gtest.h>

#include "media/bus_wire.h"
#include "media/notify.h"
#include "media/video_end.h"

#include "tests/harness/harness.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

constexpr const char* kFifo = "/var/run/upstart.fifo";

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system bus is joined once per process, so only the first test of a
// process that joins it sees its own bus. ctest runs
// each test in a process of its own; a run of the whole binary skips the rest.
bool system_bus_used = false;

void skip_unless_first_bus_user() {
  if (system_bus_used) GTEST_SKIP() << "the system-bus address is fixed for this process";
  system_bus_used = true;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = harness::make_sysroot();
    ASSERT_TRUE(root);
    setenv("LUMIVANE_SYSROOT", root->dir.c_str(), 1);
    root->make_dir("/var/run");
    notify_state_reset();
  }
  void TearDown() override {
    unsetenv("LUMIVANE_SYSROOT");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  std::unique_ptr<harness::Sysroot> root;
};

// ---- End of video ----------------------------------------------------------

TEST_F(NotifyTest, CreatesTheFileWithTheLine) {
  notify_video_end();
  const std::string path = root->path(kFifo);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(file_text(path), "VIDEO_END\n");
}

TEST_F(NotifyTest, TruncatesAnExistingFile) {
  root->write(kFifo, "a much longer earlier content\nsecond line\n");
  notify_video_end();
  EXPECT_EQ(file_text(root->path(kFifo)), "VIDEO_END\n");
}

TEST_F(NotifyTest, WritesOncePerProcess) {
  notify_video_end();
  root->write(kFifo, "");
  notify_video_end();
  EXPECT_EQ(file_text(root->path(kFifo)), "");
}

TEST_F(NotifyTest, FailureIsNotRetried) {
  root->make_dir(kFifo);  // a directory cannot be opened for writing
  notify_video_end();
  std::filesystem::remove(root->path(kFifo));
  notify_video_end();
  EXPECT_FALSE(std::filesystem::exists(root->path(kFifo)));
}

// The FIFO's directory belongs to init: it is not made, and the failed
// attempt counts as the one attempt.
TEST_F(NotifyTest, MissingDirectoryIsNeitherMadeNorRetried) {
  std::filesystem::remove_all(root->path("/var"));
  notify_video_end();
  EXPECT_FALSE(std::filesystem::exists(root->path("/var")));
  root->make_dir("/var/run");
  notify_video_end();
  EXPECT_FALSE(std::filesystem::exists(root->path(kFifo)));
}

void pipe_handler(int) {}

// SIGPIPE is ignored only while the line is written: whatever the process had
// for it before is in force again afterwards.
TEST_F(NotifyTest, TheSigpipeHandlerBeforeIsRestored) {
  struct sigaction mine = {};
  mine.sa_handler = pipe_handler;
  sigemptyset(&mine.sa_mask);
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGPIPE, &mine, &before), 0);
  notify_video_end();
  struct sigaction after = {};
  ASSERT_EQ(sigaction(SIGPIPE, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, pipe_handler);
  EXPECT_EQ(file_text(root->path(kFifo)), "VIDEO_END\n");
}

TEST_F(NotifyTest, LineReachesAReaderOfTheFifo) {
  const std::string path = root->path(kFifo);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The reader takes everything until the writer closes its end.
  auto reader = std::async(std::launch::async, [&] {
    const int fd = open(path.c_str(), O_RDONLY);
    std::string text;
    char buffer[64];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    if (fd >= 0) close(fd);
    return text;
  });
  notify_video_end();
  EXPECT_EQ(reader.get(), "VIDEO_END\n");
}

TEST_F(NotifyTest, FakeInitSeesTheLineOnce) {
  const std::string path = root->path(kFifo);
  harness::Peer init;
  ASSERT_TRUE(harness::start_peer(init, FAKE_INIT, {"--fifo", path}, root->path("/init.record")));
  notify_video_end();
  notify_video_end();
  // A marker written after both calls: once it is recorded, anything the
  // second call might have written would be recorded before it.
  {
    std::ofstream marker(path);
    marker << "MARK\n";
  }
  ASSERT_TRUE(harness::wait_until([&] {
    const auto calls = init.calls();
    return !calls.empty() && calls.back() == "MARK";
  }));
  EXPECT_EQ(init.calls(), (Calls{"VIDEO_END", "MARK"}));
  EXPECT_EQ(init.stop(), 0);
}

// ---- Display on ----------------------------------------------------------------

class DisplayOnTest : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    skip_unless_first_bus_user();
    if (IsSkipped()) return;
    bus = harness::start_bus(*root);
    ASSERT_TRUE(bus);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str(), 1);
  }

  std::unique_ptr<harness::Bus> bus;
};

TEST_F(DisplayOnTest, DaemonReceivesTheRequest) {
  harness::Peer vantor;
  ASSERT_TRUE(harness::start_peer(vantor, FAKE_VANTOR, {"--bus", bus->address},
                         root->path("/vantor.record")));
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  request_display_on();
  EXPECT_EQ(vantor.calls(), Calls{"req_display_state_on"});
  EXPECT_EQ(vantor.stop(), 0);
}

// The bus answers for the absent name at once; the call must end with that
// error reply, well before the 25 s reply timeout would end it.
TEST_F(DisplayOnTest, AbsentDaemonIsIgnored) {
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  auto request = std::async(std::launch::async, [] { request_display_on(); });
  EXPECT_TRUE(harness::wait_until(
      [&] { return request.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  request.wait();
  EXPECT_TRUE(system_bus_connected());
}

// Once the bus has gone, its connection is let go: nothing keeps the main
// loop busy, and a later request returns at once.
TEST_F(DisplayOnTest, BusGoingAwayLeavesTheLoopIdle) {
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  bus.reset();  // stops the dbus-daemon
  EXPECT_TRUE(harness::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !system_bus_connected();
  }));
  // Nothing of the lost connection stays ready (a watch on its closed socket
  // would be, at every iteration): the loop goes idle.
  EXPECT_TRUE(harness::wait_until([] { return !g_main_context_iteration(nullptr, FALSE); }));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << i;

  // A dead connection: the request returns at once, not after the 25 s reply
  // timeout.
  auto request = std::async(std::launch::async, [] { request_display_on(); });
  EXPECT_TRUE(harness::wait_until(
      [&] { return request.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
}

// Whoever calls a method on the splash gets an error at once instead of
// waiting for an answer that would never come.
TEST_F(DisplayOnTest, CallsToTheSplashAreRefused) {
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  DBusConnection* caller = dbus_connection_open_private(bus->address.c_str(), nullptr);
  ASSERT_TRUE(caller && dbus_bus_register(caller, nullptr));
  // The splash's unique name: the one on the bus that is neither the bus's nor ours.
  DBusMessage* list = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ListNames");
  DBusMessage* names = dbus_connection_send_with_reply_and_block(caller, list, 5000, nullptr);
  ASSERT_TRUE(names);
  char** list_names = nullptr;
  int count = 0;
  ASSERT_TRUE(dbus_message_get_args(names, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list_names,
                                    &count, DBUS_TYPE_INVALID));
  std::string splash;
  for (int i = 0; i < count; ++i) {
    const std::string name = list_names[i];
    if (name.starts_with(":") && name != dbus_bus_get_unique_name(caller)) splash = name;
  }
  dbus_free_string_array(list_names);
  dbus_message_unref(names);
  dbus_message_unref(list);
  ASSERT_FALSE(splash.empty());

  DBusMessage* ping = dbus_message_new_method_call(splash.c_str(), "/", "org.example.Any", "Poke");
  DBusPendingCall* pending = nullptr;
  ASSERT_TRUE(dbus_connection_send_with_reply(caller, ping, &pending, 20000));
  // The splash reads its connection from the default main context.
  ASSERT_TRUE(harness::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    dbus_connection_read_write_dispatch(caller, 0);
    return dbus_pending_call_get_completed(pending);
  }));
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(dbus_message_get_error_name(reply), "org.freedesktop.DBus.Error.UnknownMethod");
  dbus_message_unref(reply);
  dbus_pending_call_unref(pending);
  dbus_message_unref(ping);
  dbus_connection_close(caller);
  dbus_connection_unref(caller);
}

TEST_F(NotifyTest, NoSystemBus) {
  skip_unless_first_bus_user();
  if (IsSkipped()) return;
  const std::string address = "unix:path=" + root->path("/no-bus-here");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  system_bus_connect();
  EXPECT_FALSE(system_bus_connected());
  // Without a connection nothing is sent and nothing is attached to the loop.
  request_display_on();
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

// ---- The bus's addresses ---------------------------------------------------------

std::string escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out += '%';
    out += hex[static_cast<unsigned char>(c) >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

TEST(BusWire, TakesTheFirstAddressThatAnswers) {
  auto root = harness::make_sysroot();
  ASSERT_TRUE(root);
  auto bus = harness::start_bus(*root);
  ASSERT_TRUE(bus);
  const std::string socket = root->path("/run/test-bus/system_bus_socket");
  const std::string nowhere = "unix:path=" + root->path("/nowhere");
  struct Case {
    std::string addresses;
    bool joins;
  } cases[] = {
      {bus->address, true},
      {"unix:path=" + escaped(socket), true},
      {nowhere + ";" + bus->address, true},
      {"tcp:host=127.0.0.1,port=1;" + bus->address, true},
      {nowhere, false},
      {"unix:path=" + socket.substr(0, socket.size() - 1) + "%", false},
      {"unix:abstract=lumivane-no-such-bus", false},
      {"", false},
  };
  for (const Case& c : cases) {
    BusWire wire;
    EXPECT_EQ(bus_wire_connect(wire, c.addresses, 5000), c.joins) << c.addresses;
    bus_wire_close(wire);
  }
}

// Without DBUS_SYSTEM_BUS_ADDRESS the usual socket is used, under the private root.
TEST(BusWire, SystemAddressDefaultsToTheSocketUnderTheRoot) {
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  setenv("LUMIVANE_SYSROOT", "/srv/root", 1);
  EXPECT_EQ(bus_wire_system_address(), "unix:path=/srv/root/var/run/dbus/system_bus_socket");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/x", 1);
  EXPECT_EQ(bus_wire_system_address(), "unix:path=/x");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  unsetenv("LUMIVANE_SYSROOT");
}

}  // namespace
