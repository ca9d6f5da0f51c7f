// Reading PNG pictures for pvrenc through libpng: every colour type and bit
// depth, interlaced or not, becomes 8-bit RGBA by libpng's own transforms.
#pragma once

#include <string>

#include "tools/pvrenc/pvrtc_encode.h"

// True when the file starts with the PNG signature.
bool png_is_png(const std::string& path);

// Reads a PNG picture of sides up to picture_max_side as 8-bit RGBA:
// palettes expand to their colours, grey to RGB, a tRNS chunk to alpha, 16-bit
// samples scale to 8 bits (rounded). Samples stay as stored: gamma, sRGB and
// colour-profile chunks are not applied. `has_alpha` is set when some pixel
// is not opaque. On failure `picture` is unchanged and `error` says why.
bool png_read(const std::string& path, Picture& picture, std::string& error);
