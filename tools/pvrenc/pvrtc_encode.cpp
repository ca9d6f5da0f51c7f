#include "tools/pvrenc/pvrtc_encode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "gl/pvrtc.h"

namespace {

void put_le32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = uint8_t(value >> (8 * i));
}

using Colour = std::array<double, 4>;  // r, g, b, a in 0..255

// The two end colours of a block: the mean and the extent of its pixels
// along their principal axis (power iteration on the covariance).
void block_end_colours(std::span<const Colour> pixels, Colour& low, Colour& high) {
  Colour mean{};
  for (const Colour& p : pixels) {
    for (int c = 0; c < 4; ++c) mean[c] += p[c] / double(pixels.size());
  }
  double covariance[4][4] = {};
  for (const Colour& p : pixels) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) covariance[i][j] += (p[i] - mean[i]) * (p[j] - mean[j]);
    }
  }
  // Power iteration starts from the covariance column of the channel that
  // varies most, which all but never lies across the principal axis; a fixed start
  // such as (1, 1, 1, 1) does for colours that trade one channel for another
  // (red to blue keeps r + b the same), and left both ends at the mean.
  int widest = 0;
  for (int c = 1; c < 4; ++c) {
    if (covariance[c][c] > covariance[widest][widest]) widest = c;
  }
  Colour axis = {covariance[0][widest], covariance[1][widest], covariance[2][widest],
                 covariance[3][widest]};
  for (int iteration = 0; iteration < 8; ++iteration) {
    Colour next{};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) next[i] += covariance[i][j] * axis[j];
    }
    const double length = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2] +
                                    next[3] * next[3]);
    if (length < 1e-9) break;
    for (int c = 0; c < 4; ++c) axis[c] = next[c] / length;
  }
  double t_low = 0;
  double t_high = 0;
  for (const Colour& p : pixels) {
    double t = 0;
    for (int c = 0; c < 4; ++c) t += (p[c] - mean[c]) * axis[c];
    t_low = std::min(t_low, t);
    t_high = std::max(t_high, t);
  }
  for (int c = 0; c < 4; ++c) {
    low[c] = std::clamp(mean[c] + t_low * axis[c], 0.0, 255.0);
    high[c] = std::clamp(mean[c] + t_high * axis[c], 0.0, 255.0);
  }
}

// The 8-bit value a stored field of `bits` bits decodes to at a block
// centre: colour fields widen to 5 bits, alpha fields (3 bits) to 4.
int expand(uint32_t q, int bits, bool alpha) {
  if (alpha) return int(q << 1) * 17;
  const uint32_t v5 = bits == 5 ? q : bits == 4 ? (q << 1 | q >> 3) : (q << 2 | q >> 1);
  return int((v5 >> 2) + v5 * 8);
}

// The low end colour rounds down and the high one up, so that the blends
// between them can reach the colours in between.
uint32_t quantise(double value, int bits, bool alpha, bool round_up) {
  const uint32_t top = (1u << bits) - 1;
  if (round_up) {
    for (uint32_t q = 0; q <= top; ++q) {
      if (expand(q, bits, alpha) >= value - 0.5) return q;
    }
    return top;
  }
  for (uint32_t q = top + 1; q-- > 0;) {
    if (expand(q, bits, alpha) <= value + 0.5) return q;
  }
  return 0;
}

// Colour A (low half of the colour word): opaque RGB 554 or translucent ARGB
// 3443. Bit c of `up` rounds channel c up, else down.
uint32_t pack_colour_a(const Colour& c, bool opaque, uint32_t up) {
  auto q = [&](int channel, int bits) {
    return quantise(c[channel], bits, channel == 3, (up >> channel) & 1);
  };
  if (opaque) return 0x8000 | q(0, 5) << 10 | q(1, 5) << 5 | q(2, 4) << 1;
  return q(3, 3) << 12 | q(0, 4) << 8 | q(1, 4) << 4 | q(2, 3) << 1;
}

