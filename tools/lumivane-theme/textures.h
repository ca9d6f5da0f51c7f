// One PVR texture as the GL code loads it: whether the splash takes it,
// whether the software PVRTC decoder handles it, and in plain words why not.
#pragma once

#include <cstdint>
#include <string>

struct TextureVerdict {
  bool loads = false;     // the splash makes the texture from it (as garbage when `fault` is set)
  uint32_t width = 0;
  uint32_t height = 0;
  bool alpha = false;     // uploaded as RGBA (non-zero alpha mask)
  uint32_t mipmaps = 0;   // levels after the base level (the splash uses level 0 only)
  std::string fault;      // why it does not load, or why it loads as garbage
};

TextureVerdict texture_examine(const std::string& path);
