/*
 * Works out from an installation's files what the splash would show and reports what stands in its
 * way, without running the splash. check_installation leads: the selection gives the theme key,
 * theme_resolve the style and picture paths, and the style decides how pictures, textures and
 * videos are judged. Findings and summary lines go into one Report in the order of these calls,
 * while ThemePlan collects what will be shown. The key, the style and the texture paths come from
 * the splash's own functions and constants, so the check follows them when they change. A broken
 * picture, texture or video does not end the check; having no theme or no style does.
 */
#include "tools/lumivane-theme/check.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/sysroot.h"
#include "gl/gl_context.h"
#include "themes/theme.h"
#include "tools/lumivane-theme/pictures.h"
#include "tools/lumivane-theme/textures.h"
#include "tools/lumivane-theme/videos.h"

namespace {

// The splash's fixed paths (themes/theme.cpp, media/video.cpp).
constexpr const char* themes_directory = "/usr/share/Lumivane/themes/";
constexpr const char* theme_conf_file = "/usr/share/Lumivane/themes/lumivane.conf";
// Kept with its trailing slash, like every theme key, so it can be compared with a key and
// appended to the themes directory as it is.
constexpr const char* default_key = "default/";
constexpr const char* first_video_uri =
    "file:///usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4";

// unique_ptr does not call its deleter for a null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Whether the splash can open `path` for listing: as theme.cpp does, a name
// with a NUL byte opens nothing.
bool splash_opens_dir(const std::string& path) {
  // c_str() would end at the NUL, and a name such as "custom", NUL, "x" would wrongly open
  // "custom".
  if (path.find('\0') != std::string::npos) return false;
  return DirHandle(opendir(path.c_str())) != nullptr;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path that ends in '/' gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string style_text(SplashStyle style) {
  switch (style) {
    case STYLE_LOGO_VIDEO:
      return "logo and video: the logo picture at start-up, the start-up video after SIGUSR2";
    case STYLE_GL_ANIMATION:
      return "GL animation: the GLES2 logo animation (SIGSTKFLT starts it), the start-up video "
             "after SIGUSR2";
    case STYLE_FRAME_SEQUENCE:
      return "frame sequence: the six numbered pictures once each, 1.5 s apart; the last stays";
    case STYLE_SLIDESHOW:
      return "slideshow: every picture of the theme directory, 140 ms each, round and round";
    case STYLE_NONE:
      // STYLE_NONE leaves the switch for the text below it. With no default label, the compiler
      // can warn when a new style is not handled.
      break;
  }
  return "none: the splash exits with status 255 at start-up";
}

// ---- The selection file ---------------------------------------------------------

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// What is odd about a theme name that the splash takes unchanged.
std::string name_flaw(const std::string& name) {
  // An empty result means nothing odd was found; check_selection chooses its message by that.
  // Several flaws can hold at once, and they are listed in the order of the tests.
  std::vector<std::string> flaws;
  if (name.starts_with(utf8_bom)) flaws.push_back("begins with a byte-order mark (saved as UTF-8 with BOM)");
  if (!name.empty() && name.back() == '\r') flaws.push_back("ends in a carriage return (DOS line ends)");
  if (!name.empty() && (name.front() == ' ' || name.front() == '\t')) flaws.push_back("begins with a blank");
  // Trailing carriage returns come off first, so that "custom \r" is reported both for the
  // carriage return and for the blank hidden before it.
  std::string body = name;
  while (!body.empty() && body.back() == '\r') body.pop_back();
  if (!body.empty() && (body.back() == ' ' || body.back() == '\t')) flaws.push_back("ends with a blank");
  if (!body.empty() && body.back() == '/') flaws.push_back("ends in '/'");
  std::string text;
  for (size_t i = 0; i < flaws.size(); ++i) {
    // Joins as in a sentence: three flaws read "A, B and C", two read "A and B".
    text += (i == 0 ? "" : i + 1 == flaws.size() ? " and " : ", ") + flaws[i];
  }
  return text;
}

// The theme name without blanks, carriage returns and slashes at its ends.
std::string name_core(std::string name) {
  // The mark must go before the trimming, which would stop at its first byte and leave it in the
  // name. A mark followed by "custom/\r" gives "custom".
  if (name.starts_with(utf8_bom)) name.erase(0, utf8_bom.size());
  const size_t first = name.find_first_not_of(" \t\r/");
  // A name made only of blanks, carriage returns and slashes has no core; without this test the
  // substr below would throw.
  if (first == std::string::npos) return {};
  const size_t last = name.find_last_not_of(" \t\r/");
  return name.substr(first, last - first + 1);
}

// " (did you mean 'custom'?)" when a theme directory is named like `name`
// but for case, blanks or slashes.
std::string did_you_mean(const std::string& themes, const std::string& name) {
  // Only the part before a NUL byte is compared. An empty core gives no hint at all.
  const std::string core = name_core(name.substr(0, name.find('\0')));
  if (core.empty()) return {};
  DirHandle dir(opendir(themes.c_str()));
  if (!dir) return {};
  while (const dirent* entry = readdir(dir.get())) {
    const std::string candidate = entry->d_name;
    // The name itself is passed over, since proposing what is already written would not help.
    if (candidate == "." || candidate == ".." || candidate == name) continue;
    // "Custom\r" has the core "Custom", which matches a directory "custom" when case is ignored.
    // The candidate must also open, so a plain file of that name is not suggested. The first match
    // in listing order wins.
    if (strcasecmp(candidate.c_str(), core.c_str()) == 0 &&
        splash_opens_dir(themes + candidate + "/")) {
      return " (did you mean " + quoted(candidate) + "?)";
    }
  }
  return {};
}

// Reports what is wrong with the selection; the theme key the splash goes by
// ("" when it has none, and then says so too).
std::string check_selection(Report& report) {
  const std::string themes = sysroot_path(themes_directory);
  const std::string conf = sysroot_path(theme_conf_file);
  const std::string key = theme_read_selection();
  // The key always ends in '/', so it is never empty and the subtraction cannot wrap round.
  const std::string name = key.substr(0, key.size() - 1);
  const bool default_opens = splash_opens_dir(themes + default_key);
  // Begins with a blank because it is appended straight after ";" or "so" in the messages below.
  const std::string fallback =
      default_opens ? " the default theme will be shown"
                    : " the splash falls back to the default theme, which does not exist either, "
                      "and exits with status 255 at start-up";

  struct stat info {};
  // Becomes true only when the file gave a non-empty first line. Otherwise the key is already the
  // default one, and the tests on the name below are passed over.
  bool conf_read = false;
  if (stat(conf.c_str(), &info) != 0) {
    report_problem(report, conf, "missing;" + fallback);
  } else if (S_ISDIR(info.st_mode)) {
    report_problem(report, conf, "a directory, not the selection file;" + fallback);
  } else {
    std::ifstream in(conf, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
      report_problem(report, conf,
                     in ? "empty;" + fallback
                        : std::string("cannot be read (") + std::strerror(errno) + ");" + fallback);
    } else if (line.empty()) {
      report_problem(report, conf, "its first line is empty;" + fallback);
    } else {
      conf_read = true;
    }
  }

  const std::string selected_dir = themes + key;
  std::string chosen = key;
  if (conf_read) {
    const std::string flaw = name_flaw(name);
    const bool opens = splash_opens_dir(selected_dir);
    // Tested before the other flaws, because such a name can never be opened and printing its path
    // would mislead.
    if (name.find('\0') != std::string::npos) {
      report_problem(report, conf,
                     "the theme name on its first line, " + quoted(name) +
                         ", holds a NUL byte; no directory has such a name, so" + fallback +
                         did_you_mean(themes, name));
    } else if (!flaw.empty() && !opens) {
      report_problem(report, conf,
                     "the theme name " + quoted(name) + " " + flaw +
                         "; the splash takes the name as it stands and looks for " +
                         quoted(selected_dir) + ", which does not exist, so" + fallback +
                         did_you_mean(themes, name));
    } else if (!flaw.empty()) {
      // The name is flawed, yet a directory opens under it: "custom/" for instance makes the path
      // ".../custom//", which the system resolves to the same directory. The key is then no longer
      // the plain "custom/", which is why the text speaks of a slideshow.
      report_problem(report, conf,
                     "the theme name " + quoted(name) + " " + flaw +
                         "; the splash takes the name as it stands and shows " + selected_dir +
                         " as a slideshow of its files, not as the theme " +
                         quoted(name_core(name)));
    } else if (!opens) {
      struct stat dir_info {};
      // Without the key's slash, so that a file of that name is seen as one.
      const std::string entry = selected_dir.substr(0, selected_dir.size() - 1);
      // errno is taken in the same expression as the failed stat, before building strings could
      // change it; 0 stands for an entry that exists.
      const int error = stat(entry.c_str(), &dir_info) == 0 ? 0 : errno;
      const std::string what =
          error == ENOENT || error == ENOTDIR ? "its directory does not exist"
          : error != 0                        ? std::string("its directory cannot be examined (") +
                                                    std::strerror(error) + ")"
          : !S_ISDIR(dir_info.st_mode)        ? "it is a file, not a directory"
                                              : "its directory cannot be opened";
      // A missing default theme is reported once, further down, and not here as well.
      if (key != default_key) {
        report_problem(report, selected_dir,
                       "theme " + quoted(name) + " is selected but " + what + ";" + fallback +
                           did_you_mean(themes, name));
      }
    }
    // From here on the check follows the theme the splash really falls back to, not the one
    // selected.
    if (!opens) chosen = default_key;
  }
  if (chosen == default_key && !default_opens) {
    report_problem(report, themes + default_key,
                   "the default theme's directory does not exist; nothing can be shown: the "
                   "splash exits with status 255 at start-up");
    // The empty key makes check_installation stop after naming the style as none.
    return {};
  }
  return chosen;
}

// ---- Pictures -------------------------------------------------------------------------

struct Picture {
  std::string path;
  PictureVerdict verdict;
};

std::vector<Picture> examine_pictures(const ImagePathList& paths, const CheckOptions& options) {
  std::vector<Picture> pictures;
  for (const std::string& path : paths) {
    // The screen size goes in because the verdict also holds the size left after cropping and
    // whether damage touches the part that is shown.
    pictures.push_back({path, picture_examine(path, options.screen_width, options.screen_height)});
    // The splash would hang on this one; it never reaches the rest.
    if (pictures.back().verdict.blocks) break;
  }
  return pictures;
}

std::string size_line(const PictureVerdict& verdict) {
  return picture_size_text(verdict.width, verdict.height);
}

void report_crop(Report& report, const Picture& picture, const CheckOptions& options) {
  const PictureVerdict& v = picture.verdict;
  // One side being too large is enough for a crop. A picture exactly as large as the screen gets
  // no warning.
  if (v.width <= options.screen_width && v.height <= options.screen_height) return;
  report_warning(report, picture.path,
                 size_line(v) + " is larger than the " +
                     picture_size_text(options.screen_width, options.screen_height) +
                     " screen; the splash shows only its centre, cropped to " +
                     picture_size_text(v.shown_width, v.shown_height));
}

void report_cost(Report& report, const Picture& picture) {
  if (!picture.verdict.cost_warning.empty()) report_warning(report, picture.path, picture.verdict.cost_warning);
}

void report_damage(Report& report, const Picture& picture, bool shown) {
  const PictureVerdict& v = picture.verdict;
  // The order of the tests below matters: harmless damage is only a warning whatever the style
  // does, then comes damage outside the visible part, and only what is left counts as a problem.
  if (v.damage.empty()) return;
  if (v.damage_harmless) {
    report_warning(report, picture.path, v.damage + "; the splash shows it " + v.damage_shown);
  } else if (v.damage_shown.empty()) {
    report_warning(report, picture.path,
                   v.damage + "; the part the splash shows decodes whole, the rest of the "
                              "picture is damaged");
  } else if (shown) {
    // `shown` is about the style, not the damage: the logo styles decode some pictures without
    // ever showing them, and the text then says so.
    report_problem(report, picture.path, v.damage + "; the splash shows it " + v.damage_shown);
  } else {
    report_problem(report, picture.path, v.damage + "; this style never shows it");
  }
}

const char* blocking_effect =
    "; opening it, the splash waits for something to write to it, which nothing does: it hangs "
    "at start-up, before its main loop runs, and answers no signal from init";

// Pictures of the still styles, shown in order (frame sequence, slideshow).
void check_sequence(Report& report, const std::vector<Picture>& pictures, SplashStyle style,
                    const CheckOptions& options, ThemePlan& plan) {
  const bool frames = style == STYLE_FRAME_SEQUENCE;
  // Points into `pictures`, which is const here and so cannot move its elements while these
  // pointers are in use.
  std::vector<const PictureVerdict*> shown;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const Picture& picture = pictures[i];
    const PictureVerdict& v = picture.verdict;
    // The position in the list serves as the frame number, so a broken third picture is called
    // frame 2.
    const std::string skip =
        frames ? "the frame sequence will skip frame " + std::to_string(i) : "the slideshow skips it";
    if (v.blocks) {
      report_problem(report, picture.path, v.fault + blocking_effect);
      continue;
    }
    if (!v.decodes) {
      report_problem(report, picture.path, v.fault + "; " + skip);
      continue;
    }
    shown.push_back(&v);
    // Filled in the order of showing and only with pictures that decode, so the plan holds no
    // gaps.
    plan.shown_pictures.push_back(base_name(picture.path));
    report_damage(report, picture, true);
    report_crop(report, picture, options);
    report_cost(report, picture);
  }
  // The summary once the count is known.
  size_t order = 0;
  for (const Picture& picture : pictures) {
    // The list ends at the blocking picture, since the splash gets no further. For a good, a
    // broken and a good picture the lines read "shown 1 of 2", "skipped" and "shown 2 of 2".
    if (picture.verdict.blocks) break;
    report_summary(report, "  " + base_name(picture.path) + ": " +
                               (picture.verdict.decodes
                                    ? size_line(picture.verdict) + ", shown " +
                                          std::to_string(++order) + " of " +
                                          std::to_string(shown.size())
                                    : std::string("skipped")));
  }
  // Each picture is put centred over the one before, the window never cleared.
  const auto shown_size = [](const PictureVerdict* v) {
    return std::make_pair(v->shown_width, v->shown_height);
  };
  // Compares the sizes after cropping, so pictures of different file sizes that fill the same area
  // give no warning. With fewer than two pictures nothing can be left over from an earlier one.
  if (shown.size() > 1 && std::any_of(shown.begin(), shown.end(), [&](const PictureVerdict* v) {
        return shown_size(v) != shown_size(shown.front());
      })) {
    report_warning(report, sysroot_path(themes_directory) + plan.theme,
                   "the pictures differ in size; the window is not cleared between them, so a "
                   "smaller picture shows the edges of the larger one before it around it");
  }
}

// The theme directory of the slideshow: entries that the listing does not
// give as pictures are named as skipped.
void check_slideshow_listing(Report& report, const std::string& dir) {
  DirHandle listing(opendir(dir.c_str()));
  // A directory that cannot be listed is passed over silently here; the selection check reports on
  // theme directories that do not open.
  if (!listing) return;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + name;
    // Asks the splash's own test, so this list of skipped entries cannot drift from what the
    // slideshow takes. What follows only finds words for the reason.
    if (theme_entry_is_regular(entry->d_type, path)) continue;
    struct stat info {};
    std::string what = "not a regular file";
    // lstat, so that a link is described as a link and not as the thing it points to. If it fails,
    // the general words set above stay.
    if (lstat(path.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) {
        char target[4096] = {};
        // One byte is held back for the terminator, which readlink does not write. If the call
        // fails, the zero-filled buffer reads as an empty name.
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length > 0) target[length] = '\0';
        what = "a symbolic link (to " + quoted(target) + ")";
      } else if (S_ISDIR(info.st_mode)) {
        what = "a directory";
      } else if (S_ISFIFO(info.st_mode)) {
        what = "a named pipe (FIFO)";
      } else if (S_ISSOCK(info.st_mode)) {
        what = "a socket";
      }
    }
    report_problem(report, path, what + "; the slideshow skips it: it shows regular files only");
  }
}

