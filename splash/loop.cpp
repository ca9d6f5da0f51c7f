// The loop module: the one GLib main loop of the process, the X event source
// with the handling of each event, the watches that run the signals' actions
// and take what the system bus sends, and the animation timers.

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <glib.h>

#include "core/display.h"
#include "core/state.h"
#include "splash/loop_module.h"
#include "splash/modules.h"
#include "splash/signals.h"
#include "themes/slideshow.h"

namespace {

constexpr guint gl_period_ms = 50;
constexpr guint slideshow_period_ms = 140;

GMainLoop* main_loop = nullptr;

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

// ---- Signals --------------------------------------------------------------------
// The pipe is watched like any descriptor. Without it, a source of its own
// looks at the table before every poll, and the handler wakes the context.

gboolean signal_pipe_ready(gint, GIOCondition, gpointer) {
  signals_run_caught();
  return G_SOURCE_CONTINUE;
}

gboolean signal_table_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return signals_waiting();
}

gboolean signal_table_check(GSource*) { return signals_waiting(); }

gboolean signal_table_dispatch(GSource*, GSourceFunc, gpointer) {
  signals_run_caught();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs signal_table_funcs = {signal_table_prepare, signal_table_check,
                                   signal_table_dispatch, nullptr, nullptr, nullptr};

GMainContext* signal_context = nullptr;

// Writes to the context's wake-up descriptor, as GLib's own handler does.
void signal_context_wake() { g_main_context_wakeup(signal_context); }

void signals_watch() {
  if (signals_pipe() >= 0) {
    g_unix_fd_add(signals_pipe(), G_IO_IN, signal_pipe_ready, nullptr);
    return;
  }
  signal_context = g_main_context_default();
  g_source_attach(g_source_new(&signal_table_funcs, sizeof(GSource)), signal_context);
  // Signals marked before this are seen by the source's first look.
  signals_wake_with(signal_context_wake);
}

// ---- The system bus -------------------------------------------------------------
// Whatever the bus sends is taken as it comes; once the bus has gone, the
// connection is closed and nothing watches it any more.

gboolean system_bus_readable(gint, GIOCondition, gpointer table) {
  return static_cast<const NotifyModule*>(table)->system_bus_read() ? G_SOURCE_CONTINUE
                                                                    : G_SOURCE_REMOVE;
}

void system_bus_watch() {
  const NotifyModule* notify = notify_module();
  if (!notify || notify->system_bus_fd() < 0) return;
  g_unix_fd_add(notify->system_bus_fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                system_bus_readable, const_cast<NotifyModule*>(notify));
}

// ---- The style's timer ---------------------------------------------------------

void style_timer_start() {
  switch (splash_style) {
    case STYLE_GL_ANIMATION:
      // The first frame is drawn; the timer draws the next ones.
      if (const GlModule* gl = gl_module_if_loaded()) g_timeout_add(gl_period_ms, gl->gl_tick, nullptr);
      break;
    case STYLE_FRAME_SEQUENCE:
    case STYLE_SLIDESHOW:
      g_timeout_add(slideshow_period_ms, slideshow_tick, nullptr);
      break;
    case STYLE_LOGO_VIDEO:
    case STYLE_NONE:
      break;
  }
}

void loop_prepare() {
  main_loop = g_main_loop_new(nullptr, FALSE);
  signals_watch();
  x_event_source_attach();
  system_bus_watch();
  style_timer_start();
}

void loop_run() { g_main_loop_run(main_loop); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const LoopModule lumivane_loop_module = {
    module_stamp<LoopModule>(),
    loop_prepare,
    loop_run,
};
