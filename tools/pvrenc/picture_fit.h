// Bringing a picture to sides the splash takes (powers of two from 1 to
// pvr_max_side): the check with its message for the author, and pvrenc's
// --resize and --pad.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/pvrenc/pvrtc_encode.h"

// The side --resize gives: the next power of two, or pvr_max_side for a
// side above it.
uint32_t fit_resized_side(uint32_t side);

// The side --pad gives: the next power of two (above pvr_max_side when the
// side is).
uint32_t fit_padded_side(uint32_t side);

// Why a picture of these sides is refused and what would make it fit,
// naming the sides --resize and (where it can) --pad would give. Empty when
// both sides fit.
std::string fit_refusal(uint32_t width, uint32_t height);

// The picture scaled to width x height, each axis on its own (a texture is
// stretched over its quad anyway). Bilinear where a side grows; where it
// shrinks, a triangle filter as wide as the scale, so every source pixel
// counts. Colours are weighted by alpha, so that transparent pixels lend
// none of their colour to their neighbours; a pixel that comes out fully
// transparent is black.
Picture picture_resize(const Picture& picture, uint32_t width, uint32_t height);

// The picture in the centre of a width x height picture (no smaller) filled
// with `fill` (RGBA); an odd margin leaves the extra pixel on the right or
// at the bottom.
Picture picture_pad(const Picture& picture, uint32_t width, uint32_t height,
                    std::array<uint8_t, 4> fill);
