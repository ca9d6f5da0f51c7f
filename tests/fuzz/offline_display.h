// A Display record that describes one TrueColor screen with nothing behind
// it: no server, no connection. It serves the X image calls that only read
// the display's description (ScreenOfDisplay, XCreateImage with its pixmap
// formats, XDestroyImage), so the conversion of pictures to X images can
// run under the fuzzer without an X server.
#pragma once

#include <X11/Xlib.h>

struct OfflineScreen {
  int depth;
  int bits_per_pixel;
  unsigned long red_mask, green_mask, blue_mask;
};

// 16-bit R5G6B5 and 24-bit X8R8G8B8 screens, the two layouts the splash writes.
inline constexpr OfflineScreen offline_rgb565{16, 16, 0xF800, 0x07E0, 0x001F};
inline constexpr OfflineScreen offline_xrgb8888{24, 32, 0xFF0000, 0x00FF00, 0x0000FF};

// A display whose default screen (number 0) is `screen`; lives for the process.
Display* offline_display(const OfflineScreen& screen);
