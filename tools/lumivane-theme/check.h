// lumivane-theme check: reads an installation as the splash does, through
// the product's own theme, JPEG, PVR and playlist code, and reports what the
// boot will show and what is wrong, each problem with its path and what the
// splash does about it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/state.h"
#include "tools/lumivane-theme/report.h"

struct CheckOptions {
  uint32_t screen_width = 854;
  uint32_t screen_height = 480;
};

// What a boot of the installation shows, for the preview's captions.
struct ThemePlan {
  SplashStyle style = STYLE_NONE;
  std::string theme;                       // the theme the splash goes by
  std::vector<std::string> shown_pictures; // file names, in the order they are shown
  bool video = false;                      // some video of the video phase plays
};

// Examines the installation under $LUMIVANE_SYSROOT (set by the caller).
Report check_installation(const CheckOptions& options, ThemePlan& plan);
