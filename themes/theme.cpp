#include "themes/theme.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/display.h"
#include "core/sysroot.h"
#include "themes/jpeg.h"

namespace {

constexpr const char* themes_directory = "/usr/share/Lumivane/themes/";
constexpr const char* theme_conf_file = "/usr/share/Lumivane/themes/lumivane.conf";
constexpr const char* default_key = "default/";

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct XImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, XImageDestroyer>;

struct PixelsFree {
  void operator()(unsigned char* pixels) const { std::free(pixels); }
};

// The converted pictures, in theme order; an entry is empty when its picture
// decoded but the screen cannot show it.
std::vector<ImageHandle> image_list;

// A theme name read from the file may hold a NUL byte; no directory has such
// a name, and handing it to opendir would silently open a shorter path.
DirHandle open_dir(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nullptr;
  return DirHandle(opendir(path.c_str()));
}

}  // namespace

bool theme_entry_is_regular(unsigned char d_type, const std::string& path) {
  if (d_type != DT_UNKNOWN) return d_type == DT_REG;
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string theme_read_selection() {
  std::ifstream conf(sysroot_path(theme_conf_file), std::ios::binary);
  std::string line;
  if (!conf || !std::getline(conf, line) || line.empty()) return default_key;
  return line + "/";
}

SplashStyle theme_resolve(ImagePathList& paths) {
  const std::string themes = sysroot_path(themes_directory);
  std::string key = theme_read_selection();
  std::string dir = themes + key;
  DirHandle listing = open_dir(dir);
  if (!listing) {
    dir = themes + default_key;
    listing = open_dir(dir);
    if (!listing) return STYLE_NONE;
    key = default_key;
  }

  if (key == "custom/") {
    paths.push_back(dir + "tarvo-logo.jpg");
    paths.push_back(dir + "tarvo-logo-end.jpg");
    return STYLE_LOGO_VIDEO;
  }
  if (key == "opengl/") {
    // The GL theme shows no pictures of its own; the logo ones stand in.
    dir = themes + "custom/";
    paths.push_back(dir + "tarvo-logo.jpg");
    paths.push_back(dir + "tarvo-logo-end.jpg");
    return STYLE_GL_ANIMATION;
  }
  if (key == "dravel/") {
    for (int number = 0; number <= 5; ++number) paths.push_back(dir + std::to_string(number) + ".jpg");
    return STYLE_FRAME_SEQUENCE;
  }
  // Listing order, unsorted: the theme's author controls it by how the
  // files were written.
  while (const dirent* entry = readdir(listing.get())) {
    std::string path = dir + entry->d_name;
    if (theme_entry_is_regular(entry->d_type, path)) paths.push_back(std::move(path));
  }
  return STYLE_SLIDESHOW;
}

SplashStyle theme_load_images() {
  ImagePathList paths;
  const SplashStyle style = theme_resolve(paths);
  if (style == STYLE_NONE) return STYLE_NONE;
  const DisplayContext* context = display_context();
  if (!context) return STYLE_NONE;

  for (const std::string& path : paths) {
    RgbImage rgb;
    if (!jpeg_load_rgb(path.c_str(), rgb)) continue;
    std::unique_ptr<unsigned char, PixelsFree> pixels(rgb.pixels);
    // A picture wider or taller than an int can address is not shown.
    XImage* image = nullptr;
    if (rgb.width <= INT32_MAX && rgb.height <= INT32_MAX) {
      image = rgb_to_ximage(context->display, context->screen_number, pixels.get(),
                            static_cast<int>(rgb.width), static_cast<int>(rgb.height));
    }
    image_list.emplace_back(image);
  }
  return image_list.empty() ? STYLE_NONE : style;
}

XImage* image_list_at(unsigned index) {
  return index < image_list.size() ? image_list[index].get() : nullptr;
}

unsigned image_list_size() { return static_cast<unsigned>(image_list.size()); }

void image_list_destroy() {
  for (ImageHandle& image : image_list) image.reset();
}

void image_list_clear() { image_list.clear(); }
