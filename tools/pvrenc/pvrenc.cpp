// pvrenc: writes a legacy PVR texture (PVRTC 4 bits per pixel) from a picture
// for the splash's GL style. See usage_text for the options.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gl/pvrtc.h"
#include "tools/pvrenc/picture_fit.h"
#include "tools/pvrenc/png_read.h"
#include "tools/pvrenc/pvrtc_encode.h"

namespace {

constexpr const char* usage_line =
    "usage: pvrenc [--resize | --pad] [--alpha | --opaque] [--report] [--raw WIDTHxHEIGHT]\n"
    "              INPUT OUTPUT.pvr\n";

constexpr const char* usage_text =
    "Writes a legacy PVR texture (PVRTC, 4 bits per pixel) for the splash.\n"
    "\n"
    "INPUT is a PNG picture (any colour type and bit depth, interlaced or not), a\n"
    "binary PNM picture (PBM P4, PGM P5, PPM P6 or PAM P7, any maxval up to 65535)\n"
    "or, with --raw, plain RGBA bytes. Samples are scaled to 8 bits and taken as\n"
    "stored: gamma, sRGB and colour profiles are not applied. Pictures are read up\n"
    "to 8192 pixels a side.\n"
    "\n"
    "The splash takes sides that are powers of two from 1 to 4096 (PVRTC stores a\n"
    "side under 8 as 8, so smaller ones save nothing). Other pictures are refused\n"
    "unless one of these is given:\n"
    "  --resize   scale each side to the next power of two (a side above 4096 down\n"
    "             to 4096); bilinear, area-weighted when shrinking, colours\n"
    "             weighted by alpha\n"
    "  --pad      put the picture in the centre of the next power-of-two sides (an\n"
    "             odd margin leaves the extra pixel right or at the bottom), on\n"
    "             transparent pixels when the file has alpha, else on black\n"
    "\n"
    "  --alpha    write an RGBA file\n"
    "  --opaque   write an RGB file; the picture's alpha is dropped\n"
    "             Without either: RGBA when a PNG has a pixel that is not opaque,\n"
    "             or a PNM/raw picture has an alpha channel; else RGB.\n"
    "  --report   print the file's sides and format and the PSNR of the file, as\n"
    "             the splash decodes it, against the picture it encodes (after\n"
    "             --resize or --pad); in an RGBA file colours count as much as\n"
    "             their alpha, and alpha has a figure of its own\n"
    "  --raw WIDTHxHEIGHT\n"
    "             INPUT holds WIDTH * HEIGHT RGBA pixels, no header\n"
    "  --help     show this text\n";

// The help text spells both limits out as digits, so changing either constant stops the build here
// until the text is edited to match.
static_assert(pvr_max_side == 4096 && picture_max_side == 8192, "usage_text names both sides");

// Bad command lines end with status 2, while failures in reading, fitting, encoding or writing end
// with 1, so scripts can tell them apart. The text goes to stderr and leaves stdout to --help and
// --report.
int usage() {
  std::fputs(usage_line, stderr);
  std::fputs("Try 'pvrenc --help' for the options.\n", stderr);
  return 2;
}

// The trailing %c only converts when something follows the height: "640x480" gives 2 conversions
// and passes, "640x480a" gives 3 and fails. The outputs change only on success. A zero side passes
// here and is refused later by read_raw_rgba.
bool parse_size(const char* text, uint32_t& width, uint32_t& height) {
  unsigned long w = 0;
  unsigned long h = 0;
  char extra = 0;
  if (std::sscanf(text, "%lux%lu%c", &w, &h, &extra) != 2) return false;
  // Where unsigned long has 64 bits, the casts below would wrap without this check: 4294967297
  // would become 1.
  if (w > 0xFFFFFFFFul || h > 0xFFFFFFFFul) return false;
  width = uint32_t(w);
  height = uint32_t(h);
  return true;
}

std::string decibels(double value) {
  // The PSNR functions return infinity for equal buffers, and printf's spelling of infinity varies
  // between C libraries.
  if (std::isinf(value)) return "inf dB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", value);
  return text;
}

// Colours multiplied by alpha, as they show over black: the colour of a
// transparent pixel does not count.
std::vector<uint8_t> premultiplied(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> result(rgba);
  for (size_t i = 0; i < result.size(); i += 4) {
    // Adding 127 before the division rounds to the nearest: colour 3 at alpha 128 gives (384 +
    // 127) / 255 = 2, at alpha 127 it gives (381 + 127) / 255 = 1. Alpha itself stays as copied.
    for (size_t c = 0; c < 3; ++c) result[i + c] = uint8_t((rgba[i + c] * rgba[i + 3] + 127) / 255);
  }
  return result;
}

}  // namespace