// Colour B (high half): opaque RGB 555 or translucent ARGB 3444.
uint32_t pack_colour_b(const Colour& c, bool opaque, uint32_t up) {
  auto q = [&](int channel, int bits) {
    return quantise(c[channel], bits, channel == 3, (up >> channel) & 1);
  };
  if (opaque) return 0x8000 | q(0, 5) << 10 | q(1, 5) << 5 | q(2, 5);
  return q(3, 3) << 12 | q(0, 4) << 8 | q(1, 4) << 4 | q(2, 4);
}

void skip_space_and_comments(const std::string& text, size_t& at) {
  while (at < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
    } else if (text[at] == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else {
      break;
    }
  }
}

bool parse_number(const std::string& text, size_t& at, uint32_t& value) {
  skip_space_and_comments(text, at);
  if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
  uint64_t number = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    number = number * 10 + uint64_t(text[at] - '0');
    if (number > std::numeric_limits<uint32_t>::max()) return false;
    ++at;
  }
  value = uint32_t(number);
  return true;
}

bool check_readable(const std::string& path, uint32_t width, uint32_t height,
                    std::string& error) {
  if (width == 0 || height == 0) {
    error = path + ": the picture has no pixels";
    return false;
  }
  if (width > picture_max_side || height > picture_max_side) {
    error = path + ": " + std::to_string(width) + "x" + std::to_string(height) +
            " is larger than pvrenc reads (sides up to " + std::to_string(picture_max_side) +
            "); scale the picture down first";
    return false;
  }
  return true;
}

// A sample of 0..maxval as 8 bits, rounded to the nearest; samples above
// maxval (a broken file) count as maxval.
uint8_t scale_sample(uint32_t value, uint32_t maxval) {
  if (value >= maxval) return 255;
  return uint8_t((value * 255 + maxval / 2) / maxval);
}

bool read_whole_file(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// The picture with colours for its fully transparent pixels, spread from
// their visible neighbours over eight rounds (as far as a block's end
// colours look), wrapping at the edges as PVRTC does. Those colours never
// show; left as they are (often black), a block that mixes them with
// visible pixels spends its two colours on them instead of on alpha.
std::vector<uint8_t> spread_into_transparent(std::span<const uint8_t> rgba, uint32_t width,
                                             uint32_t height) {
  std::vector<uint8_t> result(rgba.begin(), rgba.end());
  const size_t count = size_t(width) * height;
  std::vector<uint8_t> known(count);
  for (size_t i = 0; i < count; ++i) known[i] = rgba[i * 4 + 3] != 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<uint8_t> next = known;
    bool spread = false;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const size_t at = size_t(y) * width + x;
        if (known[at]) continue;
        int sum[3] = {};
        int neighbours = 0;
        for (uint32_t dy = height - 1; dy <= height + 1; ++dy) {
          for (uint32_t dx = width - 1; dx <= width + 1; ++dx) {
            const size_t from = size_t((y + dy) % height) * width + (x + dx) % width;
            if (!known[from]) continue;
            for (int c = 0; c < 3; ++c) sum[c] += result[from * 4 + size_t(c)];
            ++neighbours;
          }
        }
        if (neighbours == 0) continue;
        for (int c = 0; c < 3; ++c) {
          result[at * 4 + size_t(c)] = uint8_t((sum[c] + neighbours / 2) / neighbours);
        }
        next[at] = 1;
        spread = true;
      }
    }
    if (!spread) break;
    known = std::move(next);
  }
  return result;
}

}  // namespace

