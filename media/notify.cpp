#include "media/notify.h"

#include "core/sysroot.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

constexpr const char* kVideoEndFifo = "/var/run/upstart.fifo";
constexpr const char* kVideoEndLine = "VIDEO_END\n";

DBusConnection* system_bus = nullptr;
bool video_end_notified = false;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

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
  dbus_connection_setup_with_g_main(system_bus, nullptr);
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

void notify_video_end() {
  if (video_end_notified) return;
  video_end_notified = true;

  // "w" creates or truncates a regular file; on init's FIFO the open waits
  // until init has it open for reading.
  const std::string path = sysroot_path(kVideoEndFifo);
  if (FILE* fifo = std::fopen(path.c_str(), "w")) {
    // A reader that closes the FIFO before the line is written would raise
    // SIGPIPE and end the whole process: make that a failed write instead.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    const bool ignoring = sigaction(SIGPIPE, &ignore, &previous) == 0;
    std::fputs(kVideoEndLine, fifo);
    std::fflush(fifo);
    std::fclose(fifo);
    if (ignoring) sigaction(SIGPIPE, &previous, nullptr);
  }
  sync();
}

void notify_state_reset() {
  video_end_notified = false;
}