// Files of the frame sequence's directory that it never shows: it takes
// exactly 0.jpg to 5.jpg.
void check_frame_extras(Report& report, const std::string& dir, const ImagePathList& paths) {
  DirHandle listing(opendir(dir.c_str()));
  if (!listing) return;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Compares whole path strings, so `dir` must be spelled as in `paths`, with its trailing
    // slash.
    if (std::find(paths.begin(), paths.end(), dir + name) != paths.end()) continue;
    report_warning(report, dir + name,
                   "never shown: the frame sequence shows only 0.jpg, 1.jpg, ... 5.jpg");
  }
}

void check_pictures(Report& report, SplashStyle style, const std::string& theme_dir,
                    const ImagePathList& paths, const CheckOptions& options, ThemePlan& plan) {
  const std::vector<Picture> pictures = examine_pictures(paths, options);
  const auto decodes = [](const Picture& p) { return p.verdict.decodes; };
  const bool any = std::any_of(pictures.begin(), pictures.end(), decodes);
  // examine_pictures stops at a blocking picture, so only the last entry can be one. The messages
  // about exit status 255 are held back then, because the splash hangs instead of exiting.
  const bool blocked = !pictures.empty() && pictures.back().verdict.blocks;

  if (style == STYLE_LOGO_VIDEO || style == STYLE_GL_ANIMATION) {
    const bool gl = style == STYLE_GL_ANIMATION;
    // Both logo styles take these pictures from custom/, so the heading names that directory and
    // not theme_dir.
    const std::string dir = sysroot_path(themes_directory) + "custom/";
    report_summary(report, std::string("Logo pictures (") + dir + "):");
    bool logo_found = false;
    for (const Picture& picture : pictures) {
      const PictureVerdict& v = picture.verdict;
      const std::string name = base_name(picture.path);
      if (v.blocks) {
        report_problem(report, picture.path, v.fault + blocking_effect);
        break;
      }
      if (!v.decodes) {
        std::string effect;
        if (gl) {
          effect = "the GL style only decodes this picture, it never shows it";
        } else if (!logo_found) {
          // Looks only at the pictures after this one; before it none has decoded, or logo_found
          // would be set. Taking the address of the loop's element works because it is a reference
          // into the vector, whose elements lie side by side.
          const auto next = std::find_if(&picture + 1, pictures.data() + pictures.size(), decodes);
          effect = next != pictures.data() + pictures.size()
                       ? "the splash shows " + base_name(next->path) + " as the logo instead"
                       : "no logo is shown";
        } else {
          effect = "the splash decodes it but never shows it, so the screen does not change";
        }
        report_problem(report, picture.path, v.fault + "; " + effect);
        report_summary(report, "  " + name + ": does not decode");
        continue;
      }
      // Must be computed before logo_found is set on the next line, or the first picture that
      // decodes would never count as the logo. In the GL style it stays false for every picture.
      const bool shown = !gl && !logo_found;
      logo_found = true;
      if (shown) plan.shown_pictures.push_back(name);
      report_summary(report, "  " + name + ": " + size_line(v) + ", " +
                                 (shown ? "shown centred at start-up" : "decoded, never shown"));
      report_damage(report, picture, shown);
      // A crop matters only for the logo on the screen, while the cost of decoding is reported for
      // hidden pictures too, since the splash decodes them as well.
      if (shown) report_crop(report, picture, options);
      report_cost(report, picture);
    }
    if (!any && !blocked) {
      report_problem(report, dir,
                     std::string("no logo picture decodes; the splash exits with status 255 at "
                                 "start-up") +
                         (gl ? ", also in the GL style, which never shows them" : ""));
    }
    return;
  }

  report_summary(report, std::string(style == STYLE_FRAME_SEQUENCE ? "Frames" : "Pictures") +
                             " (" + theme_dir + "):");
  // The listing goes first, so skipped entries are reported before the verdicts on the pictures
  // themselves.
  if (style == STYLE_SLIDESHOW) check_slideshow_listing(report, theme_dir);
  if (style == STYLE_FRAME_SEQUENCE) check_frame_extras(report, theme_dir, paths);
  check_sequence(report, pictures, style, options, plan);
  if (!any && !blocked) {
    report_problem(report, theme_dir,
                   std::string(pictures.empty() ? "holds no picture" : "no picture decodes") +
                       "; the splash exits with status 255 at start-up and shows nothing");
  }
}

