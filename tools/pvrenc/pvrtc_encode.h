// Writing legacy PVR files: a PVRTC 4bpp encoder for RGBA pictures, the
// 52-byte header, and readers for the picture formats the pvrenc tool takes
// (binary PPM and PAM, raw RGBA).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom
  bool has_alpha = false;     // the source carried an alpha channel
};

// Encodes an RGBA picture (power-of-two sides of at most pvr_max_side) as
// PVRTC 4bpp, level 0 only. With `alpha` false the blocks are all opaque.
// False when the sizes do not fit.
bool pvrtc_encode_4bpp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                       bool alpha, std::vector<uint8_t>& data);

// The whole file: header (alpha mask 1 and the alpha flag when `alpha`) and data.
std::vector<uint8_t> pvr_file_bytes(uint32_t width, uint32_t height, bool alpha,
                                    std::span<const uint8_t> data);

// Reads a binary PPM (P6) or PAM (P7: GRAYSCALE, GRAYSCALE_ALPHA, RGB,
// RGB_ALPHA) picture with a maxval of 255. On failure `error` says why.
bool read_netpbm(const std::string& path, Picture& picture, std::string& error);
// Reads width * height RGBA bytes.
bool read_raw_rgba(const std::string& path, uint32_t width, uint32_t height, Picture& picture,
                   std::string& error);
// Writes a PAM (P7) picture, RGB_ALPHA when `picture.has_alpha`, else RGB.
bool write_pam(const std::string& path, const Picture& picture);

// Peak signal-to-noise ratio in dB over the first `channels` channels of
// two RGBA buffers of equal size (infinity when they are equal).
double rgba_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b, int channels);
// The same over the alpha channel alone.
double alpha_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b);
