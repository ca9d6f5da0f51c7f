#include "offline_display.h"

#include <memory>
#include <type_traits>

namespace {

// Xlib's public view of its display record covers the fields read here
// (byte order, bitmap unit and order, pixmap formats, screens); the room
// after it keeps any read past that view inside zeroed memory.
using DisplayFields = std::remove_pointer_t<_XPrivDisplay>;

struct Offline {
  DisplayFields display{};
  unsigned char tail[4096]{};
  ScreenFormat format{};
  Screen screen{};
  Visual visual{};
};

}  // namespace

Display* offline_display(const OfflineScreen& description) {
  auto* offline = new Offline();  // kept for the process, like an open display
  offline->visual.c_class = TrueColor;
  offline->visual.red_mask = description.red_mask;
  offline->visual.green_mask = description.green_mask;
  offline->visual.blue_mask = description.blue_mask;
  offline->visual.bits_per_rgb = 8;
  offline->visual.map_entries = 256;

  offline->format.depth = description.depth;
  offline->format.bits_per_pixel = description.bits_per_pixel;
  offline->format.scanline_pad = 32;

  auto* display = reinterpret_cast<Display*>(&offline->display);
  offline->screen.display = display;
  offline->screen.root_depth = description.depth;
  offline->screen.root_visual = &offline->visual;
  offline->screen.width = 854;
  offline->screen.height = 480;

  offline->display.byte_order = LSBFirst;
  offline->display.bitmap_unit = 32;
  offline->display.bitmap_pad = 32;
  offline->display.bitmap_bit_order = LSBFirst;
  offline->display.nformats = 1;
  offline->display.pixmap_format = &offline->format;
  offline->display.default_screen = 0;
  offline->display.nscreens = 1;
  offline->display.screens = &offline->screen;
  return display;
}
