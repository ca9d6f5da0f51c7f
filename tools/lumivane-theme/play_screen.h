// What the nested screen of lumivane-theme play shows, read back from it: a
// fingerprint of the whole screen, to see that it changed, and the colour
// at its centre, to tell the overlay's colour key from a video's frame.
// Nothing announces a change of the screen's pixels, so the timeline
// samples it while it awaits something. Also the picture a splash handed
// over to the root window when it ended, as desktop programs find it.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>

struct Look {
  std::string hash;
  int red = 0, green = 0, blue = 0;  // at the centre, 8 bits a channel
};

// The screen of `x` (width x height from its origin); nothing when it
// cannot be read.
std::optional<Look> screen_look(Display* x, int width, int height);

// The same of any drawable of that size (a pixmap, say).
std::optional<Look> drawable_look(Display* x, Drawable drawable, int width, int height);

// The root window's picture as desktop programs find it: the pixmap that
// both _XROOTPMAP_ID and ESETROOT_PMAP_ID name, while the server still has
// it; nothing when there is none.
std::optional<Pixmap> screen_root_picture(Display* x);

// Whether the centre shows the overlay's colour key, which the video
// shows through.
bool screen_centre_is_key(const Look& look);
