// The process itself: start-up in a fixed order up to the style's first
// picture, then the one main loop (the loop module, splash/loop.cpp), the
// signals by which init drives the splash, and the end. Nothing here uses
// GLib: it is read once the first picture shows, with the loop module (or
// before, by the GL module, with the driver).

#include <X11/Xlib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "core/display.h"
#include "core/state.h"
#include "splash/background.h"
#include "splash/handover.h"
#include "splash/modules.h"
#include "splash/signals.h"
#include "themes/theme.h"

namespace {

constexpr int startup_failed = 255;

// ---- Actions --------------------------------------------------------------------
// The signals' actions, run by the main loop (splash/signals.h). The video
// and GL code is opened at its first use (splash/modules.h); what was never
// opened has nothing to stop.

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
  // The first frame at once, the next ones from the loop's timer.
  gl->gl_tick(nullptr);
}

const SignalAction signal_table[] = {
    {SIGTERM, stop_and_exit},       {SIGINT, stop_and_exit},
    {SIGUSR2, video_gate_start},    {SIGUSR1, spinner_switch},
    {SIGSTKFLT, logo_animation_start},
};

// ---- Start-up --------------------------------------------------------------------

// The style's first visible step: the logo, the GL style's first frame, or
// the black window of the slideshows.
void style_show_first() {
  DisplayContext* display = display_context();
  switch (splash_style) {
    case STYLE_LOGO_VIDEO:
      // No fill first: outside the logo the screen keeps what it showed.
      display_put_centered(display, image_list_at(0));
      // The server draws the logo before GStreamer's start-up takes the CPU
      // (on a single core the two would share it, and the logo wait).
      XSync(display->display, False);
      break;
    case STYLE_GL_ANIMATION:
      // GL first: its frame is what the screen shows.
      gl_start_up();
      break;
    case STYLE_FRAME_SEQUENCE:
    case STYLE_SLIDESHOW:
      display_fill(display, BlackPixelOfScreen(display->screen));
      break;
    case STYLE_NONE:
      break;
  }
}

// The rest of the style's start, which shows nothing by itself: GStreamer
// and the video pipeline. The slideshows' timer comes with the loop.
void style_start_rest(int* argc, char*** argv) {
  if (splash_style == STYLE_LOGO_VIDEO || splash_style == STYLE_GL_ANIMATION) {
    video_start_up(argc, argv);
  }
}

// Without the loop module nothing can run the signals' actions that need
// the main loop (the video's gate, the animations): the picture stays, and
// only the end is served, as ever: SIGTERM and SIGINT stop the video and end
// the process with 0. The other signals are taken and dropped.
[[noreturn]] void serve_the_end_only() {
  for (;;) {
    const int number = signals_wait();
    if (number == SIGTERM || number == SIGINT) stop_and_exit();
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
  signals_catch(signal_table, std::size(signal_table));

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

  // The bus is joined, and the display-on answer awaited, before anything of
  // the style shows.
  if (const NotifyModule* notify = notify_module()) {
    notify->system_bus_connect();
    notify->request_display_on();
  }
  openlog("lumivane", LOG_PID, LOG_DAEMON);
  // A missing notify module is told under the process's own identity.
  module_failures_log();
  style_show_first();

  // GLib, with the main loop, once the first picture shows. Signals caught
  // so far wait in the pipe; X events queued so far are handled at the
  // loop's first wake-up.
  const LoopModule* loop = loop_module();
  if (loop) loop->loop_prepare();
  style_start_rest(&argc, &argv);
  theme_load_rest();
  if (!loop) serve_the_end_only();
  loop->loop_run();

  if (splash_style == STYLE_GL_ANIMATION) {
    if (const GlModule* gl = gl_module_if_loaded()) gl->gl_shutdown();
  }
  closelog();
  display_close();
  image_list_destroy();
  return 0;
}
