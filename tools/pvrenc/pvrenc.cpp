// pvrenc: writes a legacy PVR texture (PVRTC 4 bits per pixel) from a picture.
//
//   pvrenc [--alpha | --opaque] [--raw WIDTHxHEIGHT] INPUT OUTPUT.pvr
//
// INPUT is a PNG or binary PNM file, or with --raw plain RGBA bytes. The file
// gets an alpha channel when the picture has one (a PNG pixel that is not
// opaque, PAM with alpha, raw RGBA), unless --opaque; --alpha forces one.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "gl/pvrtc.h"
#include "tools/pvrenc/png_read.h"
#include "tools/pvrenc/pvrtc_encode.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pvrenc [--alpha | --opaque] [--raw WIDTHxHEIGHT] INPUT OUTPUT.pvr\n");
  return 2;
}

bool parse_size(const char* text, uint32_t& width, uint32_t& height) {
  unsigned long w = 0;
  unsigned long h = 0;
  char extra = 0;
  if (std::sscanf(text, "%lux%lu%c", &w, &h, &extra) != 2) return false;
  if (w > 0xFFFFFFFFul || h > 0xFFFFFFFFul) return false;
  width = uint32_t(w);
  height = uint32_t(h);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  enum { from_picture, force_alpha, force_opaque } alpha_choice = from_picture;
  bool raw = false;
  uint32_t raw_width = 0;
  uint32_t raw_height = 0;
  const char* input = nullptr;
  const char* output = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--alpha") == 0) {
      alpha_choice = force_alpha;
    } else if (std::strcmp(argv[i], "--opaque") == 0) {
      alpha_choice = force_opaque;
    } else if (std::strcmp(argv[i], "--raw") == 0 && i + 1 < argc) {
      raw = true;
      if (!parse_size(argv[++i], raw_width, raw_height)) return usage();
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage();
    } else if (!input) {
      input = argv[i];
    } else if (!output) {
      output = argv[i];
    } else {
      return usage();
    }
  }
  if (!input || !output) return usage();

  Picture picture;
  std::string error;
  bool read = false;
  if (raw) {
    read = read_raw_rgba(input, raw_width, raw_height, picture, error);
  } else if (png_is_png(input)) {
    read = png_read(input, picture, error);
  } else {
    read = read_netpbm(input, picture, error);
  }
  if (!read) {
    std::fprintf(stderr, "pvrenc: %s\n", error.c_str());
    return 1;
  }
  if (!pvr_valid_side(picture.width) || !pvr_valid_side(picture.height)) {
    std::fprintf(stderr, "pvrenc: %s: %ux%u: each side must be a power of two from 1 to %u\n",
                 input, picture.width, picture.height, pvr_max_side);
    return 1;
  }
  const bool alpha = alpha_choice == from_picture ? picture.has_alpha : alpha_choice == force_alpha;

  std::vector<uint8_t> data;
  if (!pvrtc_encode_4bpp(picture.rgba, picture.width, picture.height, alpha, data)) {
    std::fprintf(stderr, "pvrenc: cannot encode %ux%u\n", picture.width, picture.height);
    return 1;
  }
  const std::vector<uint8_t> file = pvr_file_bytes(picture.width, picture.height, alpha, data);
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "pvrenc: cannot write %s\n", output);
    return 1;
  }
  return 0;
}
