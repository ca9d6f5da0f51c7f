#include "gl/pvrtc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

uint32_t read_le32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

// The decoder works on one pixel's eight channels at once: colour A's r, g,
// b, a in lanes 0-3 and colour B's in lanes 4-7, as one 128-bit vector of
// 16-bit lanes (GCC/Clang vector extension; every value stays below 2^12).
typedef int16_t Lanes __attribute__((vector_size(16)));

// One 64-bit PVRTC block, unpacked. Colours hold 5 bits for red, green and
// blue and 4 bits for alpha, as the two stored colours expand to.
struct Block {
  Lanes colours;
  // Weight of colour B in eighths for each pixel, row by row; punch_through
  // marks the pixels whose alpha is forced to 0.
  std::array<uint8_t, 16> weight;
  uint16_t punch_through;  // bit i for pixel i
};

// Weight of colour B in eighths for each 2-bit modulation value.
constexpr std::array<int, 4> weights_standard = {0, 3, 5, 8};
constexpr std::array<int, 4> weights_punch_through = {0, 4, 4, 8};

int16_t widen4(uint32_t v) { return int16_t(v << 1 | v >> 3); }
int16_t widen3(uint32_t v) { return int16_t(v << 2 | v >> 1); }

// Colour A sits in the low half of the colour word, B in the high half; the
// top bit of each half says opaque (RGB 554 / 555) or translucent (ARGB 3443 / 3444).
Block unpack_block(uint32_t modulation, uint32_t colour) {
  Block block{};
  const uint32_t a = colour & 0xFFFF;
  if (a & 0x8000) {
    block.colours[0] = int16_t((a >> 10) & 31);
    block.colours[1] = int16_t((a >> 5) & 31);
    block.colours[2] = widen4((a >> 1) & 15);
    block.colours[3] = 15;
  } else {
    block.colours[0] = widen4((a >> 8) & 15);
    block.colours[1] = widen4((a >> 4) & 15);
    block.colours[2] = widen3((a >> 1) & 7);
    block.colours[3] = int16_t(((a >> 12) & 7) << 1);
  }
  const uint32_t b = colour >> 16;
  if (b & 0x8000) {
    block.colours[4] = int16_t((b >> 10) & 31);
    block.colours[5] = int16_t((b >> 5) & 31);
    block.colours[6] = int16_t(b & 31);
    block.colours[7] = 15;
  } else {
    block.colours[4] = widen4((b >> 8) & 15);
    block.colours[5] = widen4((b >> 4) & 15);
    block.colours[6] = widen4(b & 15);
    block.colours[7] = int16_t(((b >> 12) & 7) << 1);
  }
  // In the punch-through mode (mode bit set) modulation value 2 is the
  // midpoint with alpha forced to 0.
  const bool punch_mode = (colour & 1) != 0;
  for (int i = 0; i < 16; ++i) {
    const uint32_t bits = (modulation >> (2 * i)) & 3;
    block.weight[i] = uint8_t(punch_mode ? weights_punch_through[bits] : weights_standard[bits]);
    if (punch_mode && bits == 2) block.punch_through |= uint16_t(1u << i);
  }
  return block;
}

// Per weight w: the factors (8 - w) for colour A's lanes and w for B's.
constexpr std::array<Lanes, 9> blend_factors = [] {
  std::array<Lanes, 9> factors{};
  for (int w = 0; w <= 8; ++w) {
    const auto a = int16_t(8 - w);
    const auto b = int16_t(w);
    factors[w] = Lanes{a, a, a, a, b, b, b, b};
  }
  return factors;
}();

