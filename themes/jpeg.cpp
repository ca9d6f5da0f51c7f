#include "themes/jpeg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <sys/stat.h>

// The windowed decode crops and skips with merged upsampling, which
// libjpeg-turbo does safely from 2.1.3 on (see the top CMakeLists.txt).
#if !defined(LIBJPEG_TURBO_VERSION_NUMBER) || LIBJPEG_TURBO_VERSION_NUMBER < 2001003
#error "libjpeg-turbo 2.1.3 or later is needed: older ones crash cropping or skipping rows with merged upsampling"
#endif

#include "core/files.h"

namespace {

// libjpeg's standard error manager with a place to jump back to, and what
// the decode's own refusals name. The manager comes first, so the library's
// `err` pointer also reaches the rest.
struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf recovery;
  const char* path;
  void (*standard_emit)(j_common_ptr, int);  // the standard manager's emit_message
};

// Replaces the standard error_exit, which would end the process: print the
// library's message and return to the recovery point in decode_jpeg.
[[noreturn]] void jpeg_trap_exit(j_common_ptr info) {
  (*info->err->output_message)(info);
  std::longjmp(reinterpret_cast<JpegErrorTrap*>(info->err)->recovery, 1);
}

// libjpeg's progress monitor, called as it reads each part of the data:
// refuses the picture once the scan being read is past jpeg_max_scans, with
// the line on standard error, then back to decode_jpeg's recovery point as a
// library error would (only libjpeg's frames lie between).
void limit_scans(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  if (info->input_scan_number <= jpeg_max_scans) return;
  auto* trap = reinterpret_cast<JpegErrorTrap*>(common->err);
  std::fprintf(stderr,
               "%s: %ux%u JPEG with more than %d scans, far more than any encoder writes; save it "
               "again as a baseline JPEG\n",
               trap->path, info->image_width, info->image_height, jpeg_max_scans);
  std::longjmp(trap->recovery, 1);
}

// The emit_message of a multi-scan picture whose coefficients are large
// against its file (jpeg_claimed_bytes_per_file_byte). Its first scan covers
// the whole picture, and libjpeg touches every coefficient row of it as the
// scan goes, filling in what the data lacks: when the data ends within that
// scan, the file holds next to nothing of the size it claims (a
// decompression bomb), yet would cost as much as the whole picture to fill.
// It is refused when the data runs out, before the rest is touched.
// Everything else is the standard manager's.
void stop_at_early_end(j_common_ptr common, int msg_level) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* trap = reinterpret_cast<JpegErrorTrap*>(common->err);
  const int code = common->err->msg_code;
  if (msg_level < 0 && (code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF) &&
      info->input_scan_number <= 1) {
    std::fprintf(stderr,
                 "%s: %ux%u %s JPEG whose data ends within its first scan: it holds next to "
                 "nothing of the picture it claims to be; save the picture again\n",
                 trap->path, info->image_width, info->image_height,
                 info->progressive_mode ? "progressive" : "multi-scan");
    std::longjmp(trap->recovery, 1);
  }
  trap->standard_emit(common, msg_level);
}

// Per-channel lookup: table[v] is the pixel bits for channel value v, the
// value times mask / 255 in double precision, truncated, masked.
using ChannelTable = std::array<uint32_t, 256>;

struct PixelTables {
  ChannelTable red, green, blue;
};

ChannelTable channel_table(uint32_t mask) {
  const double factor = mask / 255.0;
  ChannelTable table;
  for (unsigned v = 0; v < 256; ++v) table[v] = static_cast<uint32_t>(v * factor) & mask;
  return table;
}

PixelTables pixel_tables(const PixelFormat& format) {
  return {channel_table(format.red_mask), channel_table(format.green_mask),
          channel_table(format.blue_mask)};
}

template <typename Pixel>
void convert_pixels(const PixelTables& t, const unsigned char* rgb, size_t count, unsigned char* out) {
  for (size_t i = 0; i < count; ++i, rgb += 3, out += sizeof(Pixel)) {
    const auto value = static_cast<Pixel>(t.red[rgb[0]] | t.green[rgb[1]] | t.blue[rgb[2]]);
    for (size_t b = 0; b < sizeof value; ++b) out[b] = static_cast<unsigned char>(value >> (8 * b));
  }
}

