// pvrenc-demo-pictures: draws the six pictures of the demo theme's GL
// textures as PAM files, for pvrenc to encode at build time.
//
//   pvrenc-demo-pictures OUTPUT_DIR
//
// Writes OUTPUT_DIR/<name>.pam for each texture name of the opengl theme.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "tools/pvrenc/pvrtc_encode.h"

namespace {

struct Rgba {
  double r, g, b, a;  // 0..1
};

double smoothstep(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

Picture draw(uint32_t size, bool alpha, const std::function<Rgba(double, double)>& shade) {
  Picture picture;
  picture.width = picture.height = size;
  picture.has_alpha = alpha;
  picture.rgba.resize(size_t(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      // Coordinates from -1 to 1 across the picture, taken at pixel centres,
      // y upwards: GL shows the first row at the bottom.
      const Rgba c = shade((x + 0.5) / size * 2 - 1, 1 - (y + 0.5) / size * 2);
      uint8_t* out = &picture.rgba[(size_t(y) * size + x) * 4];
      for (int i = 0; i < 4; ++i) {
        const double v = i == 0 ? c.r : i == 1 ? c.g : i == 2 ? c.b : c.a;
        out[i] = uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      }
    }
  }
  return picture;
}

// A white ring with a gap, the mark that turns.
Rgba spinner_arc(double x, double y) {
  const double radius = std::hypot(x, y);
  const double ring = smoothstep(0.50, 0.56, radius) * (1 - smoothstep(0.74, 0.80, radius));
  const double angle = std::atan2(y, x);  // -pi .. pi
  const double tail = smoothstep(-M_PI, M_PI * 0.5, angle);  // fades in along the arc
  const double gap = 1 - smoothstep(M_PI * 0.5, M_PI * 0.6, angle);
  return {1, 1, 1, ring * tail * gap};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pvrenc-demo-pictures OUTPUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  struct Entry {
    const char* name;
    Picture picture;
  };
  const Entry entries[] = {
      // Mid gray, the still background before the animation starts.
      {"themes_opengl_tarvobg_gray", draw(64, false, [](double, double) {
         return Rgba{0.5, 0.5, 0.5, 1};
       })},
      // White, darkened by the pulse's negative offset while it animates.
      {"themes_opengl_tarvobg_white", draw(64, false, [](double, double) {
         return Rgba{1, 1, 1, 1};
       })},
      // A soft white disc on transparent ground.
      {"circle", draw(256, true, [](double x, double y) {
         return Rgba{1, 1, 1, 1 - smoothstep(0.55, 0.75, std::hypot(x, y))};
       })},
      // Deep blue, lighter towards the top.
      {"spinner-bg", draw(256, false, [](double, double y) {
         const double t = (1 - y) / 2;
         return Rgba{0.05 + 0.06 * t, 0.09 + 0.10 * t, 0.20 + 0.18 * t, 1};
       })},
      {"spinner-mask", draw(256, true, spinner_arc)},
      // Clear in the middle, darkening towards the edges of the window.
      {"spinner-bg-mask", draw(256, true, [](double x, double y) {
         const double edge = std::max(std::abs(x), std::abs(y));
         return Rgba{0, 0, 0, 0.8 * smoothstep(0.7, 1.0, edge)};
       })},
  };
  for (const Entry& entry : entries) {
    const std::string path = dir + "/" + entry.name + ".pam";
    if (!write_pam(path, entry.picture)) {
      std::fprintf(stderr, "pvrenc-demo-pictures: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
