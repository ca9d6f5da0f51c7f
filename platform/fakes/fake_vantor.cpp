// Stand-in for the mode-control daemon: owns "com.tarvo.vantor" on the bus it
// is given, answers the display-on request with an empty reply and records
// each request. "ready" is recorded once the name is owned.
//
//   fake-vantor --bus ADDRESS --record FILE

#include "platform/fakes/fake_common.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr const char* kName = "com.tarvo.vantor";
constexpr const char* kPath = "/com/tarvo/vantor/request";
constexpr const char* kInterface = "com.tarvo.vantor.request";

// Reached for calls to kPath, where main registers it. The member is recorded before it is
// checked, so refused requests show up in the record too.
DBusHandlerResult handle_request(DBusConnection* connection, DBusMessage* message, void*) {
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const char* member = dbus_message_get_member(message);
  record_line(member ? member : "");
  DBusMessage* reply;
  // Interface and member must both match; a call that names no interface gets the error reply even
  // if its member is right.
  if (dbus_message_has_interface(message, kInterface) &&
      dbus_message_has_member(message, "req_display_state_on")) {
    reply = dbus_message_new_method_return(message);
  } else {
    reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "unknown request");
  }
  if (reply) {
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  if (!parse_options(argc, argv, &options) || !options.contains("bus") ||
      !options.contains("record")) {
    std::fprintf(stderr, "usage: %s --bus ADDRESS --record FILE\n", argv[0]);
    return 2;
  }
  if (!record_open(options["record"])) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], options["record"].c_str());
    return 1;
  }

  DBusError error;
  dbus_error_init(&error);
  // A private connection belongs to this process's own code, so it may be closed on the way out; a
  // shared one must not be.
  DBusConnection* connection = dbus_connection_open_private(options["bus"].c_str(), &error);
  // Registering has to come before the name request, as the bus accepts no other call from an
  // unregistered client.
  if (!connection || !dbus_bus_register(connection, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.message ? error.message : "no bus");
    dbus_error_free(&error);
    if (connection) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    }
    return 1;
  }
  // Losing the bus leaves the process running until SIGTERM or SIGINT ends the loop.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);

  // Without queueing, a name that already has an owner fails at once instead of leaving this
  // process waiting behind it. A failed call returns -1, which the same comparison catches.
  const int owned = dbus_bus_request_name(connection, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
  const DBusObjectPathVTable vtable = {nullptr, handle_request, nullptr, nullptr, nullptr, nullptr};
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ||
      !dbus_connection_register_object_path(connection, kPath, &vtable, nullptr)) {
    std::fprintf(stderr, "%s: cannot own %s\n", argv[0], kName);
    dbus_error_free(&error);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 1;
  }

  GMainLoop* loop = main_loop_quit_on_term();
  // Requests that arrive between owning the name and this point stay queued on the connection and
  // are dispatched once the loop runs.
  dbus_connection_setup_with_g_main(connection, nullptr);
  record_line("ready");
  g_main_loop_run(loop);

  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  g_main_loop_unref(loop);
  return 0;
}