void convert_row(const PixelTables& tables, unsigned bits_per_pixel, const unsigned char* rgb,
                 size_t count, unsigned char* out) {
  if (bits_per_pixel == 32) {
    convert_pixels<uint32_t>(tables, rgb, count, out);
  } else {
    convert_pixels<uint16_t>(tables, rgb, count, out);
  }
}

// Which byte of a 32-bit pixel (least significant first) an 8-bit mask
// covers; -1 for any other mask.
int mask_byte(uint32_t mask) {
  for (int byte = 0; byte < 4; ++byte) {
    if (mask == 0xFFu << (8 * byte)) return byte;
  }
  return -1;
}

// The colour space in which libjpeg writes `format`'s pixels itself. With
// whole bytes per channel the conversion's scaling is exact (mask / 255 is a
// power of two), so these give the same pixel values; every other format is
// decoded to R, G, B and converted by the tables.
J_COLOR_SPACE output_colour_space(const PixelFormat* format) {
  if (!format || format->bits_per_pixel != 32) return JCS_RGB;
  const std::array<int, 3> bytes = {mask_byte(format->red_mask), mask_byte(format->green_mask),
                                    mask_byte(format->blue_mask)};
  if (bytes == std::array<int, 3>{0, 1, 2}) return JCS_EXT_RGBX;
  if (bytes == std::array<int, 3>{2, 1, 0}) return JCS_EXT_BGRX;
  if (bytes == std::array<int, 3>{1, 2, 3}) return JCS_EXT_XRGB;
  if (bytes == std::array<int, 3>{3, 2, 1}) return JCS_EXT_XBGR;
  return JCS_RGB;
}

// What libjpeg may allocate in all for one picture: the budget for the
// coefficients, which is checked against the header before anything is
// allocated, and room for the rest (row buffers, tables), which at the
// widest picture allowed comes to well under a megabyte. It is a backstop
// only: a picture that passes the header's check never reaches it.
constexpr long jpeg_memory_limit = static_cast<long>(jpeg_multi_scan_budget + (uint64_t{4} << 20));