bool pvrtc_encode_4bpp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                       bool alpha, std::vector<uint8_t>& data) {
  if (!pvr_valid_side(width) || !pvr_valid_side(height) ||
      rgba.size() != size_t(width) * height * 4) {
    return false;
  }
  // PVRTC covers at least 8 x 8 pixels; a smaller picture repeats.
  const uint32_t coded_width = std::max<uint32_t>(width, 8);
  const uint32_t coded_height = std::max<uint32_t>(height, 8);
  const uint32_t blocks_x = coded_width / 4;
  const uint32_t blocks_y = coded_height / 4;
  const std::vector<uint8_t> spread =
      alpha ? spread_into_transparent(rgba, width, height) : std::vector<uint8_t>();
  const std::span<const uint8_t> pixels_in = alpha ? std::span<const uint8_t>(spread) : rgba;
  auto source = [&](uint32_t x, uint32_t y, int c) -> int {
    const int value = pixels_in[(size_t(y % height) * width + x % width) * 4 + size_t(c)];
    return alpha || c != 3 ? value : 255;
  };

  // Colour words of every block, in Morton order; modulation 0 for now.
  data.assign(pvrtc_4bpp_size(width, height), 0);
  for (uint32_t by = 0; by < blocks_y; ++by) {
    for (uint32_t bx = 0; bx < blocks_x; ++bx) {
      // The block's end colours reach 2 pixels into the neighbours (with
      // the wrap-around), as far as the decoder blends them.
      std::array<Colour, 64> pixels;
      bool opaque = true;
      for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t x = (bx * 4 + coded_width - 2 + i % 8) % coded_width;
        const uint32_t y = (by * 4 + coded_height - 2 + i / 8) % coded_height;
        for (int c = 0; c < 4; ++c) pixels[i][c] = source(x, y, c);
        if (pixels[i][3] < 248) opaque = false;
      }
      Colour low;
      Colour high;
      block_end_colours(pixels, low, high);
      // Each channel rounds outwards, away from the other end colour, so
      // that the blends between the two still reach what lies in between.
      uint32_t low_up = 0;
      for (int c = 0; c < 4; ++c) {
        if (low[c] > high[c]) low_up |= 1u << c;
      }
      // Each end colour has a format of its own: one whose alpha lies nearer
      // 255 than 238 (the most the translucent format holds) is stored
      // opaque, so that the solid side of a soft edge stays solid.
      const bool low_opaque = opaque || low[3] >= 246.5;
      const bool high_opaque = opaque || high[3] >= 246.5;
      const uint32_t colour = pack_colour_a(low, low_opaque, low_up) |
                              pack_colour_b(high, high_opaque, ~low_up & 15) << 16;
      put_le32(data, size_t(pvrtc_block_index(blocks_x, blocks_y, bx, by)) * 8 + 4, colour);
    }
  }

  // What each pixel gets from colour A alone (modulation 0) and from B alone
  // (modulation 3): the decoder's own bilinear upscale of the end colours.
  const size_t pixel_count = size_t(coded_width) * coded_height;
  std::vector<uint8_t> only_a(pixel_count * 4);
  std::vector<uint8_t> only_b(pixel_count * 4);
  pvrtc_decode_4bpp(data, coded_width, coded_height, only_a);
  for (size_t block = 0; block < size_t(blocks_x) * blocks_y; ++block) {
    put_le32(data, block * 8, 0xFFFFFFFF);
  }
  pvrtc_decode_4bpp(data, coded_width, coded_height, only_b);

  // Per pixel the nearest of the four blends 0, 3/8, 5/8 and 1 of B.
  constexpr std::array<int, 4> weights = {0, 3, 5, 8};
  std::vector<uint32_t> modulation(size_t(blocks_x) * blocks_y, 0);
  for (uint32_t y = 0; y < coded_height; ++y) {
    for (uint32_t x = 0; x < coded_width; ++x) {
      const size_t at = (size_t(y) * coded_width + x) * 4;
      int best = 0;
      long best_error = std::numeric_limits<long>::max();
      // With alpha the error is mostly what shows: colours weighted by their
      // alpha, and alpha itself. A sixteenth of the plain colour error keeps
      // the colours under transparent pixels near the picture's, as linear
      // filtering blends them into the visible edge.
      const int source_alpha = source(x, y, 3);
      for (int m = 0; m < 4; ++m) {
        int blended[4];
        for (int c = 0; c < 4; ++c) {
          blended[c] = (only_a[at + c] * (8 - weights[m]) + only_b[at + c] * weights[m]) >> 3;
        }
        long error = 0;
        for (int c = 0; c < 4; ++c) {
          long difference = blended[c] - source(x, y, c);
          if (alpha && c < 3) {
            error += difference * difference / 16;
            difference = (blended[c] * blended[3] - source(x, y, c) * source_alpha) / 255;
          }
          error += difference * difference;
        }
        if (error < best_error) {
          best_error = error;
          best = m;
        }
      }
      modulation[size_t(y / 4) * blocks_x + x / 4] |= uint32_t(best) << (2 * ((y % 4) * 4 + x % 4));
    }
  }
  for (uint32_t by = 0; by < blocks_y; ++by) {
    for (uint32_t bx = 0; bx < blocks_x; ++bx) {
      put_le32(data, size_t(pvrtc_block_index(blocks_x, blocks_y, bx, by)) * 8,
               modulation[size_t(by) * blocks_x + bx]);
    }
  }
  return true;
}

