// JPEG pictures decoded to packed 8-bit R, G, B rasters or straight into the
// pixel layout of a screen, and rasters converted to X images for the
// screen's default visual. A picture larger than the screen is decoded only
// in its centred, screen-sized window: that is all the screen ever shows of it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned char* pixels = nullptr;  // width * height * 3 bytes, malloc'd
};

// How a screen stores a pixel: the bits an X image of its default depth has
// per pixel (32 or 16), least significant byte first, and the colour masks of
// its default visual.
struct PixelFormat {
  unsigned bits_per_pixel = 0;
  uint32_t red_mask = 0;
  uint32_t green_mask = 0;
  uint32_t blue_mask = 0;
};

// A picture in a screen's pixel layout, rows `stride` bytes apart.
struct ScreenPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  unsigned char* pixels = nullptr;  // height * stride bytes, malloc'd
};

// No picture with a side above this is decoded. An X screen cannot address
// more than 32767 pixels a side and handset screens have a few thousand; a
// bigger header is a damaged or hostile file, and refusing it at the header
// bounds the entropy decoding a picture can cost.
inline constexpr uint32_t jpeg_max_side = 16384;

// No multi-scan picture with more scans than this is decoded. Each scan is
// another pass over the whole picture's coefficients (a refinement scan over
// a 24-megapixel picture costs tens of milliseconds even when it holds
// almost no data), so a small file that repeats a scan holds start-up for as
// many passes. Encoders write about 10 (libjpeg, ImageMagick and GIMP 10 for
// colour, Photoshop 3 to 5, mozjpeg and jpegli a few more).
inline constexpr int jpeg_max_scans = 32;

// What the coefficients of one multi-scan picture (progressive, or
// sequential with its components in separate scans) may take. libjpeg keeps
// every coefficient of such a picture until its last scan is read, 128 bytes
// per 8x8 block of each component: about 3 bytes a pixel at 4:2:0, 4 at
// 4:2:2, 6 at 4:4:4, 2 for greyscale. 72 MiB holds every picture of up to 24
// million pixels at 4:2:0 and 12 million at 4:4:4 (6000x4000 and 4000x3000
// take 68.7 MiB; rounding to whole MCUs adds at most 1.2% for the thinnest
// such shape a 16384-pixel side allows), on any screen; a larger picture is
// refused from its header. Sequential single-scan pictures need only a few
// rows of any allowed width and are not counted against it.
inline constexpr uint64_t jpeg_multi_scan_budget = uint64_t{72} << 20;

// A multi-scan file that only claims a size within the budget: libjpeg
// touches every coefficient of its first scan, filling in what the data
// lacks, so a few hundred bytes claiming millions of pixels would cost the
// whole budget and as long to fill. Such a file is refused where its data
// ends within its first scan when its coefficients would take more than this
// many bytes for each byte of the file. Whole pictures come to well under it
// (a photograph's coefficients take some 10 to 50 times its file, a picture of
// one colour some hundreds), as do pictures cut short that still hold a fair
// part of their data: a file cut or damaged within its first scan with less
// at stake decodes on, with libjpeg's warning, as any damaged picture does.
inline constexpr uint64_t jpeg_claimed_bytes_per_file_byte = 1024;

// What a picture's header says, read without decoding any of its data.
struct JpegHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;       // colour components stored in the file
  bool rgb_or_grey = false; // the decoders give R, G, B for it (not CMYK or YCCK)
  bool multi_scan = false;  // progressive or otherwise multi-scan: costs buffered_bytes
  bool progressive = false;
  // What libjpeg holds of the whole picture while it decodes it: for a
  // multi-scan picture the coefficients of every component, rounded up to
  // whole MCUs as the library allocates them; 0 for a single-scan one.
  uint64_t buffered_bytes = 0;
};

// Empty when the picture's buffered_bytes fit jpeg_multi_scan_budget; else
// one line (without path or newline) that gives its size, what decoding it
// would take, the limit, and what to do about it.
std::string jpeg_budget_refusal(const JpegHeader& header);

// Reads the header of `path` quietly. False when the file cannot be opened
// or libjpeg cannot read a header from it; `message` (of `message_size`
// bytes, may be 0) then holds the system's or the library's text.
bool jpeg_read_header_only(const char* path, JpegHeader& header, char* message,
                           size_t message_size);

// Decodes `path` into `image`: the whole picture, or, with a window, only the
// centred window_width x window_height part of a larger one (then `image`
// has the window's size in that direction). On failure nothing stays
// allocated and a message may stand on standard error.
bool jpeg_load_rgb(const char* path, RgbImage& image);
bool jpeg_load_rgb(const char* path, RgbImage& image, uint32_t window_width,
                   uint32_t window_height);

// Decodes the centred window_width x window_height part of `path` (all of a
// picture that fits) in the screen's pixel layout, with the values the
// conversion below gives. Failures as for jpeg_load_rgb.
bool jpeg_load_screen(const char* path, const PixelFormat& format, uint32_t window_width,
                      uint32_t window_height, ScreenPicture& picture);

// Converts `count` packed R, G, B pixels into `format`: each channel value
// times its mask / 255 in double precision, truncated, masked, the three
// OR'ed and stored in bits_per_pixel / 8 bytes, least significant first.
void rgb_to_pixels(const PixelFormat& format, const unsigned char* rgb, size_t count,
                   unsigned char* out);

// The format pictures are converted to for the default visual and depth of
// `screen_number`: 32 bits for depth 24 and more, 16 for depth 15 to 23.
// False for shallower screens, and for servers that store the depth with
// other bits per pixel than that (an image of ours would not fit them).
bool screen_pixel_format(Display* display, int screen_number, PixelFormat& format);

// An XImage of the screen's default depth around `picture`'s buffer, which
// it then owns (XDestroyImage frees it); nullptr, with the buffer freed, when
// Xlib does not make one.
XImage* screen_picture_to_ximage(Display* display, int screen_number, ScreenPicture& picture);

// A new XImage owning a malloc'd buffer, or nullptr for screens shallower
// than 15 bits, for a raster that is empty or too large to address, when the
// server stores the depth with other bits per pixel than the 32 (depth 24 and
// more) or 16 (depth 15 to 23) written here, or when memory runs out.
XImage* rgb_to_ximage(Display* display, int screen_number, const unsigned char* raster,
                      int width, int height);

// width * height * bytes_per_pixel in `size`; false when the product does not
// fit in size_t (a 32-bit handset overflows at about 37 megapixels of RGBA).
bool pixel_buffer_size(uint64_t width, uint64_t height, unsigned bytes_per_pixel, size_t& size);
