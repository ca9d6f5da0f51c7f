// The display-on request over a private system bus to a fake mode-control
// daemon, and the end-of-video line to init's FIFO under a private root.

// GoogleTest before Xlib (through harness.h), whose None and Bool macros clash.
#include <gtest/gtest.h>

#include "media/bus_wire.h"
#include "media/notify.h"
#include "media/video_end.h"

#include "tests/harness/bus_peer.h"
#include "tests/harness/harness.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <glib-unix.h>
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

using namespace std::chrono_literals;

// libdbus's default reply timeout, which the process uses.
constexpr auto kReplyTimeout = 25s;

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = harness::make_sysroot();
    ASSERT_TRUE(root);
    setenv("LUMIVANE_SYSROOT", root->dir.c_str(), 1);
    root->make_dir("/var/run");
    notify_state_reset();
    system_bus_reset(kReplyTimeout);
  }
  void TearDown() override {
    system_bus_reset(kReplyTimeout);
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

// How many descriptors of this process are open on `path`.
int descriptors_on(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// Init's reader goes away while the line waits to be written: the write
// fails, and the process, with SIGPIPE's default action (ending it), lives
// on; that default is in force again afterwards.
TEST_F(NotifyTest, AReaderGoingAwayDoesNotEndTheProcess) {
  const std::string path = root->path(kFifo);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  struct sigaction fatal = {};
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGPIPE, &fatal, &before), 0);

  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The FIFO full to the brim: the line's write waits for room, so the
  // reader is sure to go before it is written.
  const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  while (write(filler, "x", 1) > 0) {
  }
  close(filler);

  auto line = std::async(std::launch::async, [] { notify_video_end(); });
  // The writer has the FIFO open once two descriptors of ours are on it.
  const bool writer_opened = harness::wait_until([&] { return descriptors_on(path) == 2; });
  close(reader);
  if (!writer_opened) reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
  ASSERT_TRUE(writer_opened);
  const bool returned = line.wait_for(harness::scaled(harness::default_timeout)) == std::future_status::ready;
  if (!returned) {
    // A writer that waits on: the FIFO is drained until it returns, so that
    // the test fails rather than waits for it for ever.
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    harness::wait_until([&] {
      char chunk[4096];
      while (read(reader, chunk, sizeof chunk) > 0) {
      }
      return line.wait_for(0s) == std::future_status::ready;
    });
    close(reader);
  }
  ASSERT_TRUE(returned) << "the write to a FIFO without a reader never returned";
  struct sigaction after = {};
  ASSERT_EQ(sigaction(SIGPIPE, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST_F(NotifyTest, LineReachesAReaderOfTheFifo) {
  const std::string path = root->path(kFifo);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Init's reader is there first, so the line's open finds it at once.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  notify_video_end();
  // Everything until the writer has closed its end (the end of the file).
  std::string text;
  const bool closed = harness::wait_until([&] {
    char buffer[64];
    ssize_t n;
    while ((n = read(reader, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return n == 0;
  });
  close(reader);
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "VIDEO_END\n");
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
    bus = harness::start_bus(*root);
    ASSERT_TRUE(bus);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str(), 1);
  }
  void TearDown() override {
    if (watch) {
      g_source_destroy(watch);
      g_source_unref(watch);
    }
    NotifyTest::TearDown();
  }

  // The joined connection watched from the default main context, as the
  // process's main loop watches it (splash/loop.cpp).
  void watch_as_the_loop_does() {
    ASSERT_GE(system_bus_fd(), 0);
    watch = g_unix_fd_source_new(system_bus_fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(
        watch, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer) -> gboolean {
          return system_bus_read() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }),
        nullptr, nullptr);
    g_source_attach(watch, nullptr);
  }

  std::unique_ptr<harness::Bus> bus;
  GSource* watch = nullptr;
};

TEST_F(DisplayOnTest, DaemonReceivesTheRequest) {
  harness::Peer vantor;
  ASSERT_TRUE(harness::start_peer(vantor, FAKE_VANTOR, {"--bus", bus->address},
                         root->path("/vantor.record")));
  system_bus_open();
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  EXPECT_TRUE(request_display_on());
  EXPECT_EQ(vantor.calls(), Calls{"req_display_state_on"});
  EXPECT_EQ(vantor.stop(), 0);
}

// The bus answers for the absent name with an error: that is the answer,
// and the connection stays.
TEST_F(DisplayOnTest, AbsentDaemonIsIgnored) {
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  EXPECT_TRUE(request_display_on());
  EXPECT_TRUE(system_bus_connected());
}

// One attempt in the process's life: a bus that appears after the attempt
// failed is not joined.
TEST_F(DisplayOnTest, TheJoinIsNeverTriedTwice) {
  const std::string nowhere = "unix:path=" + root->path("/no-bus-here");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
  system_bus_open();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str(), 1);
  system_bus_open();
  system_bus_connect();
  EXPECT_FALSE(system_bus_connected());
  EXPECT_FALSE(request_display_on());
}

// Once the bus has gone, its connection is let go: nothing keeps the main
// loop busy, and a later request finds no connection.
TEST_F(DisplayOnTest, BusGoingAwayLeavesTheLoopIdle) {
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  watch_as_the_loop_does();
  bus.reset();  // stops the dbus-daemon
  EXPECT_TRUE(harness::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !system_bus_connected();
  }));
  // Nothing of the lost connection stays ready (a watch on its closed socket
  // would be, at every iteration): the loop goes idle.
  EXPECT_TRUE(harness::wait_until([] { return !g_main_context_iteration(nullptr, FALSE); }));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << i;
  EXPECT_FALSE(request_display_on());
}

