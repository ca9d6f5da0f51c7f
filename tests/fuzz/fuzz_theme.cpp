// libFuzzer target: the theme selection and the theme resolution, each run
// on a fresh private root built from the input.
//
// Input: one byte saying what stands at the configuration file's path (its
// low two bits: 0 nothing, 1 a file, 2 a directory, 3 a FIFO); then the
// file's content up to and including its first newline (the rest is never
// read); then one line per entry of the themes directory, its first
// character saying what to make ('d' directory, 'f' regular file,
// 'l' link to ".", 'L' dangling link, 'p' FIFO) and the rest its path
// relative to the themes directory ("custom", "default/a.jpg").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/state.h"
#include "fuzz_support.h"
#include "themes/theme.h"

namespace {

constexpr std::string_view themes_path = "/usr/share/Lumivane/themes/";
constexpr size_t max_entries = 32;

// Makes every missing parent of `path` below `root` a directory.
void make_parents(const std::string& root, std::string_view relative) {
  for (size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    mkdir((root + std::string(relative.substr(0, slash))).c_str(), 0700);
  }
}

// Paths stay inside the private root: no ".." component, nothing absolute,
// no NUL byte (which would cut the path short).
bool stays_inside(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void make_entry(const std::string& themes, char kind, std::string_view relative) {
  if (!stays_inside(relative)) return;
  make_parents(themes, relative);
  const std::string path = themes + std::string(relative);
  switch (kind) {
    case 'd': mkdir(path.c_str(), 0700); break;
    case 'f': {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)write(fd, "x", 1);
        close(fd);
      }
      break;
    }
    case 'l': (void)symlink(".", path.c_str()); break;
    case 'L': (void)symlink("missing", path.c_str()); break;
    case 'p': mkfifo(path.c_str(), 0600); break;
    default: break;
  }
}

bool is_regular(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::keep_waits_visible_to_timeout();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned conf_kind = uint8_t(input[0]) & 3;
  std::string_view rest = input.substr(1);
  const size_t newline = rest.find('\n');
  const size_t conf_end = newline == std::string_view::npos ? rest.size() : newline + 1;
  const std::string_view conf = rest.substr(0, conf_end);
  rest.remove_prefix(conf_end);

  // A fresh private root per run, always at the same path: setting the
  // environment anew each run would leak its old strings by design, and
  // libFuzzer would then look for leaks after every run.
  static const std::string root = [] {
    std::string path = fuzz::scratch_dir() + "/root";
    setenv("LUMIVANE_SYSROOT", path.c_str(), 1);
    return path;
  }();
  fuzz::remove_tree(root);
  mkdir(root.c_str(), 0700);
  const std::string themes = root + std::string(themes_path);
  make_parents(root + "/", themes_path.substr(1));
  const std::string conf_path = themes + "lumivane.conf";
  switch (conf_kind) {
    case 1: fuzz::write_file(conf_path, reinterpret_cast<const uint8_t*>(conf.data()), conf.size()); break;
    case 2: mkdir(conf_path.c_str(), 0700); break;
    case 3: mkfifo(conf_path.c_str(), 0600); break;
    default: break;
  }
  for (size_t count = 0; !rest.empty() && count < max_entries; ++count) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.empty()) make_entry(themes, line.front(), line.substr(1));
  }

  // The key: the first line of a readable file followed by "/", else
  // "default/". Entries may have put something at the file's path too.
  std::string expected = "default/";
  struct stat conf_info {};
  if (stat(conf_path.c_str(), &conf_info) == 0 && S_ISREG(conf_info.st_mode)) {
    std::ifstream file(conf_path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    const std::string line = content.substr(0, content.find('\n'));
    if (!line.empty()) expected = line + "/";
  }
  // A FIFO at any of the paths is refused, not waited on: a wait ends as a
  // time-out (see keep_waits_visible_to_timeout).
  const std::string key = theme_read_selection();
  FUZZ_CHECK(key == expected);

  ImagePathList paths{"earlier"};
  const SplashStyle style = theme_resolve(paths);
  FUZZ_CHECK(!paths.empty() && paths.front() == "earlier");
  paths.erase(paths.begin());
  for (const std::string& path : paths) FUZZ_CHECK(path.starts_with(themes));
  switch (style) {
    case STYLE_NONE: FUZZ_CHECK(paths.empty()); break;
    case STYLE_LOGO_VIDEO:
    case STYLE_GL_ANIMATION:
      FUZZ_CHECK(paths.size() == 2);
      FUZZ_CHECK(paths[0] == themes + "custom/tarvo-logo.jpg");
      FUZZ_CHECK(paths[1] == themes + "custom/tarvo-logo-end.jpg");
      break;
    case STYLE_FRAME_SEQUENCE:
      FUZZ_CHECK(paths.size() == 6);
      for (const std::string& path : paths) FUZZ_CHECK(path.starts_with(themes + "dravel/"));
      break;
    case STYLE_SLIDESHOW:
      for (const std::string& path : paths) FUZZ_CHECK(is_regular(path));
      break;
    default: FUZZ_CHECK(!"a style outside the five");
  }

  fuzz::remove_tree(root);
  return 0;
}
