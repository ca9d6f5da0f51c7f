// Main-volume mute and restore against a fake audio server speaking D-Bus on
// its own socket under a private root.

// GoogleTest before Xlib (through harness.h), whose None and Bool macros clash.
#include <gtest/gtest.h>

#include "media/volume.h"

#include "tests/harness/harness.h"


#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

const std::string kGet = "Get com.Tarvo.MainVolume1 CurrentStep";
std::string set(int step) { return "Set com.Tarvo.MainVolume1 CurrentStep " + std::to_string(step); }

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = harness::make_sysroot();
    ASSERT_TRUE(root);
    setenv("LUMIVANE_SYSROOT", root->dir.c_str(), 1);
    volume_state_reset();
  }
  void TearDown() override {
    server.stop();
    unsetenv("LUMIVANE_SYSROOT");
  }

  // The fake audio server on the socket the control connects to.
  void start_server(const std::string& mode, int step = 7, bool record_connections = false) {
    std::vector<std::string> args{"--socket", root->path("/var/run/pulse/dbus-socket"), "--step",
                                  std::to_string(step), "--mode", mode};
    if (record_connections) args.insert(args.end(), {"--record-connections", "yes"});
    ASSERT_TRUE(harness::start_peer(server, FAKE_MAINVOLUME, args, root->path("/volume.record")));
  }
  Calls calls() const { return server.calls(); }

  std::unique_ptr<harness::Sysroot> root;
  harness::Peer server;
};

TEST_F(VolumeTest, RestoreWithoutTapSendsNothing) {
  start_server("ok");
  EXPECT_TRUE(volume_control(false));
  EXPECT_TRUE(volume_control(false));
  EXPECT_EQ(calls(), Calls{});
}

TEST_F(VolumeTest, TapReadsThenMutesAndEveryRestorePutsTheStepBack) {
  start_server("ok", 7);
  EXPECT_TRUE(volume_control(true));
  EXPECT_EQ(calls(), (Calls{kGet, set(0)}));
  EXPECT_TRUE(volume_control(false));  // end of the video
  EXPECT_TRUE(volume_control(false));  // pipeline torn down
  EXPECT_EQ(calls(), (Calls{kGet, set(0), set(7), set(7)}));
  EXPECT_EQ(server.stop(), 0);
}

// One peer connection to the audio server, kept open between the calls.
TEST_F(VolumeTest, OneConnectionServesEveryCall) {
  start_server("ok", 7, true);
  EXPECT_TRUE(volume_control(true));
  EXPECT_TRUE(volume_control(false));
  EXPECT_TRUE(volume_control(true));
  EXPECT_TRUE(volume_control(false));
  EXPECT_EQ(calls(), (Calls{"connection", kGet, set(0), set(7), kGet, set(0), set(7)}));
}

TEST_F(VolumeTest, AServerThatRestartedIsConnectedAgain) {
  start_server("ok", 7, true);
  EXPECT_TRUE(volume_control(true));
  ASSERT_EQ(server.stop(), 0);
  std::filesystem::remove(root->path("/volume.record"));
  start_server("ok", 4, true);
  EXPECT_TRUE(volume_control(false));
  EXPECT_EQ(calls(), (Calls{"connection", set(7)}));
}

// A restore with nothing to restore opens the connection and sends nothing;
// the server restarts after that; the next tap still mutes.
TEST_F(VolumeTest, TapAfterARestartMutesThoughTheConnectionCarriedNothing) {
  start_server("ok", 7);
  EXPECT_TRUE(volume_control(false));
  ASSERT_EQ(server.stop(), 0);
  std::filesystem::remove(root->path("/volume.record"));
  start_server("ok", 4);
  EXPECT_TRUE(volume_control(true));
  EXPECT_EQ(calls(), (Calls{kGet, set(0)}));
}

// The descriptors this process has open.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Connections to the audio server that libdbus still holds: each one the
// control has used is marked, and the mark's free function runs when libdbus
// frees the connection.
int live_connections = 0;

void connection_freed(void*) { --live_connections; }

void mark_connection(DBusConnection* connection) {
  static dbus_int32_t slot = -1;
  if (slot < 0) {
    ASSERT_TRUE(dbus_connection_allocate_data_slot(&slot));
  }
  if (!connection || dbus_connection_get_data(connection, slot)) return;
  ASSERT_TRUE(dbus_connection_set_data(connection, slot, &live_connections, connection_freed));
  ++live_connections;
}