uint64_t divide_rounding_up(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

// What libjpeg's coefficient controller allocates for a multi-scan picture:
// for each component, its 8x8 blocks across and down (the picture's size
// scaled by the component's sampling factor against the largest), each
// rounded up to whole MCUs, 64 coefficients of 2 bytes a block.
uint64_t coefficient_bytes(const jpeg_decompress_struct& info) {
  int max_h = 1;
  int max_v = 1;
  for (int i = 0; i < info.num_components; ++i) {
    max_h = std::max(max_h, info.comp_info[i].h_samp_factor);
    max_v = std::max(max_v, info.comp_info[i].v_samp_factor);
  }
  uint64_t bytes = 0;
  for (int i = 0; i < info.num_components; ++i) {
    const jpeg_component_info& c = info.comp_info[i];
    const uint64_t h = static_cast<uint64_t>(c.h_samp_factor);
    const uint64_t v = static_cast<uint64_t>(c.v_samp_factor);
    const uint64_t across = divide_rounding_up(uint64_t{info.image_width} * h, uint64_t(max_h) * DCTSIZE);
    const uint64_t down = divide_rounding_up(uint64_t{info.image_height} * v, uint64_t(max_v) * DCTSIZE);
    bytes += divide_rounding_up(across, h) * h * divide_rounding_up(down, v) * v * sizeof(JBLOCK);
  }
  return bytes;
}

// What the header read by jpeg_read_header says.
JpegHeader header_of(jpeg_decompress_struct& info) {
  JpegHeader header;
  header.width = info.image_width;
  header.height = info.image_height;
  header.components = info.num_components;
  header.rgb_or_grey = info.out_color_space == JCS_RGB || info.out_color_space == JCS_GRAYSCALE;
  header.multi_scan = jpeg_has_multiple_scans(&info);
  header.progressive = info.progressive_mode;
  header.buffered_bytes = header.multi_scan ? coefficient_bytes(info) : 0;
  return header;
}

// False, with the refusal on standard error, for a picture whose
// coefficients would take more than the budget. Its own frame holds the
// message text, away from decode_jpeg's setjmp.
bool within_budget(const char* path, const JpegHeader& header) {
  const std::string refusal = jpeg_budget_refusal(header);
  if (refusal.empty()) return true;
  std::fprintf(stderr, "%s: %s\n", path, refusal.c_str());
  return false;
}

// True for a multi-scan picture whose coefficients would take far more than
// the file's size (see stop_at_early_end). When the file's size cannot be
// read, every multi-scan picture is held to that.
bool claims_far_more_than_it_holds(FILE* file, const JpegHeader& header) {
  struct stat status;
  if (!header.multi_scan || fstat(fileno(file), &status) != 0 || status.st_size <= 0) return header.multi_scan;
  return header.buffered_bytes / jpeg_claimed_bytes_per_file_byte >= static_cast<uint64_t>(status.st_size);
}

// What one decode is asked for: packed R, G, B (no format) or a screen's
// pixels, of the centred window of at most window_width x window_height.
struct DecodeRequest {
  const PixelFormat* format;
  uint32_t window_width;
  uint32_t window_height;
};

struct DecodeResult {
  uint32_t width;
  uint32_t height;
  size_t stride;
  unsigned char* pixels;
};

// Decodes the open `file`. setjmp lives here, in a function whose locals are
// all trivially destructible, and the jump only crosses libjpeg's own frames.
bool decode_jpeg(FILE* file, const char* path, const DecodeRequest& request, DecodeResult& result) {
  JpegErrorTrap trap;
  jpeg_decompress_struct info{};  // zeroed: destroying it is safe at any point
  unsigned char* volatile pixels = nullptr;  // written after setjmp, read after longjmp
  jpeg_progress_mgr scan_limit{};

  info.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = jpeg_trap_exit;
  trap.path = path;
  trap.standard_emit = trap.manager.emit_message;
  scan_limit.progress_monitor = limit_scans;

  if (setjmp(trap.recovery)) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    return false;
  }

  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = jpeg_memory_limit;
  info.progress = &scan_limit;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);

  if (info.image_width > jpeg_max_side || info.image_height > jpeg_max_side) {
    std::fprintf(stderr, "%s: %ux%u pixels, more than %u a side\n", path, info.image_width,
                 info.image_height, jpeg_max_side);
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Pictures that have no R, G, B form (CMYK and YCCK, odd component counts)
  // are refused without a message, before any of their data is decoded.
  if (info.out_color_space != JCS_RGB && info.out_color_space != JCS_GRAYSCALE) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // A multi-scan picture's coefficients are all allocated by
  // jpeg_start_decompress, and zeroed as its first scan reaches them: one
  // beyond the budget is refused from its header, before any of that.
  const JpegHeader header = header_of(info);
  if (!within_budget(path, header)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (claims_far_more_than_it_holds(file, header)) {
    trap.manager.emit_message = stop_at_early_end;
  }
  info.do_fancy_upsampling = FALSE;
  info.do_block_smoothing = FALSE;
  // Greyscale pictures come out with R = G = B.
  info.out_color_space = output_colour_space(request.format);
  jpeg_start_decompress(&info);

  // The window that a screen of the window's size shows when the whole
  // picture is put centred, with each half truncated on its own.
  const uint32_t full_width = info.output_width;
  const uint32_t full_height = info.output_height;
  const uint32_t width = std::min(full_width, request.window_width);
  const uint32_t height = std::min(full_height, request.window_height);
  const uint32_t left = full_width / 2 - width / 2;
  const uint32_t top = full_height / 2 - height / 2;

  // libjpeg widens the crop to whole blocks; `skip` is what lies before ours.
  JDIMENSION crop_x = left;
  JDIMENSION crop_width = width;
  if (width < full_width) jpeg_crop_scanline(&info, &crop_x, &crop_width);
  const size_t components = static_cast<size_t>(info.output_components);
  const size_t skip = (left - crop_x) * components;
  if (top > 0) jpeg_skip_scanlines(&info, top);

  const unsigned out_bytes = request.format ? request.format->bits_per_pixel / 8 : 3;
  size_t size = 0;
  if (!pixel_buffer_size(width, height, out_bytes, size)) {
    errno = ENOMEM;
  } else {
    pixels = static_cast<unsigned char*>(std::malloc(size));
  }
  if (!pixels) {
    std::perror(nullptr);
    jpeg_destroy_decompress(&info);
    return false;
  }

  const size_t stride = size_t{width} * out_bytes;
  // libjpeg writes the output layout itself unless the tables must convert.
  const bool converted = request.format && info.out_color_space == JCS_RGB;
  const bool in_place = !converted && skip == 0 && info.output_width == width;
  const PixelTables tables = request.format ? pixel_tables(*request.format) : PixelTables{};
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                             info.output_width * info.output_components, 1);
  for (uint32_t y = 0; y < height; ++y) {
    unsigned char* out = pixels + y * stride;
    JSAMPROW target = in_place ? out : row[0];
    jpeg_read_scanlines(&info, &target, 1);
    if (in_place) continue;
    if (converted) {
      convert_row(tables, request.format->bits_per_pixel, row[0] + skip, width, out);
    } else {
      std::memcpy(out, row[0] + skip, stride);
    }
  }

  // A window short of the picture's end leaves the rest of the data unread.
  if (info.output_scanline == info.output_height) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  result = {width, height, stride, pixels};
  return true;
}