std::vector<uint8_t> pvr_file_bytes(uint32_t width, uint32_t height, bool alpha,
                                    std::span<const uint8_t> data) {
  std::vector<uint8_t> file(pvr_header_size + data.size(), 0);
  put_le32(file, 0, uint32_t(pvr_header_size));
  put_le32(file, pvr_offset_height, height);
  put_le32(file, pvr_offset_width, width);
  put_le32(file, pvr_offset_mipmaps, 0);
  // PVRTC 4bpp (0x19), twiddled (0x200), alpha flag (0x8000).
  put_le32(file, pvr_offset_flags, 0x19 | 0x200 | (alpha ? 0x8000 : 0));
  put_le32(file, pvr_offset_data_length, uint32_t(data.size()));
  put_le32(file, pvr_offset_bits_per_pixel, 4);
  put_le32(file, pvr_offset_alpha_mask, alpha ? 1 : 0);
  std::memcpy(file.data() + pvr_offset_tag, "PVR!", 4);
  put_le32(file, pvr_offset_surfaces, 1);
  if (!data.empty()) std::memcpy(file.data() + pvr_header_size, data.data(), data.size());
  return file;
}

bool read_netpbm(const std::string& path, Picture& picture, std::string& error) {
  std::string text;
  if (!read_whole_file(path, text, error)) return false;
  size_t at = 2;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t maxval = 0;
  const bool bitmap = text.starts_with("P4");
  if (bitmap || text.starts_with("P5") || text.starts_with("P6")) {
    const char* name = bitmap ? "PBM" : text[1] == '5' ? "PGM" : "PPM";
    if (!parse_number(text, at, width) || !parse_number(text, at, height) ||
        (!bitmap && !parse_number(text, at, maxval)) || at >= text.size() ||
        !std::isspace(static_cast<unsigned char>(text[at]))) {
      error = path + ": bad " + name + " header";
      return false;
    }
    ++at;  // the one whitespace byte before the samples
    depth = text[1] == '6' ? 3 : 1;
    if (bitmap) maxval = 1;
  } else if (text.starts_with("P7")) {
    std::string tuple_type;
    while (true) {
      skip_space_and_comments(text, at);
      const size_t end = text.find_first_of(" \t\r\n", at);
      if (end == std::string::npos) {
        error = path + ": PAM header without ENDHDR";
        return false;
      }
      const std::string key = text.substr(at, end - at);
      at = end;
      if (key == "ENDHDR") {
        at = text.find('\n', at);
        if (at == std::string::npos) {
          error = path + ": PAM header without ENDHDR";
          return false;
        }
        ++at;
        break;
      }
      bool ok = true;
      if (key == "WIDTH") {
        ok = parse_number(text, at, width);
      } else if (key == "HEIGHT") {
        ok = parse_number(text, at, height);
      } else if (key == "DEPTH") {
        ok = parse_number(text, at, depth);
      } else if (key == "MAXVAL") {
        ok = parse_number(text, at, maxval);
      } else if (key == "TUPLTYPE") {
        skip_space_and_comments(text, at);
        const size_t stop = text.find_first_of("\r\n", at);
        tuple_type = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
        at = stop == std::string::npos ? text.size() : stop;
      } else {
        ok = false;
      }
      if (!ok) {
        error = path + ": bad PAM header line " + key;
        return false;
      }
    }
    if (depth < 1 || depth > 4) {
      error = path + ": PAM depth must be 1 to 4";
      return false;
    }
  } else {
    error = path + ": not a PNG or binary PNM (P4, P5, P6 or P7) file";
    return false;
  }
  if (maxval < 1 || maxval > 65535) {
    error = path + ": maxval " + std::to_string(maxval) + " is outside 1 to 65535";
    return false;
  }
  if (!check_readable(path, width, height, error)) return false;
  // Samples of a maxval above 255 take two bytes, most significant first;
  // a PBM row packs eight pixels a byte, 1 for black.
  const size_t sample_bytes = maxval > 255 ? 2 : 1;
  const size_t row_bytes = bitmap ? (size_t(width) + 7) / 8 : size_t(width) * depth * sample_bytes;
  if (text.size() - at < row_bytes * height) {
    error = path + ": fewer samples than the header promises";
    return false;
  }
  picture.width = width;
  picture.height = height;
  picture.has_alpha = depth == 2 || depth == 4;
  picture.rgba.resize(size_t(width) * height * 4);
  const auto* samples = reinterpret_cast<const uint8_t*>(text.data() + at);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = samples + row_bytes * y;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* out = &picture.rgba[(size_t(y) * width + x) * 4];
      if (bitmap) {
        const bool black = (row[x / 8] >> (7 - x % 8)) & 1;
        out[0] = out[1] = out[2] = black ? 0 : 255;
        out[3] = 255;
        continue;
      }
      uint8_t tuple[4] = {};
      for (uint32_t c = 0; c < depth; ++c) {
        const uint8_t* in = row + (size_t(x) * depth + c) * sample_bytes;
        tuple[c] = scale_sample(sample_bytes == 2 ? uint32_t(in[0]) << 8 | in[1] : in[0], maxval);
      }
      if (depth <= 2) {
        out[0] = out[1] = out[2] = tuple[0];
        out[3] = depth == 2 ? tuple[1] : 255;
      } else {
        out[0] = tuple[0];
        out[1] = tuple[1];
        out[2] = tuple[2];
        out[3] = depth == 4 ? tuple[3] : 255;
      }
    }
  }
  return true;
}

