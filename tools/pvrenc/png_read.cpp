#include "tools/pvrenc/png_read.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct PngReadDestroyer {
  void operator()(png_struct* png) const { png_destroy_read_struct(&png, nullptr, nullptr); }
};
using PngReadPtr = std::unique_ptr<png_struct, PngReadDestroyer>;

// The info record goes with the read record it was made for.
struct PngInfoDestroyer {
  png_struct* png;
  void operator()(png_info* info) const { png_destroy_info_struct(png, &info); }
};
using PngInfoPtr = std::unique_ptr<png_info, PngInfoDestroyer>;

// Where libpng's error handler leaves its message before it jumps back.
struct PngErrorText {
  char message[200];
};

[[noreturn]] void on_png_error(png_struct* png, const char* message) {
  auto* text = static_cast<PngErrorText*>(png_get_error_ptr(png));
  std::snprintf(text->message, sizeof text->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an sRGB profile libpng knows to be wrong, a damaged ancillary
// chunk) do not change the samples read, so they are not shown.
void on_png_warning(png_struct*, const char*) {}

struct PngLayout {
  uint32_t width;
  uint32_t height;
  size_t row_bytes;
};

// Reads the header and sets the transforms to 8-bit RGBA. libpng reports
// errors by longjmp to here, so no local of this function has a destructor.
bool png_start(png_struct* png, png_info* info, FILE* file, PngLayout& layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  png_set_expand(png);    // palette to RGB, grey under 8 bits to 8, tRNS to alpha
  png_set_scale_16(png);  // 16-bit samples to 8, rounded
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // opaque alpha where there is none
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout.row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Reads the pixels (every pass of an interlaced picture) into `rows`. As
// above, no local has a destructor.
bool png_finish(png_struct* png, png_byte** rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

}  // namespace

bool png_is_png(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  png_byte signature[8];
  return file && std::fread(signature, 1, sizeof signature, file.get()) == sizeof signature &&
         png_sig_cmp(signature, 0, sizeof signature) == 0;
}

bool png_read(const std::string& path, Picture& picture, std::string& error) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  PngErrorText text{};
  PngReadPtr png(png_create_read_struct(PNG_LIBPNG_VER_STRING, &text, on_png_error,
                                        on_png_warning));
  if (!png) {
    error = path + ": cannot start libpng";
    return false;
  }
  PngInfoPtr info(png_create_info_struct(png.get()), PngInfoDestroyer{png.get()});
  if (!info) {
    error = path + ": cannot start libpng";
    return false;
  }
  PngLayout layout{};
  if (!png_start(png.get(), info.get(), file.get(), layout)) {
    error = path + ": " + text.message;
    return false;
  }
  if (layout.width > picture_max_side || layout.height > picture_max_side) {
    error = path + ": " + std::to_string(layout.width) + "x" + std::to_string(layout.height) +
            " is larger than pvrenc reads (sides up to " + std::to_string(picture_max_side) +
            "); scale the picture down first";
    return false;
  }
  if (layout.row_bytes != size_t(layout.width) * 4) {
    error = path + ": libpng gives " + std::to_string(layout.row_bytes) +
            " bytes a row, not RGBA";
    return false;
  }
  std::vector<uint8_t> rgba(size_t(layout.width) * layout.height * 4);
  std::vector<png_byte*> rows(layout.height);
  for (uint32_t y = 0; y < layout.height; ++y) rows[y] = &rgba[layout.row_bytes * y];
  if (!png_finish(png.get(), rows.data())) {
    error = path + ": " + text.message;
    return false;
  }
  picture.width = layout.width;
  picture.height = layout.height;
  picture.has_alpha = false;
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) {
      picture.has_alpha = true;
      break;
    }
  }
  picture.rgba = std::move(rgba);
  return true;
}
