// Stand-in for the audio server's main-volume interface: a peer-to-peer D-Bus
// server on its own socket that answers Properties.Get/Set of "CurrentStep",
// keeps the step and records each call. "ready" is recorded once it listens.
//
//   fake-mainvolume --socket PATH --record FILE [--step N] [--mode MODE]
//                   [--record-connections yes]
//
// Modes: ok; wrong-type (Get answers a variant of int32); wrong-string (Get
// answers a variant of string); error (Get and Set answer an error);
// set-error (Get answers, Set answers an error); silent (nothing answers).

#include "platform/fakes/fake_common.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kPath = "/com/dravel/mainvolume1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kInterface = "com.Tarvo.MainVolume1";
constexpr const char* kProperty = "CurrentStep";

// The step that Get answers and an accepted Set replaces; "--step" overrides this starting value.
dbus_uint32_t current_step = 5;
// main checks this against the known modes before it listens, so the handlers can treat a mode
// they do not test for as a normal answer.
std::string mode = "ok";
// Records "connection" for each client that connects.
bool record_connections = false;
// Holds one reference for each connected client, taken in new_peer. It is dropped on
// "Disconnected" or, for clients still present at exit, at the end of main; erasing the entry on
// disconnect keeps it from being dropped twice.
std::vector<DBusConnection*> peers;

// Takes over the caller's reference to the reply. Sending only queues the message and libdbus
// keeps its own reference until it is written, so ours can go at once. A null reply, from a failed
// allocation, is skipped.
void send_and_release(DBusConnection* connection, DBusMessage* reply) {
  if (!reply) return;
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
}

void reply_error(DBusConnection* connection, DBusMessage* message, const char* text) {
  send_and_release(connection, dbus_message_new_error(message, DBUS_ERROR_FAILED, text));
}

// Records the call before looking at the mode, so a test sees the request even when the answer is
// an error or nothing at all. The two strings point into the message and are not freed here.
void handle_get(DBusConnection* connection, DBusMessage* message) {
  const char* interface = nullptr;
  const char* property = nullptr;
  if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                             &property, DBUS_TYPE_INVALID)) {
    record_line("Get bad-arguments");
    reply_error(connection, message, "bad arguments");
    return;
  }
  record_line(std::string("Get ") + interface + " " + property);
  // The caller still returns HANDLED, so libdbus sends no error of its own and the client waits
  // until its call times out.
  if (mode == "silent") return;
  if (mode == "error" || g_strcmp0(interface, kInterface) != 0 ||
      g_strcmp0(property, kProperty) != 0) {
    reply_error(connection, message, "no such property");
    return;
  }

  DBusMessage* reply = dbus_message_new_method_return(message);
  if (!reply) return;
  DBusMessageIter args, variant;
  dbus_message_iter_init_append(reply, &args);
  if (mode == "wrong-type") {
    // The same number under another type: step 5 goes out as int32 5. The container's signature
    // and the appended type must agree, so both change together in each branch. reply_step in
    // media/volume.cpp refuses this answer because it accepts uint32 alone.
    const dbus_int32_t value = static_cast<dbus_int32_t>(current_step);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_INT32_AS_STRING, &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &value);
  } else if (mode == "wrong-string") {
    const char* value = "loud";
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
  } else {
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_UINT32_AS_STRING, &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &current_step);
  }
  dbus_message_iter_close_container(&args, &variant);
  send_and_release(connection, reply);
}

// The arguments of a Set: two strings and a variant that must hold "u".
bool read_set_args(DBusMessage* message, const char** interface, const char** property,
                   dbus_uint32_t* step) {
  // With the signature confirmed, the iterator steps below need no checks of their own. "ssv" says
  // nothing about what the variant holds, so that type is tested separately after the recursion.
  if (!dbus_message_has_signature(message, "ssv")) return false;
  DBusMessageIter args, variant;
  dbus_message_iter_init(message, &args);
  dbus_message_iter_get_basic(&args, interface);
  dbus_message_iter_next(&args);
  dbus_message_iter_get_basic(&args, property);
  dbus_message_iter_next(&args);
  dbus_message_iter_recurse(&args, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_UINT32) return false;
  dbus_message_iter_get_basic(&variant, step);
  return true;
}

// Mirrors handle_get: the call is recorded with its step first, then the mode decides the answer.
// Malformed arguments are recorded with the signature that arrived, and each refusal leaves
// current_step as it was.
void handle_set(DBusConnection* connection, DBusMessage* message) {
  const char* interface = nullptr;
  const char* property = nullptr;
  dbus_uint32_t step = 0;
  if (!read_set_args(message, &interface, &property, &step)) {
    record_line(std::string("Set bad-arguments ") + dbus_message_get_signature(message));
    reply_error(connection, message, "bad arguments");
    return;
  }
  record_line(std::string("Set ") + interface + " " + property + " " + std::to_string(step));
  if (mode == "silent") return;
  if (mode == "error" || mode == "set-error" || g_strcmp0(interface, kInterface) != 0 ||
      g_strcmp0(property, kProperty) != 0) {
    reply_error(connection, message, "cannot set");
    return;
  }
  // Stored before the reply is queued, so a following Get sees it. Starting at 5, a mute reads 5
  // and sets 0, a Get would now answer 0, and the restore sets 5 again.
  current_step = step;
  send_and_release(connection, dbus_message_new_method_return(message));
}