bool read_raw_rgba(const std::string& path, uint32_t width, uint32_t height, Picture& picture,
                   std::string& error) {
  if (!check_readable(path, width, height, error)) return false;
  std::string text;
  if (!read_whole_file(path, text, error)) return false;
  if (text.size() != size_t(width) * height * 4) {
    error = path + ": expected " + std::to_string(size_t(width) * height * 4) + " bytes of RGBA";
    return false;
  }
  picture.width = width;
  picture.height = height;
  picture.has_alpha = true;
  picture.rgba.assign(text.begin(), text.end());
  return true;
}

bool write_pam(const std::string& path, const Picture& picture) {
  std::ofstream out(path, std::ios::binary);
  const int depth = picture.has_alpha ? 4 : 3;
  out << "P7\nWIDTH " << picture.width << "\nHEIGHT " << picture.height << "\nDEPTH " << depth
      << "\nMAXVAL 255\nTUPLTYPE " << (picture.has_alpha ? "RGB_ALPHA" : "RGB") << "\nENDHDR\n";
  for (size_t i = 0; i < size_t(picture.width) * picture.height; ++i) {
    out.write(reinterpret_cast<const char*>(&picture.rgba[i * 4]), depth);
  }
  return bool(out);
}

double rgba_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b, int channels) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    for (int c = 0; c < channels; ++c) {
      const double difference = double(a[i + size_t(c)]) - double(b[i + size_t(c)]);
      sum += difference * difference;
      ++count;
    }
  }
  if (count == 0 || sum == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

double alpha_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = 3; i < a.size() && i < b.size(); i += 4) {
    const double difference = double(a[i]) - double(b[i]);
    sum += difference * difference;
    ++count;
  }
  if (count == 0 || sum == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(count)));
}
