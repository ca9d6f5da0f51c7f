/*
 * Makes a connection to a private bus into a monitor and reports what it sees as lines of text.
 * bus_watch_start leads through connected and became_monitor, which pass one BusStart along, and
 * every path ends in finish, which frees it. The time-out and bus_watch_stop only cancel: the
 * pending step then completes and reaches finish. Once watching, the filter works in GDBus's
 * thread and sends each line to the main loop as a SeenNote.
 */
#include "tools/lumivane-theme/play_bus.h"

#include <memory>

struct BusStart {
  BusWatch* watch;  // null once stopped
  GCancellable* cancel;
  guint deadline = 0;
  std::string address;
  std::function<void(bool)> ready;
  std::function<void(gint64, const std::string&)> seen;
};

namespace {

// What the filter hands to the main loop; owned by the filter (freed by
// GDBus once no filter call can run any more), so it never outlives it.
struct Seen {
  std::function<void(gint64, const std::string&)> seen;
};

// One line on its way between the threads, with its own copy of the callback; seen_note_show frees
// it.
struct SeenNote {
  std::function<void(gint64, const std::string&)> seen;
  gint64 when;
  std::string text;
};

gboolean seen_note_show(gpointer data) {
  const std::unique_ptr<SeenNote> note(static_cast<SeenNote*>(data));
  note->seen(note->when, note->text);
  return G_SOURCE_REMOVE;
}

// Runs in GDBus's worker thread: the line goes to the main loop.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  std::string text;
  switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      // Calls made by the mode control itself also arrive, through the sender rule, and are left
      // out here.
      if (g_strcmp0(g_dbus_message_get_destination(message), "com.tarvo.vantor") == 0) {
        text = std::string("display-on: request ") + (g_dbus_message_get_member(message) ?: "?") +
               " sent to the mode control";
      }
      break;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
      text = "display-on: the mode control answered";
      break;
    case G_DBUS_MESSAGE_TYPE_ERROR:
      text = std::string("display-on: the mode control answered with an error: ") +
             (g_dbus_message_get_error_name(message) ?: "?");
      break;
    default:
      break;
  }
  if (!text.empty()) {
    // The time is taken here, in the worker thread, so a busy main loop does not shift it.
    g_main_context_invoke(nullptr, seen_note_show,
                          new SeenNote{static_cast<Seen*>(data)->seen, g_get_monotonic_time(), text});
  }
  // Returning null keeps the message from GDBus, which would otherwise answer a method call
  // itself; a monitor must not send anything.
  g_object_unref(message);
  return nullptr;
}

void seen_free(gpointer data) { delete static_cast<Seen*>(data); }

// Ends a start: hands the connection to the watch (or closes it when
// watching failed or was stopped) and says so.
void finish(BusStart* start, GDBusConnection* connection) {
  if (start->deadline) g_source_remove(start->deadline);
  g_object_unref(start->cancel);
  BusWatch* watch = start->watch;
  const std::function<void(bool)> ready = std::move(start->ready);
  if (watch && connection) {
    watch->connection = connection;
    // Added only after BecomeMonitor was answered, since the filter swallows every incoming
    // message, that answer included.
    watch->filter = g_dbus_connection_add_filter(connection, filter, new Seen{std::move(start->seen)},
                                                 seen_free);
  } else if (connection) {
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
  }
  // The start is unhooked and freed before `ready` runs, so that callback may stop the watch
  // without reaching freed memory.
  if (watch) watch->start = nullptr;
  delete start;
  if (watch && ready) ready(connection != nullptr);
}

void became_monitor(GObject* source, GAsyncResult* result, gpointer data) {
  auto* start = static_cast<BusStart*>(data);
  auto* connection = G_DBUS_CONNECTION(source);
  GVariant* reply = g_dbus_connection_call_finish(connection, result, nullptr);
  if (reply) {
    g_variant_unref(reply);
    finish(start, connection);
  } else {
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
    finish(start, nullptr);
  }
}

void connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* start = static_cast<BusStart*>(data);
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
  // The connection may succeed just as the watch is stopped; finish then closes it.
  if (!connection || !start->watch) {
    finish(start, connection);
    return;
  }
  // A message needs to match only one rule: the first catches requests, the second answers.
  const char* rules[] = {"destination='com.tarvo.vantor'", "sender='com.tarvo.vantor'", nullptr};
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                         g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         start->cancel, became_monitor, start);
}

gboolean too_late(gpointer data) {
  auto* start = static_cast<BusStart*>(data);
  // The source removes itself on return, so finish must not remove it again.
  start->deadline = 0;
  g_cancellable_cancel(start->cancel);
  return G_SOURCE_REMOVE;
}

}  // namespace

void bus_watch_start(BusWatch& watch, const std::string& address, int timeout_ms,
                     std::function<void(bool)> ready,
                     std::function<void(gint64, const std::string&)> seen) {
  auto* start = new BusStart{&watch, g_cancellable_new(), 0, address, std::move(ready), std::move(seen)};
  watch.start = start;
  // One deadline covers both connecting and becoming a monitor.
  start->deadline = g_timeout_add(static_cast<guint>(timeout_ms), too_late, start);
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, start->cancel, connected, start);
}

void bus_watch_stop(BusWatch& watch) {
  if (watch.start) {
    // The start ends on its own once cancelled, without a word.
    watch.start->watch = nullptr;
    g_cancellable_cancel(watch.start->cancel);
    watch.start = nullptr;
  }
  if (watch.connection) {
    g_dbus_connection_remove_filter(watch.connection, watch.filter);
    g_dbus_connection_close(watch.connection, nullptr, nullptr, nullptr);
    g_object_unref(watch.connection);
    // Cleared so that a second stop does nothing: boot_stop and ~Boot both call this.
    watch.connection = nullptr;
    watch.filter = 0;
  }
}
