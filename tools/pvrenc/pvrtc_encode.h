// Writing legacy PVR files: a PVRTC 4bpp encoder for RGBA pictures, the
// 52-byte header, and readers for the picture formats the pvrenc tool takes
// besides PNG (binary PNM, raw RGBA).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom
  // PNM and raw: the source carried an alpha channel. PNG: some pixel is
  // not opaque.
  bool has_alpha = false;
};

// Largest side the readers take, twice the largest texture side: enough for
// --resize to scale a picture down, small enough that a lying header cannot
// ask for more than 256 MiB of pixels.
constexpr uint32_t picture_max_side = 8192;

// Encodes an RGBA picture (power-of-two sides of at most pvr_max_side) as
// PVRTC 4bpp, level 0 only. With `alpha` false the blocks are all opaque.
// With `alpha` the encoding aims at what shows: fully transparent pixels take
// their visible neighbours' colour, and colours count by their alpha.
// False when the sizes do not fit.
bool pvrtc_encode_4bpp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                       bool alpha, std::vector<uint8_t>& data);

// The whole file: header (alpha mask 1 and the alpha flag when `alpha`) and data.
std::vector<uint8_t> pvr_file_bytes(uint32_t width, uint32_t height, bool alpha,
                                    std::span<const uint8_t> data);

// Reads a binary PBM (P4), PGM (P5), PPM (P6) or PAM (P7: depth 1 to 4,
// grey, grey and alpha, RGB, RGB and alpha) picture of any size up to
// picture_max_side. Samples of any maxval up to 65535 are scaled to 8 bits,
// rounded to the nearest. On failure `error` says why.
bool read_netpbm(const std::string& path, Picture& picture, std::string& error);
// Reads width * height RGBA bytes (sides up to picture_max_side).
bool read_raw_rgba(const std::string& path, uint32_t width, uint32_t height, Picture& picture,
                   std::string& error);
// Writes a PAM (P7) picture, RGB_ALPHA when `picture.has_alpha`, else RGB.
bool write_pam(const std::string& path, const Picture& picture);

// Peak signal-to-noise ratio in dB over the first `channels` channels of
// two RGBA buffers of equal size (infinity when they are equal).
double rgba_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b, int channels);
// The same over the alpha channel alone.
double alpha_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b);
