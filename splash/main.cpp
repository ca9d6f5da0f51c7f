// The process itself: start-up in a fixed order, the one GLib main loop with
// the X event source, the signals by which init drives the splash, and the end.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/display.h"
#include "core/state.h"
#include "splash/background.h"
#include "splash/handover.h"
#include "splash/modules.h"
#include "themes/slideshow.h"
#include "themes/theme.h"

namespace {

constexpr guint gl_period_ms = 50;
constexpr guint slideshow_period_ms = 140;
constexpr int startup_failed = 255;

// ---- Actions --------------------------------------------------------------------
// The video and GL code is opened at its first use (splash/modules.h); what
// was never opened has nothing to stop.

void video_stop_if_loaded() {
  if (const MediaModule* media = media_module_if_loaded()) media->video_stop();
}

[[noreturn]] void stop_and_exit() {
  // Before the video stops: its frame takes the key's place first.
  handover_if_requested();
  video_stop_if_loaded();
  closelog();
  std::exit(0);
}

void video_gate_start() {
  if (const MediaModule* media = media_module()) media->video_gate_start();
}

// The spinner takes the window from whatever showed before, the video included.
void spinner_switch() {
  video_stop_if_loaded();
  if (const GlModule* gl = gl_module()) gl->spinner_switch();
}

void logo_animation_start() {
  if (const GlModule* gl = gl_module()) gl->logo_animation_start();
}

void video_start_up(int* argc, char*** argv) {
  const MediaModule* media = media_module();
  if (!media) return;
  media->gstreamer_init(argc, argv);
  media->video_pipeline_create();
}

void gl_start_up() {
  const GlModule* gl = gl_module();
  if (!gl) {
    // No animation can run, so none holds the video back.
    logo_finished = true;
    return;
  }
  gl->gl_init();
  // The first frame at once, the next ones from the timer.
  gl->gl_tick(nullptr);
  g_timeout_add(gl_period_ms, gl->gl_tick, nullptr);
}

// ---- Signals ------------------------------------------------------------------
// The handler only writes the signal number into a pipe; the main loop reads it
// and runs the action. A signal caught during start-up waits in the pipe until
// the loop runs. When no pipe can be made (no descriptor left), the handler
// marks the signal in a table instead and wakes the main context, whose source
// for the table runs the actions: init's signals are handled either way.

int signal_pipe[2] = {-1, -1};

struct SignalAction {
  int number;
  void (*action)();
};

const SignalAction signal_table[] = {
    {SIGTERM, stop_and_exit},       {SIGINT, stop_and_exit},
    {SIGUSR2, video_gate_start},    {SIGUSR1, spinner_switch},
    {SIGSTKFLT, logo_animation_start},
};

// Without the pipe: for each signal number, 0 when nothing waits, else the
// order in which it was caught (handlers do not nest: each blocks the
// table's signals), so that the actions run in the order of the signals.
volatile sig_atomic_t signal_waiting[NSIG] = {};
volatile sig_atomic_t signal_count = 0;
GMainContext* signal_context = nullptr;

void signal_caught(int number) {
  const int saved_errno = errno;
  if (signal_pipe[1] >= 0) {
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe drops the byte: that delivery merges with the ones still waiting.
    [[maybe_unused]] ssize_t written = write(signal_pipe[1], &byte, 1);
  } else {
    signal_count = signal_count + 1;
    signal_waiting[number] = signal_count;
    // Writes to the context's wake-up descriptor, as GLib's own handler does.
    g_main_context_wakeup(signal_context);
  }
  errno = saved_errno;
}

void signal_run(int number) {
  for (const SignalAction& entry : signal_table) {
    if (entry.number == number) entry.action();
  }
}

gboolean signal_pipe_ready(gint fd, GIOCondition, gpointer) {
  unsigned char numbers[64];
  const ssize_t count = read(fd, numbers, sizeof numbers);
  for (ssize_t i = 0; i < count; ++i) signal_run(numbers[i]);
  return G_SOURCE_CONTINUE;
}

// The signal of the table caught first among those waiting, or 0.
int signal_first_waiting() {
  int first = 0;
  for (const SignalAction& entry : signal_table) {
    const sig_atomic_t order = signal_waiting[entry.number];
    if (order != 0 && (first == 0 || order < signal_waiting[first])) first = entry.number;
  }
  return first;
}

gboolean signal_table_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return signal_first_waiting() != 0;
}

gboolean signal_table_check(GSource*) { return signal_first_waiting() != 0; }

