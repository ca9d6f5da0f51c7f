#include "splash/handover.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/display.h"
#include "core/state.h"
#include "splash/background.h"
#include "splash/modules.h"
#include "themes/jpeg.h"

// XESetError, a connection's own error hook, and the wire error it is
// given. Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

// How long the exit waits for the X server to take the picture.
constexpr std::chrono::seconds server_wait{2};

// What the hand-over thread is given and what it reports, under `lock`.
struct Handover {
  std::string display_name;
  int screen_number = 0;
  int width = 0;
  int height = 0;
  int depth = 0;
  Window window = 0;
  // A picture to put into the window before the screen is copied (packed
  // RGB rows), and where; none when picture_width is 0.
  std::unique_ptr<unsigned char[]> picture;
  int picture_x = 0, picture_y = 0, picture_width = 0, picture_height = 0;

  std::mutex lock;
  std::condition_variable finished_cond;
  bool finished = false;
  std::string failure;
};

// Made at the end, and never destroyed: a thread still waiting for the
// server when the process exits may still use it.
Handover* handover = nullptr;
BackgroundThread handover_thread;

void finish(const std::string& failure) {
  const std::lock_guard<std::mutex> held(handover->lock);
  if (!handover->finished) handover->failure = failure;
  handover->finished = true;
  handover->finished_cond.notify_one();
}

// The first X error on the hand-over connection, kept by the connection's
// own error hook: the process's error handler, which ends the process, is
// left as it is for every other connection.
unsigned char x_error_code = 0;
unsigned char x_error_request = 0;

int note_x_error(Display*, xError* error, XExtCodes*, int*) {
  if (x_error_code == 0) {
    x_error_code = error->errorCode;
    x_error_request = error->majorCode;
  }
  return 1;  // reported here, not to the process's handler
}

std::string x_error_text(Display* display) {
  char text[128] = {};
  XGetErrorText(display, x_error_code, text, sizeof text);
  return "the X server refused it (" + std::string(text) + ", request " +
         std::to_string(x_error_request) + ")";
}

// The connection broke: the process ends as it would have, without this
// thread, which must not let Xlib end the process instead.
void connection_lost(Display*, void*) {
  finish("the connection to the X server broke");
  for (;;) pause();  // every signal is blocked here: sleeps until the process ends
}

// The root picture that desktop programs free before setting their own: the
// pixmap named alike in both properties, or None.
Pixmap earlier_root_picture(Display* display, Window root, const Atom (&atoms)[2]) {
  Pixmap named[2] = {None, None};
  for (int i = 0; i < 2; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, atoms[i], 0, 1, False, XA_PIXMAP, &type, &format, &count,
                           &after, &data) == Success &&
        type == XA_PIXMAP && format == 32 && count == 1 && data) {
      named[i] = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data) XFree(data);
  }
  return named[0] == named[1] ? named[0] : None;
}

// Makes the pixmap on a connection of its own, which alone is kept when it
// closes (RetainPermanent keeps every resource of the connection that sets
// it: the splash's own, with its window, keeps the default and goes at
// exit). Returns why it failed, or nothing.
std::string hand_over(Handover& job) {
  Display* display = XOpenDisplay(job.display_name.c_str());
  if (!display) return "cannot connect to the X server";
  XSetIOErrorExitHandler(display, connection_lost, nullptr);
  if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, note_x_error);

  const Window root = RootWindow(display, job.screen_number);
  char* names[] = {const_cast<char*>("_XROOTPMAP_ID"), const_cast<char*>("ESETROOT_PMAP_ID")};
  Atom atoms[2] = {None, None};
  XInternAtoms(display, names, 2, False, atoms);
  const Pixmap earlier = earlier_root_picture(display, root, atoms);

  // The frame that the window does not hold as the server sees it goes into
  // the window first: the screen then shows it where the video's key was.
  if (job.picture_width > 0) {
    XImage* image = rgb_to_ximage(display, job.screen_number, job.picture.get(), job.picture_width,
                                  job.picture_height);
    if (!image) {
      XCloseDisplay(display);
      return "the frame cannot be made into an X image";
    }
    GC gc = XCreateGC(display, job.window, 0, nullptr);
    XPutImage(display, job.window, gc, image, 0, 0, job.picture_x, job.picture_y,
              unsigned(job.picture_width), unsigned(job.picture_height));
    XFreeGC(display, gc);
    XDestroyImage(image);
  }
  // The screen as shown, copied by the server.
  const Pixmap pixmap =
      XCreatePixmap(display, root, unsigned(job.width), unsigned(job.height), unsigned(job.depth));
  XGCValues values{};
  values.subwindow_mode = IncludeInferiors;
  values.graphics_exposures = False;
  GC gc = XCreateGC(display, pixmap, GCSubwindowMode | GCGraphicsExposures, &values);
  XCopyArea(display, root, pixmap, gc, 0, 0, unsigned(job.width), unsigned(job.height), 0, 0);
  XFreeGC(display, gc);
  XSync(display, False);
  if (x_error_code != 0) {
    const std::string failure = x_error_text(display);
    XCloseDisplay(display);
    return failure;
  }

  // The root shows it once the splash window has gone; until then nothing
  // of the root is visible.
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XClearWindow(display, root);
  for (Atom atom : atoms) {
    XChangeProperty(display, root, atom, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
  }
  XSync(display, False);
  if (x_error_code != 0) {
    const std::string failure = x_error_text(display);
    for (Atom atom : atoms) XDeleteProperty(display, root, atom);
    XCloseDisplay(display);
    return failure;
  }
  // What an earlier run (or a desktop before it) left is freed as desktop
  // programs free it. It may have gone already: that is no failure.
  if (earlier != None) {
    XKillClient(display, earlier);
    XSync(display, False);
    x_error_code = 0;
  }
  XSetCloseDownMode(display, RetainPermanent);
  XSync(display, False);
  const std::string failure = x_error_code != 0 ? x_error_text(display) : std::string();
  XCloseDisplay(display);
  return failure;
}

