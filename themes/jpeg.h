// JPEG pictures decoded to packed 8-bit R, G, B rasters, and those rasters
// converted to X images in the pixel format of the screen's default visual.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstddef>
#include <cstdint>

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned char* pixels = nullptr;  // width * height * 3 bytes, malloc'd
};

// Decodes `path` into `image`; on failure nothing stays allocated and a
// message may stand on standard error.
bool jpeg_load_rgb(const char* path, RgbImage& image);

// A new XImage owning a malloc'd buffer, or nullptr for screens shallower
// than 15 bits, for a raster that is empty or too large to address, when the
// server stores the depth with other bits per pixel than the 32 (depth 24 and
// more) or 16 (depth 15 to 23) written here, or when memory runs out.
XImage* rgb_to_ximage(Display* display, int screen_number, const unsigned char* raster,
                      int width, int height);

// width * height * bytes_per_pixel in `size`; false when the product does not
// fit in size_t (a 32-bit handset overflows at about 37 megapixels of RGBA).
bool pixel_buffer_size(uint64_t width, uint64_t height, unsigned bytes_per_pixel, size_t& size);
