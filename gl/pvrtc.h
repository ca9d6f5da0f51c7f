// Legacy PVR texture files (52-byte header, PVRTC 4 bits per pixel): reading
// and checking a file, and decoding PVRTC in software for GL drivers that
// cannot sample it. Needs no GL, so the encoder tool can share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG and GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG.
constexpr uint32_t pvr_format_rgba_4bpp = 0x8C02;
constexpr uint32_t pvr_format_rgb_4bpp = 0x8C00;

constexpr size_t pvr_header_size = 52;
// Largest side accepted: beyond what any handset GPU samples, small enough
// that a decoded level stays within 64 MiB.
constexpr uint32_t pvr_max_side = 4096;

// Header fields, offsets in bytes (little-endian 32-bit words).
constexpr size_t pvr_offset_height = 4;
constexpr size_t pvr_offset_width = 8;
constexpr size_t pvr_offset_mipmaps = 12;
constexpr size_t pvr_offset_flags = 16;
constexpr size_t pvr_offset_data_length = 20;
constexpr size_t pvr_offset_bits_per_pixel = 24;
constexpr size_t pvr_offset_alpha_mask = 40;
constexpr size_t pvr_offset_tag = 44;
constexpr size_t pvr_offset_surfaces = 48;

struct PvrFile {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t gl_format = 0;     // pvr_format_rgba_4bpp when the alpha mask is non-zero
  std::vector<uint8_t> data;  // the header's data length in bytes, all levels
};

// A power of two of at most pvr_max_side: the sides that are read, decoded
// and encoded.
bool pvr_valid_side(uint32_t side);

// Reads and checks a PVR file: a full header, the tag "PVR!", power-of-two
// sides of at most pvr_max_side, a data length that covers level 0 and that
// the file really holds. Anything else is refused (false) before the data is
// allocated; so is a file whose data the memory cannot hold.
bool pvr_read_file(const char* path, PvrFile& file);

// Bytes of PVRTC 4bpp data that a level of this size takes (PVRTC pads each
// side to at least 8 pixels, so never less than 32).
size_t pvrtc_4bpp_size(uint32_t width, uint32_t height);

// Bytes of level 0 at the start of the file's data: what goes to the driver
// as the base level. Mipmap levels follow it in the data and are not part of
// it. 0 when the data does not hold a whole level 0.
size_t pvr_level0_size(const PvrFile& file);

// Offset, in 8-byte blocks, of block (x, y) in a grid of blocks_x by
// blocks_y blocks (both powers of two): PVRTC's Morton order, with the low
// bits of y and x interleaved and the larger side's remaining bits on top.
uint32_t pvrtc_block_index(uint32_t blocks_x, uint32_t blocks_y, uint32_t x, uint32_t y);

// Decodes level 0 of PVRTC 4bpp data into RGBA bytes, rows in stored order.
// False (and `rgba` untouched) when a side is not a power of two, a side is
// above pvr_max_side, `data` is shorter than pvrtc_4bpp_size or `rgba` is not
// exactly width * height * 4 bytes, and when its working memory cannot be had.
bool pvrtc_decode_4bpp(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                       std::span<uint8_t> rgba);
