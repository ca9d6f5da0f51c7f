#include "media/volume.h"

#include "core/sysroot.h"

#include <memory>
#include <string>

namespace {

constexpr const char* kSocketPath = "/var/run/pulse/dbus-socket";
constexpr const char* kDestination = "com.Tarvo.MainVolume1";
constexpr const char* kObjectPath = "/com/dravel/mainvolume1";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kVolumeInterface = "com.Tarvo.MainVolume1";
constexpr const char* kProperty = "CurrentStep";

// The step in force before the first tap muted the volume.
uint32_t saved_volume_step = 0;
// Set by a successful mute and kept, so every later restore puts the saved
// step back again.
bool volume_muted = false;
// True between a successful mute and the next successful restore. A tap in
// that time would only read back the muted step 0 and lose the saved one.
bool mute_in_force = false;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// The audio server's connection, kept open for the life of the process.
DBusConnection* audio_server = nullptr;

// "unix:path=<root>/var/run/pulse/dbus-socket", the path escaped as D-Bus
// addresses require.
std::string server_address() {
  char* escaped = dbus_address_escape_value(sysroot_path(kSocketPath).c_str());
  if (!escaped) return {};
  std::string address = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return address;
}

// The connection to the audio server's own socket, opened on first use and
// kept open for the life of the process. It is this module's own (private)
// connection: a connection libdbus shares stays in libdbus's table after it
// is given up, until its disconnection has been dispatched, which nothing
// here does, so each restart of the server would leave one behind. A
// connection the server has hung up on (it restarted) is closed and released
// before the next one is made: one connection at a time.
DBusConnection* open_connection() {
  if (audio_server) {
    dbus_connection_read_write(audio_server, 0);  // notices a hang-up without blocking
    if (dbus_connection_get_is_connected(audio_server)) return audio_server;
    dbus_connection_close(audio_server);
    dbus_connection_unref(audio_server);
    audio_server = nullptr;
  }
  const std::string address = server_address();
  if (address.empty()) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  audio_server = dbus_connection_open_private(address.c_str(), &error);
  dbus_error_free(&error);
  // A peer connection: its loss must not end the process.
  if (audio_server) dbus_connection_set_exit_on_disconnect(audio_server, FALSE);
  return audio_server;
}

Message properties_call(const char* member) {
  return Message(dbus_message_new_method_call(kDestination, kObjectPath,
                                              kPropertiesInterface, member));
}

bool append_property_name(DBusMessageIter* args) {
  const char* interface = kVolumeInterface;
  const char* property = kProperty;
  return dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &interface) &&
         dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &property);
}

// Blocks for the reply with the library's default timeout; null for an
// error reply, a time-out or a lost connection.
Message send_and_wait(DBusConnection* connection, DBusMessage* message) {
  DBusError error;
  dbus_error_init(&error);
  Message reply(dbus_connection_send_with_reply_and_block(connection, message, -1, &error));
  dbus_error_free(&error);
  return reply;
}

// The step held by a Get reply: its first argument must be a variant of "u".
bool reply_step(DBusMessage* reply, uint32_t* step) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(reply, &args)) return false;
  if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT) return false;
  DBusMessageIter variant;
  dbus_message_iter_recurse(&args, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_UINT32) return false;
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(&variant, &value);
  *step = value;
  return true;
}

bool read_step(DBusConnection* connection, uint32_t* step) {
  Message call = properties_call("Get");
  if (!call) return false;
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  if (!append_property_name(&args)) return false;
  Message reply = send_and_wait(connection, call.get());
  if (!reply) return false;
  return reply_step(reply.get(), step);
}

}  // namespace

bool volume_set_step(DBusConnection* connection, uint32_t step) {
  if (!connection) return false;
  Message call = properties_call("Set");
  if (!call) return false;
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  if (!append_property_name(&args)) return false;
  DBusMessageIter variant;
  if (!dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_UINT32_AS_STRING,
                                        &variant)) {
    return false;
  }
  const dbus_uint32_t value = step;
  if (!dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value)) {
    dbus_message_iter_abandon_container(&args, &variant);
    return false;
  }
  if (!dbus_message_iter_close_container(&args, &variant)) return false;
  return send_and_wait(connection, call.get()) != nullptr;
}

bool volume_control(bool mute) {
  // Already muted by an earlier tap and not yet restored: nothing to do.
  if (mute && mute_in_force) return true;

  const auto operation = [mute](DBusConnection* connection) {
    if (!mute) {
      if (!volume_muted) return true;
      if (!volume_set_step(connection, saved_volume_step)) return false;
      mute_in_force = false;
      return true;
    }
    uint32_t step = 0;
    if (!read_step(connection, &step)) return false;
    saved_volume_step = step;
    if (!volume_set_step(connection, 0)) return false;
    volume_muted = true;
    mute_in_force = true;
    return true;
  };

  DBusConnection* connection = open_connection();
  if (!connection) return false;
  if (operation(connection)) return true;
  // A connection that has carried nothing yet may not have noticed that the
  // server went away (it restarted since): the call found out. Once more on
  // a new connection, so that the tap is not lost.
  if (dbus_connection_get_is_connected(connection)) return false;
  connection = open_connection();
  return connection && operation(connection);
}

DBusConnection* volume_connection() { return audio_server; }

void volume_state_reset() {
  saved_volume_step = 0;
  volume_muted = false;
  mute_in_force = false;
}