// ---- Textures ------------------------------------------------------------------------

struct TextureRole {
  // The table holds the address of the constant, so the path is read when the check runs and is
  // the one the GL code loads.
  const char* const* path;  // the GL code's own constant
  const char* role;         // in the summary
  const char* failed;       // what a texture that does not load does
  const char* opaque;       // what a texture without alpha does ("" when that is fine)
  bool logo;                // the logo animation's (GL style only); else the spinner's
};

// The order is the order of the report. A new texture needs an entry here to be checked; its
// `logo` flag decides whether styles other than the GL one include it.
const TextureRole texture_roles[] = {
    {&texture_path_bg_gray, "the animation's background before SIGSTKFLT",
     "the GL style's screen stays black until SIGSTKFLT", "", true},
    {&texture_path_bg_white, "the animation's pulsing background after SIGSTKFLT",
     "after SIGSTKFLT the pulsing background is black", "", true},
    {&texture_path_circle, "the animation's circle", "the logo animation draws no circle",
     "the circle shows as a filled square", true},
    {&texture_path_spinner_bg, "the spinner's background",
     "the spinner's background is empty, and the splash loads neither of the spinner's other two "
     "textures after a failed one",
     "", false},
    {&texture_path_spinner_mask, "the spinner's turning picture",
     "the spinner's turning picture is empty, and the splash does not load spinner-bg-mask.pvr "
     "after a failed one",
     "", false},
    {&texture_path_spinner_bg_mask, "the mask over the spinner", "the mask over the spinner is empty",
     "the mask covers the whole window opaquely and hides the spinner", false},
};

