/*
 * Works out the sides a picture can be brought to, words the refusal when they do not fit, and
 * does the scaling or padding. Scaling first computes, for each axis, which source pixels feed
 * each output pixel and how strongly, then runs one pass per axis over alpha-weighted colours and
 * divides the alpha out again at the end. Padding fills a larger picture and copies the source
 * rows into its middle unchanged.
 */
#include "tools/pvrenc/picture_fit.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "gl/pvrtc.h"

namespace {

std::string sides_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Doubles from 1 until the side is reached: 600 gives 1024, 512 stays 512, and 0 gives 1.
uint32_t next_power_of_two(uint32_t side) {
  uint32_t power = 1;
  while (power < side) power *= 2;
  return power;
}

// The source pixels that make one output pixel along an axis, with their
// weights (summing to 1).
using Taps = std::vector<std::pair<uint32_t, float>>;

// A triangle filter reaching one output pixel to each side, in source pixels
// at least one: bilinear interpolation when growing, a weighted average of
// every covered source pixel when shrinking. Edges repeat the last pixel.
std::vector<Taps> axis_taps(uint32_t source, uint32_t target) {
  // Growing 2 pixels to 4 gives ratio 0.5 and reach 1; output 1 then has its centre at 0.25 and
  // takes 0.75 of pixel 0 and 0.25 of pixel 1. Shrinking 4 to 2 gives ratio 2 and reach 2; output
  // 0 has its centre at 0.5 and draws on positions -1 to 2.
  const double ratio = double(source) / target;
  const double reach = std::max(1.0, ratio);
  std::vector<Taps> all(target);
  for (uint32_t i = 0; i < target; ++i) {
    // The halves convert between pixel centres and indices. Without them the picture would shift
    // when scaled; with equal sides the centre is exactly i and the pixel is copied.
    const double centre = (i + 0.5) * ratio - 0.5;
    double total = 0;
    Taps& taps = all[i];
    for (auto x = int64_t(std::ceil(centre - reach)); x <= int64_t(std::floor(centre + reach));
         ++x) {
      const double weight = 1 - std::abs(double(x) - centre) / reach;
      if (weight <= 0) continue;
      // A position outside the picture is clamped to the edge, so the same index can appear twice
      // in one list; the weights simply add up.
      taps.emplace_back(uint32_t(std::clamp<int64_t>(x, 0, int64_t(source) - 1)), float(weight));
      total += weight;
    }
    // The raw weights need not sum to 1 (0.25, 0.75, 0.75 and 0.25 sum to 2 in the shrinking
    // case), and without this division the brightness would change.
    for (auto& tap : taps) tap.second = float(tap.second / total);
  }
  return all;
}

// Colour multiplied by alpha (0..255), then alpha.
using Premultiplied = std::array<float, 4>;

// Averaging plain colours would let the hidden colour of transparent pixels bleed into visible
// ones. Alpha itself stays unscaled, as it is the weight to divide by later.
Premultiplied premultiplied(const uint8_t* pixel) {
  const float a = pixel[3] / 255.0f;
  return {pixel[0] * a, pixel[1] * a, pixel[2] * a, float(pixel[3])};
}

// One pass along x or y: each output pixel (x, y) of out_width x out_height
// sums the taps of its column (along x) or row (along y) read from `read`.
template <typename Read, typename Write>
void resample_axis(bool along_x, uint32_t out_width, uint32_t out_height,
                   const std::vector<Taps>& taps, Read read, Write write) {
  for (uint32_t y = 0; y < out_height; ++y) {
    for (uint32_t x = 0; x < out_width; ++x) {
      Premultiplied sum{};
      for (const auto& [index, weight] : taps[along_x ? x : y]) {
        // Only the coordinate along the filtered axis comes from the tap; the other passes
        // straight through, so the source of a pass must already have the output's size on that
        // other axis.
        const Premultiplied p = along_x ? read(index, y) : read(x, index);
        for (int c = 0; c < 4; ++c) sum[c] += weight * p[c];
      }
      write(x, y, sum);
    }
  }
}

}  // namespace

uint32_t fit_resized_side(uint32_t side) { return std::min(next_power_of_two(side), pvr_max_side); }

uint32_t fit_padded_side(uint32_t side) { return next_power_of_two(side); }

