/*
 * Turns the pixels of an X drawable into an MD5 of the whole image and the colour of its centre.
 * screen_look passes the root window to drawable_look, which does the reading for both, and
 * screen_centre_is_key judges the resulting Look without asking the server again.
 * screen_root_picture works from window properties instead and gives a pixmap id.
 */
#include "tools/lumivane-theme/play_screen.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <glib.h>

#include <cstdlib>

namespace {

// The overlay's colour key (the video shows through it): 0x140014.
constexpr int key_red = 0x14, key_green = 0x00, key_blue = 0x14;

// The mask moves down with the shift and ends as the field's largest value, which scales the field
// to 0..255. With mask 0xF800 the shift is 11 and the mask 31, so a field of 2 gives 2 * 255 / 31
// = 16. A zero mask has no low bit to find and would loop forever.
int channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return static_cast<int>(((pixel >> shift) & mask) * 255 / mask);
}

// The slack absorbs shallow depths: 20 kept in five bits comes back as 16.
bool near(int a, int b) { return std::abs(a - b) <= 10; }

}  // namespace

std::optional<Look> screen_look(Display* x, int width, int height) {
  return drawable_look(x, DefaultRootWindow(x), width, height);
}

std::optional<Look> drawable_look(Display* x, Drawable drawable, int width, int height) {
  XImage* image = XGetImage(x, drawable, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Look look;
  gchar* hash = g_compute_checksum_for_data(
      G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(image->data),
      static_cast<gsize>(image->bytes_per_line) * static_cast<gsize>(image->height));
  look.hash = hash;
  g_free(hash);
  const unsigned long pixel = XGetPixel(image, width / 2, height / 2);
  look.red = channel(pixel, image->red_mask);
  look.green = channel(pixel, image->green_mask);
  look.blue = channel(pixel, image->blue_mask);
  XDestroyImage(image);
  return look;
}

std::optional<Pixmap> screen_root_picture(Display* x) {
  std::optional<Pixmap> named[2];
  const char* const names[] = {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};
  for (int i = 0; i < 2; ++i) {
    const Atom property = XInternAtom(x, names[i], True);
    if (property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), property, 0, 1, False, XA_PIXMAP, &type, &format,
                           &count, &after, &data) == Success &&
        type == XA_PIXMAP && format == 32 && count == 1) {
      // Xlib hands over format 32 items as longs, even where a long has 64 bits.
      named[i] = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data) XFree(data);
  }
  // Two empty optionals compare equal, hence the separate test of the first.
  if (!named[0] || named[0] != named[1]) return std::nullopt;
  // A pixmap the server no longer has answers with an error (which this
  // tool's handler lets pass), not its geometry.
  Window root;
  int at_x, at_y;
  unsigned width, height, border, depth;
  if (!XGetGeometry(x, *named[0], &root, &at_x, &at_y, &width, &height, &border, &depth)) return std::nullopt;
  return named[0];
}

bool screen_centre_is_key(const Look& look) {
  return near(look.red, key_red) && near(look.green, key_green) && near(look.blue, key_blue);
}