void check_textures(Report& report, SplashStyle style) {
  const bool gl = style == STYLE_GL_ANIMATION;
  const std::string dir = sysroot_path(themes_directory) + "opengl/";
  report_summary(report, std::string(gl ? "Textures" : "Spinner textures, for SIGUSR1") + " (" + dir + "):");
  for (const TextureRole& role : texture_roles) {
    // SIGUSR1 can bring up the spinner in each style, so its three textures are checked every time
    // and the animation's three only for the GL style.
    if (role.logo && !gl) continue;
    const std::string path = sysroot_path(*role.path);
    const TextureVerdict v = texture_examine(path);
    const std::string name = base_name(path);
    // Nothing more is said about a texture that does not load, as its size and alpha would mean
    // nothing.
    if (!v.loads) {
      report_problem(report, path, v.fault + "; " + role.failed);
      report_summary(report, "  " + name + ": does not load");
      continue;
    }
    // A texture can load and still have a fault: its data is accepted but read in the wrong
    // format. It therefore also gets its summary line below.
    if (!v.fault.empty()) {
      report_problem(report, path,
                     v.fault + "; the splash reads every texture as PVRTC 4 bits per pixel, so " +
                         role.role + " shows garbage");
    }
    // Roles for which an opaque picture is fine have no text here and give no warning.
    if (!v.alpha && *role.opaque) {
      report_warning(report, path,
                     std::string("has no alpha channel (its alpha mask is 0), so the splash draws "
                                 "it opaque: ") +
                         role.opaque);
    }
    std::string line = "  " + name + ": " + std::to_string(v.width) + "x" +
                       std::to_string(v.height) + (v.alpha ? " RGBA" : " RGB");
    // Level 0 is the full picture, so mipmaps are mentioned as unused data and not as a problem.
    if (v.mipmaps > 0) line += ", " + std::to_string(v.mipmaps) + " mipmaps (only level 0 is used)";
    report_summary(report, line + ", " + role.role);
  }
}