// The splash's unique name: the one on the bus that is neither the bus's
// nor the caller's.
std::string splash_name(DBusConnection* caller) {
  DBusMessage* list = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ListNames");
  DBusMessage* names = dbus_connection_send_with_reply_and_block(caller, list, 5000, nullptr);
  dbus_message_unref(list);
  if (!names) return "";
  char** list_names = nullptr;
  int count = 0;
  std::string splash;
  if (dbus_message_get_args(names, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list_names, &count,
                            DBUS_TYPE_INVALID)) {
    for (int i = 0; i < count; ++i) {
      const std::string name = list_names[i];
      if (name.starts_with(":") && name != dbus_bus_get_unique_name(caller)) splash = name;
    }
    dbus_free_string_array(list_names);
  }
  dbus_message_unref(names);
  return splash;
}

// A reply that no call of `caller` awaits (a filter sees only those: libdbus
// hands awaited ones to their pending calls); records its reply serial.
DBusHandlerResult record_stray_reply(DBusConnection*, DBusMessage* message, void* strays) {
  if (const dbus_uint32_t serial = dbus_message_get_reply_serial(message)) {
    static_cast<std::vector<dbus_uint32_t>*>(strays)->push_back(serial);
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Calls on the splash get, at once, what libdbus gives on a connection
// without handlers (a connection of the test's own, asked the same):
// Ping of org.freedesktop.DBus.Peer answered, UnknownMethod with libdbus's
// text for everything else; GetMachineId gives the machine's id from the
// splash's root; and a call that expects no reply gets none.
TEST_F(DisplayOnTest, CallsToTheSplashGetLibdbusAnswers) {
  system_bus_connect();
  ASSERT_TRUE(system_bus_connected());
  watch_as_the_loop_does();
  DBusConnection* caller = dbus_connection_open_private(bus->address.c_str(), nullptr);
  ASSERT_TRUE(caller && dbus_bus_register(caller, nullptr));
  std::vector<dbus_uint32_t> strays;
  ASSERT_TRUE(dbus_connection_add_filter(caller, record_stray_reply, &strays, nullptr));
  const std::string splash = splash_name(caller);  // before the bare connection joins
  ASSERT_FALSE(splash.empty());
  DBusConnection* bare = dbus_connection_open_private(bus->address.c_str(), nullptr);
  ASSERT_TRUE(bare && dbus_bus_register(bare, nullptr));

  // The answer to one call, the splash reading its connection from the
  // default main context and the bare connection dispatching meanwhile;
  // nullptr when none came.
  const auto call = [&](const std::string& to, const char* interface, const char* member) -> DBusMessage* {
    DBusMessage* message = dbus_message_new_method_call(to.c_str(), "/", interface, member);
    DBusPendingCall* pending = nullptr;
    const bool sent = dbus_connection_send_with_reply(caller, message, &pending, 20000) && pending;
    dbus_message_unref(message);
    if (!sent) return nullptr;
    harness::wait_until([&] {
      g_main_context_iteration(nullptr, FALSE);
      dbus_connection_read_write_dispatch(bare, 0);
      dbus_connection_read_write_dispatch(caller, 0);
      return dbus_pending_call_get_completed(pending);
    });
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    return reply;
  };
  // An answer in a line: its kind, error name, signature and first string.
  const auto described = [](DBusMessage* reply) {
    if (!reply) return std::string("no answer");
    const char* name = dbus_message_get_error_name(reply);
    const char* text = nullptr;
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    std::string line = std::to_string(dbus_message_get_type(reply)) + " " + (name ? name : "-") + " '" +
                       dbus_message_get_signature(reply) + "' " + (text ? text : "-");
    dbus_message_unref(reply);
    return line;
  };

  const struct {
    const char* interface;
    const char* member;
  } cases[] = {
      {"org.freedesktop.DBus.Peer", "Ping"},
      {"org.freedesktop.DBus.Peer", "Reboot"},
      {"org.example.Any", "Poke"},
  };
  for (const auto& c : cases) {
    const std::string libdbus = described(call(dbus_bus_get_unique_name(bare), c.interface, c.member));
    EXPECT_NE(libdbus, "no answer");
    EXPECT_EQ(described(call(splash, c.interface, c.member)), libdbus) << c.member;
  }

  // The id under /etc first; the one under /var/lib/dbus, when there, wins.
  const auto machine_id = [&] {
    DBusMessage* reply = call(splash, "org.freedesktop.DBus.Peer", "GetMachineId");
    const char* text = nullptr;
    const bool read = reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    const std::string id = read ? text : "?";
    if (reply) dbus_message_unref(reply);
    return id;
  };
  root->write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(machine_id(), "0123456789abcdef0123456789abcdef");
  root->write("/var/lib/dbus/machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(machine_id(), "fedcba9876543210fedcba9876543210");

  // A call that wants no reply, then a Ping: the splash answers in order, so
  // once the Ping's answer is in, an answer to the first would have come
  // before it, and is dispatched by then.
  DBusMessage* quiet = dbus_message_new_method_call(splash.c_str(), "/", "org.example.Any", "Poke");
  dbus_message_set_no_reply(quiet, TRUE);
  ASSERT_TRUE(dbus_connection_send(caller, quiet, nullptr));
  dbus_message_unref(quiet);
  EXPECT_NE(described(call(splash, "org.freedesktop.DBus.Peer", "Ping")), "no answer");
  while (dbus_connection_dispatch(caller) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  EXPECT_EQ(strays, std::vector<dbus_uint32_t>{});
  EXPECT_TRUE(system_bus_connected());
  for (DBusConnection* connection : {caller, bare}) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
}

TEST_F(NotifyTest, NoSystemBus) {
  const std::string address = "unix:path=" + root->path("/no-bus-here");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  system_bus_connect();
  EXPECT_FALSE(system_bus_connected());
  // Without a connection nothing is sent and nothing is attached to the loop.
  EXPECT_FALSE(request_display_on());
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

// ---- A bus that holds back ----------------------------------------------------------

// A bus that holds back is given one join and the one deadline: after it,
// the splash has no connection, makes no more, sends nothing more, and the
// request returns (the deadline here is short; the process's is libdbus's
// reply timeout). A bus that hangs up or refuses costs no wait; one that
// says nothing costs the deadline. A bus that hangs up on the connection
// made early gets one more at the join, as a bus that dropped it for
// staying unjoined would.
TEST_F(NotifyTest, ABusThatHoldsBackIsTriedOnce) {
  struct Case {
    const char* name;
    harness::BusManner manner;
    std::chrono::milliseconds deadline;
    bool waits;  // until the deadline
    int connections;
    Calls calls;
  } cases[] = {
      {"silent", harness::BusManner::silent, 300ms, true, 1, {}},
      {"silent after the authentication", harness::BusManner::silent_after_auth, 300ms, true, 1, {"Hello"}},
      {"closes after the authentication", harness::BusManner::closes_after_auth, kReplyTimeout, false, 2, {}},
      {"refuses Hello", harness::BusManner::refuses_hello, kReplyTimeout, false, 1, {"Hello"}},
      {"full listen queue", harness::BusManner::full_queue, 300ms, true, 0, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_bus_reset(c.deadline);
    harness::MisbehavingBus held(root->path("/held-" + std::to_string(n++)), c.manner);
    ASSERT_TRUE(held.ok());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", held.address().c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    system_bus_open();
    system_bus_open();
    system_bus_connect();
    system_bus_connect();
    EXPECT_FALSE(system_bus_connected());
    EXPECT_FALSE(request_display_on());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, c.waits ? c.deadline : 0ms);
    EXPECT_LE(elapsed, (c.waits ? c.deadline : 0ms) + harness::scaled(2s));
    EXPECT_FALSE(g_main_context_pending(nullptr));
    held.stop();
    EXPECT_EQ(held.connections(), c.connections);
    EXPECT_EQ(held.calls(), c.calls);
  }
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
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    EXPECT_EQ(bus_wire_connect(wire, c.addresses, deadline) && bus_wire_hello(wire, deadline), c.joins)
        << c.addresses;
    EXPECT_EQ(wire.fd >= 0, c.joins) << c.addresses;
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
