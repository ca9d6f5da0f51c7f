#include "themes/theme.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>

#include "core/display.h"
#include "core/files.h"
#include "core/sysroot.h"
#include "themes/jpeg.h"

namespace {

constexpr const char* themes_directory = "/usr/share/Lumivane/themes/";
constexpr const char* theme_conf_file = "/usr/share/Lumivane/themes/lumivane.conf";
constexpr const char* default_key = "default/";

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct XImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, XImageDestroyer>;

// The theme's pictures, and how many of them have been tried so far.
ImagePathList image_paths;
size_t paths_tried = 0;

// The converted pictures, in theme order; an entry is empty when its picture
// decoded but the screen cannot show it.
std::vector<ImageHandle> image_list;

// Decodes the next picture of the theme into the list. Only the part a
// screen of the window's size shows is decoded, straight into the screen's
// pixel layout. False when the picture does not decode (nothing appended).
bool load_next_picture(const DisplayContext& context) {
  const std::string& path = image_paths[paths_tried++];
  const auto width = static_cast<uint32_t>(std::max(context.width, 1));
  const auto height = static_cast<uint32_t>(std::max(context.height, 1));
  PixelFormat format;
  if (!screen_pixel_format(context.display, context.screen_number, format)) {
    // The screen cannot show it, but whether it decodes still decides.
    RgbImage rgb;
    if (!jpeg_load_rgb(path.c_str(), rgb, width, height)) return false;
    std::free(rgb.pixels);
    image_list.emplace_back(nullptr);
    return true;
  }
  ScreenPicture picture;
  if (!jpeg_load_screen(path.c_str(), format, width, height, picture)) return false;
  image_list.emplace_back(screen_picture_to_ximage(context.display, context.screen_number, picture));
  return true;
}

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
  // Not a regular file (a FIFO would hold start-up): as if missing.
  std::unique_ptr<FILE, FileCloser> conf(
      open_regular_file(sysroot_path(theme_conf_file).c_str()));
  if (!conf) return default_key;
  char* text = nullptr;
  size_t capacity = 0;
  const ssize_t length = getline(&text, &capacity, conf.get());
  // The first line without its newline; NUL bytes and all else kept.
  std::string line = length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
  std::free(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.empty()) return default_key;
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

SplashStyle theme_load_first() {
  image_paths.clear();
  paths_tried = 0;
  const SplashStyle style = theme_resolve(image_paths);
  if (style == STYLE_NONE) return STYLE_NONE;
  const DisplayContext* context = display_context();
  if (!context) return STYLE_NONE;
  while (paths_tried < image_paths.size()) {
    if (load_next_picture(*context)) return style;
  }
  return STYLE_NONE;
}

void theme_load_rest() {
  const DisplayContext* context = display_context();
  if (!context) return;
  while (paths_tried < image_paths.size()) load_next_picture(*context);
}

SplashStyle theme_load_images() {
  const SplashStyle style = theme_load_first();
  if (style != STYLE_NONE) theme_load_rest();
  return style;
}

XImage* image_list_at(unsigned index) {
  return index < image_list.size() ? image_list[index].get() : nullptr;
}

unsigned image_list_size() { return static_cast<unsigned>(image_list.size()); }

void image_list_destroy() {
  for (ImageHandle& image : image_list) image.reset();
}

void image_list_clear() {
  image_list.clear();
  image_paths.clear();
  paths_tried = 0;
}