void hand_over_on_thread() { finish(hand_over(*handover)); }

// The picture the window does not hold as the server sees it: the video's
// frame as the overlay shows it, or the GL frame. Empty when the window's
// own content is what shows; false, with `why`, when it cannot be had.
bool take_picture(const DisplayContext& context, Handover& job, std::string& why) {
  const size_t size = size_t(context.width) * size_t(context.height) * 3;
  job.picture.reset(new (std::nothrow) unsigned char[size]);
  if (!job.picture) {
    why = "no memory for the frame";
    return false;
  }
  if (const MediaModule* media = media_module_if_loaded()) {
    VideoPlace place;
    char reason[160] = {};
    switch (media->video_frame_read(job.picture.get(), size, &place, reason, sizeof reason)) {
      case VIDEO_FRAME_READ:
        job.picture_x = place.x;
        job.picture_y = place.y;
        job.picture_width = place.width;
        job.picture_height = place.height;
        return true;
      case VIDEO_FRAME_FAILED:
        why = reason;
        return false;
      case VIDEO_FRAME_NONE:
        break;
    }
  }
  if (splash_style != STYLE_GL_ANIMATION) return true;
  const GlModule* gl = gl_module_if_loaded();
  switch (gl ? gl->gl_frame_read(job.picture.get(), size, context.width, context.height)
             : GL_FRAME_FAILED) {
    case GL_FRAME_READ:
      job.picture_width = context.width;
      job.picture_height = context.height;
      return true;
    case GL_FRAME_NONE:
      return true;
    case GL_FRAME_FAILED:
      break;
  }
  why = "no GL frame could be read back";
  return false;
}

std::string hand_over_bounded(const DisplayContext& context) {
  handover = new (std::nothrow) Handover();
  if (!handover) return "no memory for it";
  Handover& job = *handover;
  job.display_name = DisplayString(context.display);
  job.screen_number = context.screen_number;
  job.width = context.width;
  job.height = context.height;
  job.depth = context.depth;
  job.window = context.window;
  std::string why;
  if (!take_picture(context, job, why)) return why;

  if (!background_start(handover_thread, hand_over_on_thread)) return "no thread can be made";
  const auto deadline = std::chrono::steady_clock::now() + server_wait;
  bool finished = false;
  {
    std::unique_lock<std::mutex> held(job.lock);
    finished = job.finished_cond.wait_until(held, deadline, [&] { return job.finished; });
    why = job.failure;
  }
  // A thread still waiting for the server ends with the process.
  if (finished) {
    background_join(handover_thread);
    job.picture.reset();
  } else {
    why = "the X server did not take it within 2 s";
  }
  return why;
}

}  // namespace

void handover_if_requested() {
  // Read here, not at start-up: a boot without it does nothing more.
  const char* retain = std::getenv("LUMIVANE_RETAIN_SPLASH");
  if (!retain || std::strcmp(retain, "1") != 0) return;
  const DisplayContext* context = display_context();
  if (!context || !context->display) return;
  const std::string why = hand_over_bounded(*context);
  if (!why.empty()) std::fprintf(stderr, "lumivane: the last picture is not kept: %s\n", why.c_str());
}