// Decodes a texture whose sides are powers of two of at least 8.
void decode_padded(const uint8_t* data, uint32_t width, uint32_t height, uint8_t* rgba,
                   uint32_t out_width, uint32_t out_height) {
  const uint32_t blocks_x = width / 4;
  const uint32_t blocks_y = height / 4;
  // The Morton index is the OR of a part from x and a part from y.
  std::vector<uint32_t> x_part(blocks_x);
  for (uint32_t x = 0; x < blocks_x; ++x) x_part[x] = pvrtc_block_index(blocks_x, blocks_y, x, 0);
  std::vector<Block> blocks(size_t(blocks_x) * blocks_y);
  for (uint32_t y = 0; y < blocks_y; ++y) {
    const uint32_t y_part = pvrtc_block_index(blocks_x, blocks_y, 0, y);
    for (uint32_t x = 0; x < blocks_x; ++x) {
      const uint8_t* word = data + size_t(x_part[x] | y_part) * 8;
      blocks[size_t(y) * blocks_x + x] = unpack_block(read_le32(word), read_le32(word + 4));
    }
  }

  // Colour lanes widen 5 bits to 8 as (s >> 6) + (s >> 1), alpha lanes 4
  // bits as (s >> 4) + s, where s is 16 x the bilinear value.
  const Lanes colour_lanes = {-1, -1, -1, 0, -1, -1, -1, 0};

  // Each block's two colours stand at the block's centre, pixel (2, 2), and
  // are bilinearly upscaled between neighbouring centres, wrapping at the
  // edges. `column` holds, for the current row, the vertical blend of each
  // block column's two neighbours, scaled by 4.
  std::vector<Lanes> column(blocks_x);
  for (uint32_t py = 0; py < out_height; ++py) {
    const uint32_t yy = (py + height - 2) & (height - 1);
    const int16_t fy = int16_t(yy & 3);
    const Block* top = &blocks[size_t(yy >> 2) * blocks_x];
    const Block* bottom = &blocks[size_t(((yy >> 2) + 1) & (blocks_y - 1)) * blocks_x];
    for (uint32_t bx = 0; bx < blocks_x; ++bx) {
      column[bx] = top[bx].colours * int16_t(4 - fy) + bottom[bx].colours * fy;
    }
    // Window wx spans the pixels from the centre of block column wx to the
    // centre of the next, x = 4 wx + 2 ... 4 wx + 5 (wrapping).
    const Block* own_row = &blocks[size_t(py >> 2) * blocks_x];
    const uint32_t row_in_block = (py & 3) * 4;
    uint8_t* out_row = rgba + size_t(py) * out_width * 4;
    for (uint32_t wx = 0; wx < blocks_x; ++wx) {
      const Lanes left = column[wx];
      const Lanes step = column[(wx + 1) & (blocks_x - 1)] - left;
      Lanes s = left * int16_t(4);
      for (uint32_t fx = 0; fx < 4; ++fx, s += step) {
        const uint32_t px = (4 * wx + 2 + fx) & (width - 1);
        if (px >= out_width) continue;
        const Lanes widened = (((s >> 6) + (s >> 1)) & colour_lanes) | (((s >> 4) + s) & ~colour_lanes);
        const Block& own = own_row[px >> 2];
        const uint32_t pixel = row_in_block + (px & 3);
        const Lanes weighted = widened * blend_factors[own.weight[pixel]];
        // Colour A's share plus colour B's, swapped into the same lanes.
        const Lanes swapped = __builtin_shufflevector(weighted, weighted, 4, 5, 6, 7, 0, 1, 2, 3);
        const Lanes blended = (weighted + swapped) >> 3;
        uint8_t* out = out_row + size_t(px) * 4;
        out[0] = uint8_t(blended[0]);
        out[1] = uint8_t(blended[1]);
        out[2] = uint8_t(blended[2]);
        out[3] = (own.punch_through >> pixel) & 1 ? 0 : uint8_t(blended[3]);
      }
    }
  }
}

}  // namespace

bool pvr_valid_side(uint32_t side) {
  return side != 0 && (side & (side - 1)) == 0 && side <= pvr_max_side;
}

