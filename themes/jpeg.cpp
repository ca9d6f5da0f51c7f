#include "themes/jpeg.h"

#include <array>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cerrno>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace {

// libjpeg's standard error manager with a place to jump back to. The manager
// comes first, so the library's `err` pointer also reaches the jump buffer.
struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf recovery;
};

// Replaces the standard error_exit, which would end the process: print the
// library's message and return to the recovery point in decode_jpeg.
[[noreturn]] void jpeg_trap_exit(j_common_ptr info) {
  (*info->err->output_message)(info);
  std::longjmp(reinterpret_cast<JpegErrorTrap*>(info->err)->recovery, 1);
}

// Decodes the open `file` into `image`. setjmp lives here, in a function
// whose locals are all trivially destructible, and the jump only crosses
// libjpeg's own C frames.
bool decode_jpeg(FILE* file, RgbImage& image) {
  JpegErrorTrap trap;
  jpeg_decompress_struct info{};  // zeroed: destroying it is safe at any point
  unsigned char* volatile pixels = nullptr;  // written after setjmp, read after longjmp

  info.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = jpeg_trap_exit;

  if (setjmp(trap.recovery)) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    return false;
  }

  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.do_fancy_upsampling = FALSE;
  info.do_block_smoothing = FALSE;
  jpeg_start_decompress(&info);

  const uint32_t width = info.output_width;
  const uint32_t height = info.output_height;
  const int components = info.output_components;
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                             info.output_width * info.output_components, 1);

  // A picture too large to address is refused like a failed allocation.
  size_t size = 0;
  if (!pixel_buffer_size(width, height, 3, size)) {
    errno = ENOMEM;
  } else {
    pixels = static_cast<unsigned char*>(std::malloc(size));
  }
  if (!pixels) {
    std::perror(nullptr);
    jpeg_destroy_decompress(&info);
    return false;
  }

  if (components != 3 && components != 1) {
    std::free(pixels);
    jpeg_destroy_decompress(&info);
    return false;
  }

  const size_t row_bytes = size_t{width} * 3;
  while (info.output_scanline < height) {
    unsigned char* out = pixels + size_t{info.output_scanline} * row_bytes;
    jpeg_read_scanlines(&info, row, 1);
    if (components == 3) {
      std::memcpy(out, row[0], row_bytes);
    } else {
      for (uint32_t x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[0][x];
    }
  }

  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  image.width = width;
  image.height = height;
  image.pixels = pixels;
  return true;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Per-channel lookup: table[v] is the pixel bits for channel value v, computed
// with the same double-precision scaling a per-pixel loop would use.
using ChannelTable = std::array<uint32_t, 256>;

ChannelTable channel_table(unsigned long visual_mask) {
  const uint32_t mask = static_cast<uint32_t>(visual_mask);
  const double factor = mask / 255.0;
  ChannelTable table;
  for (unsigned v = 0; v < 256; ++v) table[v] = static_cast<uint32_t>(v * factor) & mask;
  return table;
}

template <typename Pixel>
void convert_raster(const unsigned char* raster, size_t count, const ChannelTable& red,
                    const ChannelTable& green, const ChannelTable& blue, unsigned char* out) {
  for (size_t i = 0; i < count; ++i, raster += 3, out += sizeof(Pixel)) {
    const auto value = static_cast<Pixel>(red[raster[0]] | green[raster[1]] | blue[raster[2]]);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, &value, sizeof value);
    } else {
      for (size_t b = 0; b < sizeof value; ++b) out[b] = static_cast<unsigned char>(value >> (8 * b));
    }
  }
}

}  // namespace

bool pixel_buffer_size(uint64_t width, uint64_t height, unsigned bytes_per_pixel, size_t& size) {
  uint64_t pixels = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels)) return false;
  if (__builtin_mul_overflow(pixels, uint64_t{bytes_per_pixel}, &bytes)) return false;
  if (bytes > SIZE_MAX) return false;
  size = static_cast<size_t>(bytes);
  return true;
}

bool jpeg_load_rgb(const char* path, RgbImage& image) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) {
    std::perror(nullptr);
    return false;
  }
  return decode_jpeg(file.get(), image);
}

XImage* rgb_to_ximage(Display* display, int screen_number, const unsigned char* raster,
                      int width, int height) {
  Screen* screen = ScreenOfDisplay(display, screen_number);
  const Visual* visual = DefaultVisualOfScreen(screen);
  const int depth = DefaultDepthOfScreen(screen);

  unsigned bits;
  if (depth >= 24) {
    bits = 32;
  } else if (depth >= 15) {
    bits = 16;
  } else {
    return nullptr;
  }
  if (width <= 0 || height <= 0 || !raster) return nullptr;

  // The raster must be addressable too, not only the new buffer.
  size_t raster_size = 0;
  size_t size = 0;
  if (!pixel_buffer_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), 3,
                         raster_size) ||
      !pixel_buffer_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), bits / 8,
                         size)) {
    return nullptr;
  }
  auto* data = static_cast<unsigned char*>(std::malloc(size));
  if (!data) return nullptr;

  const ChannelTable red = channel_table(visual->red_mask);
  const ChannelTable green = channel_table(visual->green_mask);
  const ChannelTable blue = channel_table(visual->blue_mask);
  const size_t count = size / (bits / 8);
  if (bits == 32) {
    convert_raster<uint32_t>(raster, count, red, green, blue, data);
  } else {
    convert_raster<uint16_t>(raster, count, red, green, blue, data);
  }

  XImage* image = XCreateImage(display, nullptr, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(data), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), static_cast<int>(bits), 0);
  if (!image) {
    std::free(data);
    return nullptr;
  }
  // Xlib takes the image's bits per pixel from the server's pixmap format for
  // the depth. A server that stores this depth otherwise (24 bits per pixel
  // for depth 24, 32 for depth 16) would make the image read past the buffer
  // or show scrambled pixels, so such a screen gets no image.
  const bool fits = image->bits_per_pixel == static_cast<int>(bits) && image->bytes_per_line >= 0 &&
                    uint64_t(image->bytes_per_line) * uint64_t(height) <= size;
  if (!fits) {
    XDestroyImage(image);  // frees `data` with it
    return nullptr;
  }
  XInitImage(image);
  image->bitmap_bit_order = MSBFirst;
  image->byte_order = LSBFirst;
  return image;
}