// Each restart of the server replaces the connection to it: one connection at
// a time, none left behind, so the descriptors stay as many as with the first.
TEST_F(VolumeTest, RestartsOfTheServerLeaveNoConnectionBehind) {
  start_server("ok", 7, true);
  EXPECT_TRUE(volume_control(true));
  mark_connection(volume_connection());
  const size_t descriptors = open_descriptors();
  for (int restart = 1; restart <= 10; ++restart) {
    ASSERT_EQ(server.stop(), 0);
    std::filesystem::remove(root->path("/volume.record"));
    start_server("ok", restart, true);
    EXPECT_TRUE(volume_control(false));
    mark_connection(volume_connection());
    EXPECT_TRUE(volume_control(true));
    // The restore put step 7 back on the new server, and the mute read it.
    EXPECT_EQ(calls(), (Calls{"connection", set(7), kGet, set(0)})) << "restart " << restart;
    EXPECT_EQ(live_connections, 1) << "restart " << restart;
    EXPECT_EQ(open_descriptors(), descriptors) << "restart " << restart;
  }
}

TEST_F(VolumeTest, RepeatedTapKeepsTheStepReadFirst) {
  start_server("ok", 9);
  EXPECT_TRUE(volume_control(true));
  EXPECT_TRUE(volume_control(true));
  EXPECT_TRUE(volume_control(true));
  EXPECT_EQ(calls(), (Calls{kGet, set(0)}));
  EXPECT_TRUE(volume_control(false));
  EXPECT_EQ(calls(), (Calls{kGet, set(0), set(9)}));

  // Once restored, a tap mutes again and reads the step anew.
  EXPECT_TRUE(volume_control(true));
  EXPECT_TRUE(volume_control(false));
  EXPECT_EQ(calls(), (Calls{kGet, set(0), set(9), kGet, set(0), set(9)}));
}

struct FailedMuteCase {
  const char* mode;
  Calls calls_of_tap;
};

void PrintTo(const FailedMuteCase& c, std::ostream* os) { *os << c.mode; }

class VolumeFailedMuteTest : public VolumeTest,
                             public ::testing::WithParamInterface<FailedMuteCase> {};

// A mute that fails leaves nothing to restore: the restore sends nothing.
TEST_P(VolumeFailedMuteTest, RestoreAfterwardsSendsNothing) {
  start_server(GetParam().mode, 6);
  EXPECT_FALSE(volume_control(true));
  EXPECT_EQ(calls(), GetParam().calls_of_tap);
  EXPECT_TRUE(volume_control(false));
  EXPECT_EQ(calls(), GetParam().calls_of_tap);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VolumeFailedMuteTest,
    ::testing::Values(FailedMuteCase{"wrong-type", {kGet}},    // variant of int32
                      FailedMuteCase{"wrong-string", {kGet}},  // variant of string
                      FailedMuteCase{"error", {kGet}},
                      FailedMuteCase{"set-error", {kGet, set(0)}}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

TEST_F(VolumeTest, FailedMuteCanBeTriedAgainByTheNextTap) {
  start_server("set-error", 6);
  EXPECT_FALSE(volume_control(true));
  EXPECT_FALSE(volume_control(true));
  EXPECT_EQ(calls(), (Calls{kGet, set(0), kGet, set(0)}));
}

TEST_F(VolumeTest, ServerThatNeverAnswersEndsInFalseWhenItGoes) {
  start_server("silent");
  auto tap = std::async(std::launch::async, [] { return volume_control(true); });
  ASSERT_TRUE(harness::wait_until([&] { return calls() == Calls{kGet}; }));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(tap.get());
  EXPECT_EQ(calls(), Calls{kGet});
}

TEST_F(VolumeTest, AbsentServerFails) {
  EXPECT_FALSE(volume_control(true));
  EXPECT_FALSE(volume_control(false));
}

TEST_F(VolumeTest, SetStepWithoutConnectionFails) {
  EXPECT_FALSE(volume_set_step(nullptr, 3));
}

TEST_F(VolumeTest, SocketPathWithAddressSpecialCharacters) {
  // ',' ';' '=' and ' ' have meanings in a D-Bus address and must be escaped.
  const std::string special = root->dir + "/odd dir,a=b;c";
  setenv("LUMIVANE_SYSROOT", special.c_str(), 1);
  ASSERT_TRUE(harness::start_peer(server, FAKE_MAINVOLUME,
                         {"--socket", special + "/var/run/pulse/dbus-socket", "--step", "4"},
                         root->path("/volume.record")));
  EXPECT_TRUE(volume_control(true));
  EXPECT_TRUE(volume_control(false));
  EXPECT_EQ(calls(), (Calls{kGet, set(0), set(4)}));
}

}  // namespace