size_t pvrtc_4bpp_size(uint32_t width, uint32_t height) {
  return size_t(std::max<uint32_t>(width, 8)) * std::max<uint32_t>(height, 8) / 2;
}

size_t pvr_level0_size(const PvrFile& file) {
  const size_t size = pvrtc_4bpp_size(file.width, file.height);
  return file.data.size() < size ? 0 : size;
}

uint32_t pvrtc_block_index(uint32_t blocks_x, uint32_t blocks_y, uint32_t x, uint32_t y) {
  const uint32_t min_side = std::min(blocks_x, blocks_y);
  uint32_t index = 0;
  uint32_t shift = 0;
  for (uint32_t bit = 1; bit < min_side; bit <<= 1, ++shift) {
    if (y & bit) index |= 1u << (2 * shift);
    if (x & bit) index |= 1u << (2 * shift + 1);
  }
  const uint32_t rest = blocks_x > blocks_y ? x : y;
  return index | (rest >> shift) << (2 * shift);
}

bool pvrtc_decode_4bpp(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                       std::span<uint8_t> rgba) {
  if (!pvr_valid_side(width) || !pvr_valid_side(height)) return false;
  if (data.size() < pvrtc_4bpp_size(width, height)) return false;
  if (rgba.size() != size_t(width) * height * 4) return false;

  const uint32_t padded_width = std::max<uint32_t>(width, 8);
  const uint32_t padded_height = std::max<uint32_t>(height, 8);
  // The decoder's working memory (a few bytes a pixel) may be more than the
  // process can have: that fails this decode, not the process.
  try {
    if (padded_width == width && padded_height == height) {
      decode_padded(data.data(), width, height, rgba.data(), width, height);
      return true;
    }
    // Below 8 pixels a side the data still describes an 8-pixel side; decode
    // that and keep the top-left corner.
    std::vector<uint8_t> padded(size_t(padded_width) * padded_height * 4);
    decode_padded(data.data(), padded_width, padded_height, padded.data(), padded_width,
                  padded_height);
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(rgba.data() + size_t(y) * width * 4,
                  padded.data() + size_t(y) * padded_width * 4, size_t(width) * 4);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool pvr_read_file(const char* path, PvrFile& file) {
  // Opened without blocking and refused unless a regular file, so that a
  // FIFO or a device at the path cannot hold the caller.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  FilePtr stream(fdopen(fd, "rb"));
  if (!stream) {
    close(fd);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;

  std::array<uint8_t, pvr_header_size> header{};
  if (std::fread(header.data(), 1, header.size(), stream.get()) != header.size()) return false;
  if (std::memcmp(header.data() + pvr_offset_tag, "PVR!", 4) != 0) return false;

  const uint32_t height = read_le32(header.data() + pvr_offset_height);
  const uint32_t width = read_le32(header.data() + pvr_offset_width);
  const uint32_t data_length = read_le32(header.data() + pvr_offset_data_length);
  if (!pvr_valid_side(width) || !pvr_valid_side(height)) return false;
  if (data_length < pvrtc_4bpp_size(width, height)) return false;

  // The header's data length is checked against what the file holds before
  // anything that large is allocated.
  if (uint64_t(info.st_size) < pvr_header_size + uint64_t(data_length)) return false;

  std::vector<uint8_t> data;
  // A 32-bit build cannot hold a vector above 2 GiB.
  if (static_cast<uint64_t>(data_length) > data.max_size()) return false;
  try {
    data.resize(data_length);
  } catch (const std::bad_alloc&) {
    return false;  // a file the memory cannot hold now is refused like a broken one
  }
  if (std::fread(data.data(), 1, data.size(), stream.get()) != data.size()) return false;

  file.width = width;
  file.height = height;
  file.gl_format = read_le32(header.data() + pvr_offset_alpha_mask) != 0 ? pvr_format_rgba_4bpp
                                                                         : pvr_format_rgb_4bpp;
  file.data = std::move(data);
  return true;
}