gboolean signal_table_dispatch(GSource*, GSourceFunc, gpointer) {
  // A delivery caught while its action runs waits for the next dispatch.
  while (const int number = signal_first_waiting()) {
    signal_waiting[number] = 0;
    signal_run(number);
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs signal_table_funcs = {signal_table_prepare, signal_table_check,
                                   signal_table_dispatch, nullptr, nullptr, nullptr};

void signals_catch() {
  signal_context = g_main_context_default();
  if (g_unix_open_pipe(signal_pipe, FD_CLOEXEC, nullptr)) {
    g_unix_set_fd_nonblocking(signal_pipe[0], TRUE, nullptr);
    g_unix_set_fd_nonblocking(signal_pipe[1], TRUE, nullptr);
    g_unix_fd_add(signal_pipe[0], G_IO_IN, signal_pipe_ready, nullptr);
  } else {
    signal_pipe[0] = signal_pipe[1] = -1;
    g_source_attach(g_source_new(&signal_table_funcs, sizeof(GSource)), signal_context);
  }

  struct sigaction sa {};
  sa.sa_handler = signal_caught;
  sigemptyset(&sa.sa_mask);
  for (const SignalAction& entry : signal_table) sigaddset(&sa.sa_mask, entry.number);
  sa.sa_flags = SA_RESTART;
  for (const SignalAction& entry : signal_table) sigaction(entry.number, &sa, nullptr);
}

// ---- X events -------------------------------------------------------------------

void x_event_filter(const XEvent& event) {
  switch (event.type) {
    case ButtonPress:
      // Only the media module grants the resources, so it is loaded then.
      if ((splash_style == STYLE_LOGO_VIDEO || splash_style == STYLE_GL_ANIMATION) &&
          audio_granted) {
        if (const MediaModule* media = media_module_if_loaded()) media->volume_mute_on_tap();
      }
      break;
    case FocusOut:
      // Running animation timers see this at their next tick and end.
      window_focused = false;
      break;
    case FocusIn:
      window_focused = true;
      if (splash_style == STYLE_GL_ANIMATION) {
        if (const GlModule* gl = gl_module_if_loaded()) g_timeout_add(gl_period_ms, gl->gl_tick, nullptr);
      } else if (splash_style == STYLE_FRAME_SEQUENCE || splash_style == STYLE_SLIDESHOW) {
        g_timeout_add(slideshow_period_ms, slideshow_tick, nullptr);
      }
      break;
    default:
      break;
  }
}

gboolean x_source_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return FALSE;
}

// Runs after every poll, whatever woke the loop: handles every event Xlib
// holds or can read without blocking, so none waits for the next wake-up.
// Reports itself ready only when it handled something: a source that is
// always ready would starve every lower-priority (idle) source and spin.
gboolean x_source_check(GSource*) {
  Display* display = display_context()->display;
  gboolean handled = FALSE;
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    x_event_filter(event);
    handled = TRUE;
  }
  return handled;
}

gboolean x_source_dispatch(GSource*, GSourceFunc, gpointer) { return TRUE; }

GSourceFuncs x_source_funcs = {x_source_prepare, x_source_check, x_source_dispatch,
                               nullptr, nullptr, nullptr};

GPollFD x_connection_poll;

void x_event_source_attach() {
  GSource* source = g_source_new(&x_source_funcs, sizeof(GSource));
  x_connection_poll = {XConnectionNumber(display_context()->display), G_IO_IN, 0};
  g_source_add_poll(source, &x_connection_poll);
  g_source_attach(source, nullptr);
}

// ---- The system bus -------------------------------------------------------------
// Whatever the bus sends is taken as it comes; once the bus has gone, the
// connection is closed and nothing watches it any more.

gboolean system_bus_readable(gint, GIOCondition, gpointer table) {
  return static_cast<const NotifyModule*>(table)->system_bus_read() ? G_SOURCE_CONTINUE
                                                                    : G_SOURCE_REMOVE;
}

void system_bus_watch(const NotifyModule& notify) {
  if (notify.system_bus_fd() < 0) return;
  g_unix_fd_add(notify.system_bus_fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                system_bus_readable, const_cast<NotifyModule*>(&notify));
}

// ---- Start-up --------------------------------------------------------------------

void style_start(int* argc, char*** argv) {
  DisplayContext* display = display_context();
  switch (splash_style) {
    case STYLE_LOGO_VIDEO:
      // No fill first: outside the logo the screen keeps what it showed.
      display_put_centered(display, image_list_at(0));
      // The server draws the logo before GStreamer's start-up takes the CPU
      // (on a single core the two would share it, and the logo wait).
      XSync(display->display, False);
      video_start_up(argc, argv);
      break;
    case STYLE_GL_ANIMATION:
      // GL first: its frame is what the screen shows.
      gl_start_up();
      video_start_up(argc, argv);
      break;
    case STYLE_FRAME_SEQUENCE:
    case STYLE_SLIDESHOW:
      display_fill(display, BlackPixelOfScreen(display->screen));
      g_timeout_add(slideshow_period_ms, slideshow_tick, nullptr);
      break;
    case STYLE_NONE:
      break;
  }
}

// A start-up that cannot show anything ends at once: whatever the work beside
// it (the notify module's loading, a system bus that does not answer) is
// doing is dropped with the process, never awaited, and the bus is never
// joined.
[[noreturn]] void startup_fail() { _exit(startup_failed); }

BackgroundThread first_picture;

void first_picture_decode() { splash_style = theme_load_first(); }

}  // namespace

int main(int argc, char** argv) {
  syslog(LOG_DEBUG, "Started");
  signals_catch();

  // Work that nobody sees runs beside the window's making: the notify module
  // loads and connects to the system bus, and, once the display is
  // connected (its screen's size and layout known), the first picture that
  // decodes is decoded for it. The other pictures are decoded once the style
  // has started. Without threads, the same work runs here in turn.
  notify_module_load_ahead();
  std::string reason;
  if (!display_connect(reason)) startup_fail();
  const bool decoding_beside = background_start(first_picture, first_picture_decode);
  const bool window_made = display_window_create(reason);
  if (decoding_beside) {
    background_join(first_picture);
  } else if (window_made) {
    first_picture_decode();
  }
  if (!window_made || splash_style == STYLE_NONE) startup_fail();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  x_event_source_attach();
  // The bus is joined, and the display-on answer awaited, before anything of
  // the style shows.
  if (const NotifyModule* notify = notify_module()) {
    notify->system_bus_connect();
    notify->request_display_on();
    system_bus_watch(*notify);
  }
  openlog("lumivane", LOG_PID, LOG_DAEMON);
  // A missing notify module is told under the process's own identity.
  module_failures_log();
  style_start(&argc, &argv);
  theme_load_rest();

  g_main_loop_run(loop);

  if (splash_style == STYLE_GL_ANIMATION) {
    if (const GlModule* gl = gl_module_if_loaded()) gl->gl_shutdown();
  }
  closelog();
  display_close();
  image_list_destroy();
  return 0;
}