// The error_exit of a header read: the library's message goes into the
// caller's buffer instead of standard error.
struct QuietTrap {
  jpeg_error_mgr manager;
  std::jmp_buf recovery;
  char* message;
  size_t message_size;
};

[[noreturn]] void jpeg_quiet_exit(j_common_ptr info) {
  auto* trap = reinterpret_cast<QuietTrap*>(info->err);
  if (trap->message_size > 0) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    std::snprintf(trap->message, trap->message_size, "%s", text);
  }
  std::longjmp(trap->recovery, 1);
}

// Warnings (a header that ends early, stray bytes) stay silent too.
void jpeg_quiet_message(j_common_ptr) {}

// setjmp here, with trivially destructible locals only, as in decode_jpeg.
bool read_header(FILE* file, JpegHeader& header, char* message, size_t message_size) {
  QuietTrap trap;
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = jpeg_quiet_exit;
  trap.manager.output_message = jpeg_quiet_message;
  trap.message = message;
  trap.message_size = message_size;
  if (setjmp(trap.recovery)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  header = header_of(info);
  jpeg_destroy_decompress(&info);
  return true;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

bool load(const char* path, const DecodeRequest& request, DecodeResult& result) {
  // A FIFO or device named like a picture would hold start-up: refused.
  std::unique_ptr<FILE, FileCloser> file(open_regular_file(path));
  if (!file) {
    if (errno == EINVAL) {
      std::fprintf(stderr, "%s: not a regular file\n", path);
    } else {
      std::perror(nullptr);
    }
    return false;
  }
  return decode_jpeg(file.get(), path, request, result);
}

}  // namespace

bool jpeg_read_header_only(const char* path, JpegHeader& header, char* message,
                           size_t message_size) {
  if (message_size > 0) message[0] = '\0';
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) {
    if (message_size > 0) std::snprintf(message, message_size, "%s", std::strerror(errno));
    return false;
  }
  return read_header(file.get(), header, message, message_size);
}

bool pixel_buffer_size(uint64_t width, uint64_t height, unsigned bytes_per_pixel, size_t& size) {
  uint64_t pixels = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels)) return false;
  if (__builtin_mul_overflow(pixels, uint64_t{bytes_per_pixel}, &bytes)) return false;
  if (bytes > SIZE_MAX) return false;
  size = static_cast<size_t>(bytes);
  return true;
}

std::string jpeg_budget_refusal(const JpegHeader& header) {
  if (header.buffered_bytes <= jpeg_multi_scan_budget) return {};
  constexpr uint64_t mib = uint64_t{1} << 20;
  return std::to_string(header.width) + "x" + std::to_string(header.height) +
         (header.progressive ? " progressive" : " multi-scan") + " JPEG: decoding it would take " +
         std::to_string(divide_rounding_up(header.buffered_bytes, mib)) +
         " MiB, more than the " + std::to_string(jpeg_multi_scan_budget / mib) +
         " MiB limit for a picture that is not baseline; save it as a baseline JPEG, or scale it "
         "down to the screen's size";
}

