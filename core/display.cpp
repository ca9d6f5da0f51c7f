#include "core/display.h"

#include <X11/Xatom.h>

namespace {

// Button presses (taps), exposure, visibility and focus changes: 0x218004.
constexpr long input_mask = ButtonPressMask | ExposureMask | VisibilityChangeMask | FocusChangeMask;

// A plain pointer on purpose: the context lives until display_close, and
// when the process exits without it the connection must stay reachable
// rather than be dropped by a static destructor.
DisplayContext* holder = nullptr;

}  // namespace

bool display_connect(std::string& reason) {
  // The first picture decodes for the screen on a thread of its own while
  // the window is made, and GStreamer's overlay sink is handed the window on
  // one of its threads.
  XInitThreads();

  holder = new DisplayContext();
  DisplayContext& c = *holder;

  c.display = XOpenDisplay(nullptr);
  if (!c.display) {
    reason = "main: Failed to open display";
    return false;
  }
  const int default_screen = DefaultScreen(c.display);
  c.depth = DefaultDepth(c.display, default_screen);
  if (c.depth < 0) {
    reason = "Failed to get DefaultDepth";
    return false;
  }
  c.screen = DefaultScreenOfDisplay(c.display);
  if (!c.screen) {
    reason = "Failed to get DefaultScreenOfDisplay";
    return false;
  }
  c.screen_number = default_screen;
  if (c.screen_number < 0) {
    reason = "Failed to get DefaultScreenNum: " + std::to_string(c.screen_number);
    return false;
  }
  c.width = XDisplayWidth(c.display, c.screen_number);
  c.height = XDisplayHeight(c.display, c.screen_number);
  c.visual = DefaultVisualOfScreen(c.screen);
  if (!c.visual) {
    reason = "Failed to get DefaultVisualOfScreen";
    return false;
  }
  return true;
}

bool display_window_create(std::string& reason) {
  DisplayContext& c = *holder;
  // No background: the server never paints the window, so whatever was on
  // the screen stays until we draw.
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;
  c.window = XCreateWindow(c.display, RootWindow(c.display, c.screen_number), 0, 0,
                           static_cast<unsigned>(c.width), static_cast<unsigned>(c.height), 0,
                           c.depth, InputOutput, c.visual, CWBackPixmap, &attributes);
  if (c.window == 0) {
    reason = "Failed to get DefaultRootWindow";
    return false;
  }
  XStoreName(c.display, c.window, "lumivane");

  // The three atoms in one round trip, created where they do not exist yet.
  char* atom_names[] = {const_cast<char*>("_NET_WM_WINDOW_TYPE"),
                        const_cast<char*>("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"),
                        const_cast<char*>("_NET_WM_WINDOW_TYPE_DIALOG")};
  Atom atoms[3] = {};
  XInternAtoms(c.display, atom_names, 3, False, atoms);
  Atom window_type = atoms[0];
  Atom kde_override = atoms[1];
  Atom dialog = atoms[2];
  XChangeProperty(c.display, c.window, window_type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dialog), 1);
  XChangeProperty(c.display, c.window, window_type, XA_ATOM, 32, PropModeAppend,
                  reinterpret_cast<unsigned char*>(&kde_override), 1);

  c.gc = XCreateGC(c.display, c.window, 0, nullptr);
  if (!c.gc) {
    reason = "Failed to create GC";
    return false;
  }
  XMapWindow(c.display, c.window);
  XSelectInput(c.display, c.window, input_mask);
  XSync(c.display, False);
  return true;
}

bool display_open(std::string& reason) {
  return display_connect(reason) && display_window_create(reason);
}

DisplayContext* display_context() { return holder; }

bool display_put_centered(const DisplayContext* context, XImage* image) {
  if (!context || !image) return false;
  // Each half truncated on its own, as the picture layouts were made for.
  const int x = context->width / 2 - image->width / 2;
  const int y = context->height / 2 - image->height / 2;
  XPutImage(context->display, context->window, context->gc, image, 0, 0, x, y,
            static_cast<unsigned>(image->width), static_cast<unsigned>(image->height));
  XFlush(context->display);
  return true;
}

void display_fill(const DisplayContext* context, unsigned long pixel) {
  XSetForeground(context->display, context->gc, pixel);
  XFillRectangle(context->display, context->window, context->gc, 0, 0,
                 static_cast<unsigned>(context->width), static_cast<unsigned>(context->height));
  XFlush(context->display);
}

void display_close() {
  if (!holder) return;
  DisplayContext& c = *holder;
  if (c.display) {
    if (c.gc) XFreeGC(c.display, c.gc);
    if (c.window) XDestroyWindow(c.display, c.window);
    XCloseDisplay(c.display);
  }
  delete holder;
  holder = nullptr;
}
