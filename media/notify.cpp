#include "media/notify.h"

#include <glib-unix.h>
#include <glib.h>

#include <memory>

namespace {

DBusConnection* system_bus = nullptr;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// ---- The connection's traffic on the default main context ----------------------
// libdbus's watches and timeouts become GLib sources, and whatever arrives is
// dispatched from an idle callback, as dbus-glib's set-up does, without
// loading GObject and GIO into a process that only shows pictures.

guint dispatch_source = 0;

gboolean dispatch_all(gpointer data) {
  dispatch_source = 0;
  auto* connection = static_cast<DBusConnection*>(data);
  while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  return G_SOURCE_REMOVE;
}

// Called by libdbus, possibly in the middle of its own calls: only schedule.
void dispatch_status_changed(DBusConnection* connection, DBusDispatchStatus status, void*) {
  if (status == DBUS_DISPATCH_DATA_REMAINS && dispatch_source == 0) {
    dispatch_source = g_idle_add(dispatch_all, connection);
  }
}

gboolean watch_ready(gint, GIOCondition condition, gpointer data) {
  unsigned flags = 0;
  if (condition & G_IO_IN) flags |= DBUS_WATCH_READABLE;
  if (condition & G_IO_OUT) flags |= DBUS_WATCH_WRITABLE;
  if (condition & G_IO_ERR) flags |= DBUS_WATCH_ERROR;
  if (condition & G_IO_HUP) flags |= DBUS_WATCH_HANGUP;
  dbus_watch_handle(static_cast<DBusWatch*>(data), flags);
  return G_SOURCE_CONTINUE;
}

void watch_stop(DBusWatch* watch, void* = nullptr) {
  if (const guint source = GPOINTER_TO_UINT(dbus_watch_get_data(watch))) g_source_remove(source);
  dbus_watch_set_data(watch, nullptr, nullptr);
}

dbus_bool_t watch_start(DBusWatch* watch, void* = nullptr) {
  if (!dbus_watch_get_enabled(watch)) return TRUE;
  const unsigned flags = dbus_watch_get_flags(watch);
  int condition = G_IO_ERR | G_IO_HUP;
  if (flags & DBUS_WATCH_READABLE) condition |= G_IO_IN;
  if (flags & DBUS_WATCH_WRITABLE) condition |= G_IO_OUT;
  const guint source = g_unix_fd_add(dbus_watch_get_unix_fd(watch),
                                     static_cast<GIOCondition>(condition), watch_ready, watch);
  dbus_watch_set_data(watch, GUINT_TO_POINTER(source), nullptr);
  return TRUE;
}

void watch_toggled(DBusWatch* watch, void*) {
  watch_stop(watch);
  watch_start(watch);
}

gboolean timeout_due(gpointer data) {
  dbus_timeout_handle(static_cast<DBusTimeout*>(data));
  return G_SOURCE_CONTINUE;
}

void timeout_stop(DBusTimeout* timeout, void* = nullptr) {
  if (const guint source = GPOINTER_TO_UINT(dbus_timeout_get_data(timeout))) g_source_remove(source);
  dbus_timeout_set_data(timeout, nullptr, nullptr);
}

dbus_bool_t timeout_start(DBusTimeout* timeout, void* = nullptr) {
  if (!dbus_timeout_get_enabled(timeout)) return TRUE;
  const guint source = g_timeout_add(static_cast<guint>(dbus_timeout_get_interval(timeout)),
                                     timeout_due, timeout);
  dbus_timeout_set_data(timeout, GUINT_TO_POINTER(source), nullptr);
  return TRUE;
}

void timeout_toggled(DBusTimeout* timeout, void*) {
  timeout_stop(timeout);
  timeout_start(timeout);
}

void attach_to_main_loop(DBusConnection* connection) {
  dbus_connection_set_watch_functions(connection, watch_start, watch_stop, watch_toggled, nullptr,
                                      nullptr);
  dbus_connection_set_timeout_functions(connection, timeout_start, timeout_stop, timeout_toggled,
                                        nullptr, nullptr);
  dbus_connection_set_dispatch_status_function(connection, dispatch_status_changed, nullptr,
                                               nullptr);
  dispatch_status_changed(connection, dbus_connection_get_dispatch_status(connection), nullptr);
}

}  // namespace

void system_bus_connect() {
  if (system_bus) return;
  DBusError error;
  dbus_error_init(&error);
  system_bus = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
  dbus_error_free(&error);
  if (!system_bus) return;
  // libdbus ends the process when the system bus goes away; a restart of the
  // bus daemon during boot must not take the splash screen with it.
  dbus_connection_set_exit_on_disconnect(system_bus, FALSE);
  attach_to_main_loop(system_bus);
}

DBusConnection* system_bus_connection() { return system_bus; }

void request_display_on(DBusConnection* connection) {
  if (!connection) return;
  Message call(dbus_message_new_method_call("com.tarvo.vantor", "/com/tarvo/vantor/request",
                                            "com.tarvo.vantor.request",
                                            "req_display_state_on"));
  if (!call) return;
  // The answer carries nothing we use; an error reply or time-out is ignored.
  Message reply(dbus_connection_send_with_reply_and_block(connection, call.get(), -1, nullptr));
}