// The filter on each client connection, run from the main loop. It sees every incoming message
// before object-path dispatch, which is why path, interface and member are compared by hand here.
DBusHandlerResult handle_message(DBusConnection* connection, DBusMessage* message, void*) {
  // A client that has gone is let go, so that boot after boot against one
  // server does not keep every connection ever made.
  if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
    // Releases the reference new_peer took. The entry goes first, so peers never holds a pointer
    // whose reference has been given up.
    std::erase(peers, connection);
    dbus_connection_unref(connection);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const char* path = dbus_message_get_path(message);
  const char* interface = dbus_message_get_interface(message);
  const char* member = dbus_message_get_member(message);
  if (g_strcmp0(path, kPath) == 0 && g_strcmp0(interface, kProperties) == 0) {
    if (g_strcmp0(member, "Get") == 0) {
      handle_get(connection, message);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (g_strcmp0(member, "Set") == 0) {
      handle_set(connection, message);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
  }
  // A method call may leave out its interface, and building a string from a null pointer is
  // undefined, so an absent field is recorded as "-".
  record_line(std::string("unknown ") + (path ? path : "-") + " " + (interface ? interface : "-") +
              " " + (member ? member : "-"));
  send_and_release(connection, dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD,
                                                      "unknown method"));
  return DBUS_HANDLER_RESULT_HANDLED;
}

// libdbus drops a new connection after this callback unless a reference is taken, so the client
// would be cut off without the ref. The filter is added before the connection joins the main loop,
// so its first message already finds handle_message.
void new_peer(DBusServer*, DBusConnection* connection, void*) {
  if (record_connections) record_line("connection");
  dbus_connection_ref(connection);
  peers.push_back(connection);
  dbus_connection_add_filter(connection, handle_message, nullptr, nullptr);
  dbus_connection_setup_with_g_main(connection, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  if (!parse_options(argc, argv, &options) || !options.contains("socket") ||
      !options.contains("record")) {
    std::fprintf(stderr,
                 "usage: %s --socket PATH --record FILE [--step N] "
                 "[--mode ok|wrong-type|wrong-string|error|set-error|silent]\n",
                 argv[0]);
    return 2;
  }
  if (options.contains("step")) current_step = std::strtoul(options["step"].c_str(), nullptr, 10);
  if (options.contains("mode")) mode = options["mode"];
  // The presence of the option turns this on; its value is not looked at.
  record_connections = options.contains("record-connections");
  if (mode != "ok" && mode != "wrong-type" && mode != "wrong-string" && mode != "error" &&
      mode != "set-error" && mode != "silent") {
    std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
    return 2;
  }
  if (!record_open(options["record"])) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], options["record"].c_str());
    return 1;
  }

  // A socket left behind by an earlier run would make the listen fail.
  const std::string& socket_path = options["socket"];
  g_autofree char* parent = g_path_get_dirname(socket_path.c_str());
  g_mkdir_with_parents(parent, 0755);
  g_unlink(socket_path.c_str());

  // Characters such as a space or a comma have to be escaped in a D-Bus address, or the path would
  // not be parsed as one value.
  char* escaped = dbus_address_escape_value(socket_path.c_str());
  const std::string address = std::string("unix:path=") + (escaped ? escaped : "");
  dbus_free(escaped);
  DBusError error;
  dbus_error_init(&error);
  DBusServer* server = dbus_server_listen(address.c_str(), &error);
  if (!server) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.message);
    dbus_error_free(&error);
    return 1;
  }
  dbus_server_set_new_connection_function(server, new_peer, nullptr, nullptr);

  GMainLoop* loop = main_loop_quit_on_term();
  // The socket already listens, so a client that connects before the loop runs waits in the
  // backlog. Attaching the server to the default context, which the loop also uses, lets such
  // clients be accepted; "ready" can therefore be recorded before the loop starts.
  dbus_server_setup_with_g_main(server, nullptr);
  record_line("ready");
  g_main_loop_run(loop);

  // Connections accepted by a server are private and must be closed before their last reference
  // goes. The loop has ended, so no "Disconnected" is dispatched here and handle_message cannot
  // change peers during this walk.
  for (DBusConnection* peer : peers) {
    dbus_connection_close(peer);
    dbus_connection_unref(peer);
  }
  // libdbus requires a server to be disconnected before its last reference is released.
  dbus_server_disconnect(server);
  dbus_server_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