bool jpeg_load_rgb(const char* path, RgbImage& image) {
  return jpeg_load_rgb(path, image, jpeg_max_side, jpeg_max_side);
}

bool jpeg_load_rgb(const char* path, RgbImage& image, uint32_t window_width,
                   uint32_t window_height) {
  DecodeResult result{};
  if (!load(path, {nullptr, window_width, window_height}, result)) return false;
  image = {result.width, result.height, result.pixels};
  return true;
}

bool jpeg_load_screen(const char* path, const PixelFormat& format, uint32_t window_width,
                      uint32_t window_height, ScreenPicture& picture) {
  if (format.bits_per_pixel != 32 && format.bits_per_pixel != 16) return false;
  DecodeResult result{};
  if (!load(path, {&format, window_width, window_height}, result)) return false;
  picture = {result.width, result.height, result.stride, result.pixels};
  return true;
}

void rgb_to_pixels(const PixelFormat& format, const unsigned char* rgb, size_t count,
                   unsigned char* out) {
  convert_row(pixel_tables(format), format.bits_per_pixel, rgb, count, out);
}

bool screen_pixel_format(Display* display, int screen_number, PixelFormat& format) {
  Screen* screen = ScreenOfDisplay(display, screen_number);
  const Visual* visual = DefaultVisualOfScreen(screen);
  const int depth = DefaultDepthOfScreen(screen);
  unsigned bits;
  if (depth >= 24) {
    bits = 32;
  } else if (depth >= 15) {
    bits = 16;
  } else {
    return false;
  }
  // The server decides how many bits a pixel of this depth takes in an
  // image; one that stores it otherwise (24 bits for depth 24, 32 for depth
  // 16) would read past our buffer or show scrambled pixels.
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool stored_as_written = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) stored_as_written = formats[i].bits_per_pixel == int(bits);
  }
  if (formats) XFree(formats);
  if (!stored_as_written) return false;
  format = {bits, static_cast<uint32_t>(visual->red_mask), static_cast<uint32_t>(visual->green_mask),
            static_cast<uint32_t>(visual->blue_mask)};
  return true;
}

XImage* screen_picture_to_ximage(Display* display, int screen_number, ScreenPicture& picture) {
  const int depth = DefaultDepthOfScreen(ScreenOfDisplay(display, screen_number));
  const unsigned bits = depth >= 24 ? 32 : 16;
  XImage* image = nullptr;
  if (picture.width <= INT32_MAX && picture.height <= INT32_MAX && picture.stride <= INT32_MAX) {
    image = XCreateImage(display, nullptr, static_cast<unsigned>(depth), ZPixmap, 0,
                         reinterpret_cast<char*>(picture.pixels), picture.width, picture.height,
                         static_cast<int>(bits), static_cast<int>(picture.stride));
  }
  if (!image) {
    std::free(picture.pixels);
    picture.pixels = nullptr;
    return nullptr;
  }
  picture.pixels = nullptr;  // the image's now
  if (image->bits_per_pixel != static_cast<int>(bits)) {
    XDestroyImage(image);
    return nullptr;
  }
  XInitImage(image);
  image->bitmap_bit_order = MSBFirst;
  image->byte_order = LSBFirst;
  return image;
}

XImage* rgb_to_ximage(Display* display, int screen_number, const unsigned char* raster,
                      int width, int height) {
  PixelFormat format;
  if (!screen_pixel_format(display, screen_number, format)) return nullptr;
  if (width <= 0 || height <= 0 || !raster) return nullptr;

  // The raster must be addressable too, not only the new buffer.
  const unsigned bytes = format.bits_per_pixel / 8;
  size_t raster_size = 0;
  size_t size = 0;
  if (!pixel_buffer_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), 3,
                         raster_size) ||
      !pixel_buffer_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), bytes, size)) {
    return nullptr;
  }
  auto* data = static_cast<unsigned char*>(std::malloc(size));
  if (!data) return nullptr;
  rgb_to_pixels(format, raster, size / bytes, data);
  ScreenPicture picture{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        size_t(width) * bytes, data};
  return screen_picture_to_ximage(display, screen_number, picture);
}