// ---- Videos --------------------------------------------------------------------------

struct VideoCheck {
  std::string path;  // the file, or the URI when it names none
  VideoVerdict verdict;
};

VideoCheck examine_video(const std::string& uri) {
  VideoCheck check;
  check.path = video_uri_path(uri);
  // A URI that names no local file cannot be examined with stat, so it goes straight to
  // video_examine and is itself shown as the path.
  if (check.path.empty()) {
    check.path = uri;
    check.verdict = video_examine(uri);
    return check;
  }
  struct stat info {};
  // The plain file tests come first, so a missing file or a directory gets a clear text. stat
  // follows links, so a link to a video is accepted.
  if (stat(check.path.c_str(), &info) != 0) {
    // check_videos compares the fault with exactly this text to choose its wording and to add the
    // hint about 'filename'; change it in all places together.
    check.verdict.fault = "does not exist";
  } else if (!S_ISREG(info.st_mode)) {
    check.verdict.fault = S_ISDIR(info.st_mode) ? "is a directory, not a video" : "is not a regular file";
  } else {
    check.verdict = video_examine(uri);
  }
  return check;
}

const char* sound_only_effect =
    "the splash plays its sound while the window shows only the dark colour key the video would "
    "show through";

void check_videos(Report& report, SplashStyle style, ThemePlan& plan) {
  const bool gl = style == STYLE_GL_ANIMATION;
  // Under a sysroot the fixed URI has to point into that tree, or the video of the running machine
  // would be examined instead.
  const std::string uri = sysroot_uri(first_video_uri);
  const VideoCheck first = examine_video(uri);

  // The playlist first: what follows a failed start-up video depends on it.
  bool exists = false;
  std::vector<std::string> ignored;
  const std::vector<PlaylistFile> files = playlist_read(exists, ignored);
  const std::string playlist_dir = playlist_dir_path();
  std::vector<std::string> playlist_lines;
  size_t playable = 0;
  for (const PlaylistFile& file : files) {
    const std::string name = base_name(file.path);
    // The two cases differ only in the text: a file that is no playlist entry at all, and an entry
    // that names no usable video.
    if (!file.entry || file.video.empty()) {
      report_problem(report, file.path,
                     file.fault + (file.entry ? "; the splash skips this entry" : "; the splash skips it"));
      playlist_lines.push_back("  " + name + ": skipped");
      continue;
    }
    // front() is allowed because the test above has sent away empty names. This comes before
    // examine_video, which expects a URI and would blame the file for what is a mistake in the
    // entry.
    if (file.video.front() == '/') {
      report_problem(report, file.path,
                     "its 'filename' is the absolute path " + quoted(file.video) +
                         ", which the splash hands to GStreamer as it stands, not as a URI; "
                         "GStreamer cannot play it and the splash skips this entry (give the name "
                         "relative to " + playlist_media_dir() + "/)");
      playlist_lines.push_back("  " + name + ": skipped");
      continue;
    }
    const VideoCheck video = examine_video(file.video);
    // A URI or a path with a scheme, written where a name is expected.
    const std::string hint =
        file.filename.find("://") != std::string::npos
            ? " ('filename' " + quoted(file.filename) + " is taken as a name under " +
                  playlist_media_dir() + "/, not as a URI)"
            : "";
    // Comes before the test on `plays`, so that an entry with sound but no picture gets its own
    // effect and is not called skipped.
    if (video.verdict.sound_only) {
      report_problem(report, file.path, "its video " + video.path + ": " + video.verdict.fault +
                                            "; " + sound_only_effect);
      playlist_lines.push_back("  " + name + ": " + video.path + ": " + video.verdict.description);
      continue;
    }
    if (!video.verdict.plays) {
      report_problem(report, file.path,
                     "its video " + video.path +
                         (video.verdict.fault == "does not exist" ? " does not exist" + hint
                                                                  : ": " + video.verdict.fault) +
                         "; the splash skips this entry");
      playlist_lines.push_back("  " + name + ": skipped");
      continue;
    }
    // Reached only by entries that pass every test above. A warning does not take an entry out of
    // the count.
    ++playable;
    if (!video.verdict.warning.empty()) {
      report_warning(report, file.path, "its video " + video.path + ": " + video.verdict.warning);
    }
    // The lines are kept back until the end, because the heading above them states the number of
    // playable videos.
    playlist_lines.push_back("  " + name + ": " + video.path + ": " + video.verdict.description);
  }
  for (const std::string& path : ignored) {
    report_warning(report, path,
                   "never read as a playlist entry: the splash skips the name default.conf");
  }

  // The style matters only when nothing follows: the GL style leaves its animation's last frame on
  // the screen, the other one its logo.
  const std::string after =
      playable > 0 ? "the splash goes straight on to the playlist's videos"
                   : std::string("there is no playlist video to follow, so the video phase ends "
                                 "at once and init is told VIDEO_END; ") +
                         (gl ? "the animation's last frame stays" : "the logo stays");
  if (first.verdict.sound_only) {
    report_problem(report, first.path, first.verdict.fault + "; " + sound_only_effect);
  } else if (!first.verdict.plays) {
    // A missing file gets a sentence of its own; other faults are quoted as found. Both end with
    // what the viewer sees after SIGUSR2.
    report_problem(report, first.path,
                   (first.verdict.fault == "does not exist" ? "the start-up video is missing"
                                                            : first.verdict.fault) +
                       "; after SIGUSR2 " + after);
  } else if (!first.verdict.warning.empty()) {
    report_warning(report, first.path, first.verdict.warning);
  }
  report_summary(report, "Start-up video: " + first.path +
                             (first.verdict.plays || first.verdict.sound_only
                                  ? ": " + first.verdict.description
                                  : ": does not play"));
  // A start-up video with sound alone still counts, since the splash plays it.
  plan.video = first.verdict.plays || first.verdict.sound_only || playable > 0;

  if (!exists) {
    struct stat info {};
    if (stat(playlist_dir.c_str(), &info) == 0) {
      report_problem(report, playlist_dir,
                     std::string(S_ISDIR(info.st_mode) ? "cannot be opened" : "is not a directory") +
                         "; no video follows the start-up video");
    }
    report_summary(report, "Playlist: " + playlist_dir + " does not exist; no video follows the "
                                                         "start-up video");
    return;
  }
  report_summary(report, "Playlist (" + playlist_dir + "/): " + std::to_string(playable) +
                             (playable == 1 ? " video" : " videos") + " after the start-up video");
  // The lines are moved out, so `playlist_lines` must not be used after this loop.
  for (std::string& line : playlist_lines) report_summary(report, std::move(line));
}

}  // namespace