std::string fit_refusal(uint32_t width, uint32_t height) {
  if (pvr_valid_side(width) && pvr_valid_side(height)) return "";
  std::string message = sides_text(width, height) +
                        ": each side must be a power of two from 1 to " +
                        std::to_string(pvr_max_side) + "; ";
  const std::string resized = sides_text(fit_resized_side(width), fit_resized_side(height));
  // Padding cannot make a side smaller, so --pad is offered only when neither side is over the
  // limit.
  if (width > pvr_max_side || height > pvr_max_side) {
    return message + "scale the picture down, or give --resize (scales it to " + resized + ")";
  }
  return message + "scale or pad the picture, or give --resize (scales it to " + resized +
         ") or --pad (pads it to " + sides_text(fit_padded_side(width), fit_padded_side(height)) +
         ")";
}

Picture picture_resize(const Picture& picture, uint32_t width, uint32_t height) {
  const uint32_t source_width = picture.width;
  const uint32_t source_height = picture.height;
  const std::vector<Taps> taps_x = axis_taps(source_width, width);
  const std::vector<Taps> taps_y = axis_taps(source_height, height);
  auto source = [&](uint32_t x, uint32_t y) {
    return premultiplied(&picture.rgba[(size_t(y) * source_width + x) * 4]);
  };

  Picture result;
  result.width = width;
  result.height = height;
  result.has_alpha = picture.has_alpha;
  result.rgba.resize(size_t(width) * height * 4);
  auto store = [&](uint32_t x, uint32_t y, const Premultiplied& sum) {
    uint8_t* out = &result.rgba[(size_t(y) * width + x) * 4];
    const float alpha = std::clamp(sum[3], 0.0f, 255.0f);
    for (int c = 0; c < 3; ++c) {
      // Undoes the weighting. Opaque red averaged equally with a fully transparent pixel gives red
      // 127.5 and alpha 127.5, which comes back as red 255 with alpha 128. Zero alpha has no
      // colour to recover and must not be divided by.
      const float colour = alpha > 0 ? sum[c] * 255.0f / alpha : 0.0f;
      out[c] = uint8_t(std::lround(std::clamp(colour, 0.0f, 255.0f)));
    }
    out[3] = uint8_t(std::lround(alpha));
  };

  // Two passes through a buffer of premultiplied pixels; the axis whose
  // pass leaves the smaller buffer goes first.
  std::vector<Premultiplied> middle;
  // For 100x50 scaled to 64x64, going along x first needs 64x50 = 3200 pixels in between, and
  // along y first 100x64 = 6400, so x goes first. Keeping floats in between means rounding happens
  // once, in `store`.
  if (size_t(width) * source_height <= size_t(source_width) * height) {
    middle.resize(size_t(width) * source_height);
    resample_axis(true, width, source_height, taps_x, source,
                  [&](uint32_t x, uint32_t y, const Premultiplied& p) { middle[size_t(y) * width + x] = p; });
    resample_axis(false, width, height, taps_y,
                  [&](uint32_t x, uint32_t y) { return middle[size_t(y) * width + x]; }, store);
  } else {
    middle.resize(size_t(source_width) * height);
    resample_axis(false, source_width, height, taps_y, source,
                  [&](uint32_t x, uint32_t y, const Premultiplied& p) {
                    middle[size_t(y) * source_width + x] = p;
                  });
    resample_axis(true, width, height, taps_x,
                  [&](uint32_t x, uint32_t y) { return middle[size_t(y) * source_width + x]; },
                  store);
  }
  return result;
}

Picture picture_pad(const Picture& picture, uint32_t width, uint32_t height,
                    std::array<uint8_t, 4> fill) {
  Picture result;
  // Never smaller than the picture, so the margins below cannot wrap below zero and every source
  // row fits.
  result.width = std::max(width, picture.width);
  result.height = std::max(height, picture.height);
  result.has_alpha = picture.has_alpha;
  result.rgba.resize(size_t(result.width) * result.height * 4);
  for (size_t i = 0; i < result.rgba.size(); i += 4) {
    std::copy(fill.begin(), fill.end(), result.rgba.begin() + ptrdiff_t(i));
  }
  // Integer division rounds down: a width of 5 in 8 leaves 1 pixel on the left and 2 on the right.
  const uint32_t left = (result.width - picture.width) / 2;
  const uint32_t top = (result.height - picture.height) / 2;
  const size_t row_bytes = size_t(picture.width) * 4;
  for (uint32_t y = 0; y < picture.height; ++y) {
    // Rows are copied one by one because the two pictures differ in row length; the offset is
    // counted in pixels of the result, then turned into bytes.
    std::copy_n(&picture.rgba[row_bytes * y], row_bytes,
                &result.rgba[((size_t(top) + y) * result.width + left) * 4]);
  }
  return result;
}
