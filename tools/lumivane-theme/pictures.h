// One theme picture as the splash loads it for a screen of a given size:
// whether it decodes, what size it has and what part of it shows, and in
// plain words why not or what is damaged.
#pragma once

#include <cstdint>
#include <string>

struct PictureVerdict {
  bool decodes = false;        // the splash gets an image from it
  bool blocks = false;         // opening it holds the splash at start-up for ever
  uint32_t width = 0;          // the whole picture, from its header (0 when unknown)
  uint32_t height = 0;
  uint32_t shown_width = 0;    // the centred part the splash decodes and shows
  uint32_t shown_height = 0;
  std::string fault;           // when it does not decode: why
  std::string damage;          // when it decodes with damaged data: what is wrong
  std::string damage_shown;    // and how the splash shows it ("" when the shown part is whole)
  bool damage_harmless = false; // stray bytes libjpeg skips: the picture shows whole
  std::string cost_warning;    // when it decodes but costs the boot far more than it need
};

// Decodes `path` as the splash does, with the same window and limits.
PictureVerdict picture_examine(const std::string& path, uint32_t screen_width,
                               uint32_t screen_height);

// "1280x720"
std::string picture_size_text(uint32_t width, uint32_t height);