Report check_installation(const CheckOptions& options, ThemePlan& plan) {
  Report report;
  std::string root = sysroot_path("/");
  // Drops the trailing slash for display: "/srv/root/" is shown as "/srv/root", while a bare "/"
  // is kept.
  if (root.size() > 1) root.pop_back();
  report_summary(report, "Installation: " + root + " (screen " +
                             picture_size_text(options.screen_width, options.screen_height) + ")");

  const std::string key = check_selection(report);
  ImagePathList paths;
  // theme_resolve appends to `paths`, so the list starts empty. It runs even when the key is
  // empty; the test below then overrules its style.
  plan.style = theme_resolve(paths);
  if (key.empty() || plan.style == STYLE_NONE) {
    // Both ways of having nothing to show leave the same plan: style none, with theme and pictures
    // not filled in.
    plan.style = STYLE_NONE;
    report_summary(report, "Style: " + style_text(STYLE_NONE));
    return report;
  }
  // Set before the pictures are checked, because check_sequence builds a path from it.
  plan.theme = key;
  const std::string theme_dir = sysroot_path(themes_directory) + key;
  const std::string name = key.substr(0, key.size() - 1);
  report_summary(report, "Theme: " + quoted(name) + " (" + theme_dir + ")");
  report_summary(report, "Style: " + style_text(plan.style));

  check_pictures(report, plan.style, theme_dir, paths, options, plan);
  check_textures(report, plan.style);
  // Only these two styles react to SIGUSR2 with a video, so for the still styles plan.video is
  // left as the caller gave it.
  if (plan.style == STYLE_LOGO_VIDEO || plan.style == STYLE_GL_ANIMATION) {
    check_videos(report, plan.style, plan);
  } else {
    report_summary(report, "Videos: none in this style (the start-up video and the playlist are "
                           "not played)");
  }
  return report;
}
