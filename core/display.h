// The X connection and the one full-screen splash window that every
// presentation draws into, with the two drawing operations they share.
#pragma once

#include <X11/Xlib.h>

#include <string>

struct DisplayContext {
  Display* display = nullptr;
  Window window = 0;
  Screen* screen = nullptr;
  int screen_number = 0;
  Visual* visual = nullptr;
  GC gc = nullptr;
  int width = 0;
  int height = 0;
  int depth = 0;
};

// Opens the default display and maps the splash window. On failure `reason`
// says which step failed and whatever was opened so far stays open.
bool display_open(std::string& reason);

// display_open in two steps: the connection, which fills in the screen's
// size, depth and visual (what decoding for the screen needs), then the
// window. Other threads may use the context's display once connected.
bool display_connect(std::string& reason);
bool display_window_create(std::string& reason);

// The context made by display_connect, or nullptr before it.
DisplayContext* display_context();

// Puts the whole image centred on the window and flushes; false when either
// argument is null.
bool display_put_centered(const DisplayContext* context, XImage* image);

// Fills the whole window with `pixel` (which stays the GC's foreground) and flushes.
void display_fill(const DisplayContext* context, unsigned long pixel);

void display_close();