// Works in one pass: options, reading, the alpha decision, fitting the sides, encoding, writing,
// then the optional report. The order matters, because `alpha` steers the fill colour, the
// encoder, the header and the report, and each step after fitting takes its sides from the
// replaced `picture`.
int main(int argc, char** argv) {
  enum { from_picture, force_alpha, force_opaque } alpha_choice = from_picture;
  enum { keep_size, resize, pad } fit = keep_size;
  bool raw = false;
  bool report = false;
  uint32_t raw_width = 0;
  uint32_t raw_height = 0;
  const char* input = nullptr;
  const char* output = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage_line, stdout);
      std::fputs("\n", stdout);
      std::fputs(usage_text, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--alpha") == 0) {
      // Of --alpha and --opaque the last one given wins, unlike --resize and --pad, which exclude
      // each other.
      alpha_choice = force_alpha;
    } else if (std::strcmp(argv[i], "--opaque") == 0) {
      alpha_choice = force_opaque;
    } else if (std::strcmp(argv[i], "--resize") == 0 && fit != pad) {
      // After --pad this test fails, and the argument falls through to the unknown-option branch
      // below, which prints the usage. Repeating the same option is harmless.
      fit = resize;
    } else if (std::strcmp(argv[i], "--pad") == 0 && fit != resize) {
      fit = pad;
    } else if (std::strcmp(argv[i], "--report") == 0) {
      report = true;
    } else if (std::strcmp(argv[i], "--raw") == 0 && i + 1 < argc) {
      // A --raw without a following argument also falls through to the unknown-option branch. The
      // ++i below consumes the size, so it is not taken for the input name.
      raw = true;
      if (!parse_size(argv[++i], raw_width, raw_height)) return usage();
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      // A lone "-" is not an option and counts as a file name.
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
    // Raw bytes carry no signature, so the option decides before the content is looked at.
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
  // Forcing alpha on a picture without any still writes an RGBA file, with every pixel opaque.
  const bool alpha = alpha_choice == from_picture ? picture.has_alpha : alpha_choice == force_alpha;
  // An opaque file drops the alpha before any scaling, so that colours under
  // transparent pixels scale as they are instead of turning black.
  if (!alpha) {
    for (size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
  }

  // Fitting replaces `picture`, and the report still names the sides that were read.
  const uint32_t read_width = picture.width;
  const uint32_t read_height = picture.height;
  // An empty refusal means the sides already fit; --resize and --pad then change nothing.
  const std::string refusal = fit_refusal(picture.width, picture.height);
  const char* fitted = "";
  if (!refusal.empty()) {
    if (fit == keep_size) {
      std::fprintf(stderr, "pvrenc: %s: %s\n", input, refusal.c_str());
      return 1;
    }
    // Padding only adds pixels, so one side above the limit is enough to refuse: 5000x100 fails
    // here.
    if (fit == pad && (picture.width > pvr_max_side || picture.height > pvr_max_side)) {
      std::fprintf(stderr, "pvrenc: %s: --pad cannot shrink it; %s\n", input, refusal.c_str());
      return 1;
    }
    if (fit == resize) {
      picture = picture_resize(picture, fit_resized_side(picture.width),
                               fit_resized_side(picture.height));
      fitted = "resized";
    } else {
      // The cast is needed because braces refuse a narrowing conversion from a non-constant int.
      const std::array<uint8_t, 4> fill = {0, 0, 0, uint8_t(alpha ? 0 : 255)};
      picture = picture_pad(picture, fit_padded_side(picture.width),
                            fit_padded_side(picture.height), fill);
      fitted = "padded";
    }
  }

  std::vector<uint8_t> data;
  if (!pvrtc_encode_4bpp(picture.rgba, picture.width, picture.height, alpha, data)) {
    std::fprintf(stderr, "pvrenc: cannot encode %ux%u\n", picture.width, picture.height);
    return 1;
  }
  const std::vector<uint8_t> file = pvr_file_bytes(picture.width, picture.height, alpha, data);
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  // Closing flushes the buffer, so a full disk may only show now. A failed open is caught by the
  // same test, as the stream stays in its failed state.
  out.close();
  if (!out) {
    std::fprintf(stderr, "pvrenc: cannot write %s\n", output);
    return 1;
  }

  if (report) {
    // The file as the splash's own software decoder gives it back.
    std::vector<uint8_t> decoded(picture.rgba.size());
    pvrtc_decode_4bpp(data, picture.width, picture.height, decoded);
    std::string line = std::string(output) + ": " + std::to_string(picture.width) + "x" +
                       std::to_string(picture.height) + (alpha ? " RGBA" : " RGB");
    if (*fitted) {
      line += " (" + std::string(fitted) + " from " + std::to_string(read_width) + "x" +
              std::to_string(read_height) + ")";
    }
    if (alpha) {
      // Both sides are multiplied by their own alpha: a pixel of red 200 at alpha 0 that decodes
      // to red 90 at alpha 0 counts as equal. Alpha errors are measured on the unmultiplied
      // buffers.
      line += ", PSNR " +
              decibels(rgba_psnr(premultiplied(picture.rgba), premultiplied(decoded), 3)) +
              " RGB (weighted by alpha), " + decibels(alpha_psnr(picture.rgba, decoded)) +
              " alpha";
    } else {
      line += ", PSNR " + decibels(rgba_psnr(picture.rgba, decoded, 3)) + " RGB";
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
