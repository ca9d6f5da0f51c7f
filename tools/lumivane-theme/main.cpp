// lumivane-theme: for theme authors and integrators. `check` reads an
// installation as the splash does and says what the boot will show and what
// is wrong; `preview` plays the selected theme and writes a contact sheet;
// `play` runs the splash in a window on the author's desktop, driven by keys.

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lumivane-theme/check.h"
#include "tools/lumivane-theme/play.h"
#include "tools/lumivane-theme/preview.h"
#include "tools/lumivane-theme/report.h"
#include "tools/lumivane-theme/videos.h"

namespace {

// The help texts state these values, so both change together. preview_run and play_run return
// their own status, which is passed on unchanged.
constexpr int exit_clean = 0;
constexpr int exit_problems = 1;
constexpr int exit_usage = 2;

const char* const main_help =
    "Usage: lumivane-theme COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Tells theme authors what the Lumivane boot splash will do with an installation.\n"
    "\n"
    "Commands:\n"
    "  check [ROOT]               say what the splash will show and what is wrong\n"
    "  preview [ROOT] OUTPUT.png  play the selected theme with the real splash and\n"
    "                             write a captioned contact sheet of the screen\n"
    "  play [ROOT]                run the splash in a window on your display, driven\n"
    "                             by your keys; boots again when a theme file is saved\n"
    "\n"
    "ROOT is the directory under which the splash's fixed paths are read\n"
    "(/usr/share/Lumivane/themes, /etc/hestrin.d, /usr/share/hestrin/media);\n"
    "default: $LUMIVANE_SYSROOT, else /.\n"
    "\n"
    "Run 'lumivane-theme COMMAND --help' for a command's options.\n";

// The default size here repeats the initial values of CheckOptions, which parsing leaves in place
// when --screen is absent.
const char* const check_help =
    "Usage: lumivane-theme check [--screen WxH] [ROOT]\n"
    "\n"
    "Reads the installation under ROOT exactly as the splash does (theme selection,\n"
    "JPEG pictures, PVR textures, start-up video and playlist) and prints what the\n"
    "boot will show, then one line per finding, each naming the file's full path,\n"
    "what is wrong and what the splash does about it:\n"
    "  problem: the boot will not show what was intended\n"
    "  warning: worth knowing (a picture larger than the screen is cropped, ...)\n"
    "\n"
    "Options:\n"
    "  --screen WxH  the screen size pictures are decoded and judged for\n"
    "                (default 854x480)\n"
    "  --help        show this help\n"
    "\n"
    "Exit status: 0 when nothing is wrong (warnings allowed), 1 when there is a\n"
    "problem, 2 for a usage error (unknown command or option, unreadable ROOT).\n";

const char* const preview_help =
    "Usage: lumivane-theme preview [--screen WxH] [ROOT] OUTPUT.png\n"
    "\n"
    "Plays the theme selected under ROOT with the real splash on a private Xvfb,\n"
    "drives it with init's signals (SIGSTKFLT, SIGUSR2, SIGUSR1) and writes a\n"
    "captioned contact sheet of what the screen shows: the logo, the frame\n"
    "sequence's frames, the slideshow's pictures, the GL animation's stages, the\n"
    "start-up video and the spinner.\n"
    "\n"
    "The splash reads ROOT through a private root of links in a temporary\n"
    "directory; nothing is written under ROOT.\n"
    "Needs Xvfb, xdotool and ImageMagick.\n"
    "\n"
    "Options:\n"
    "  --screen WxH  the size of the private screen (default 854x480)\n"
    "  --help        show this help\n"
    "\n"
    "Exit status: 0 when the contact sheet was written, 1 when the splash cannot\n"
    "show the theme or playing failed, 2 for a usage error.\n";

// --depth is described here alone, since run_play is the one caller that lets parse_arguments
// accept it; the default 24 repeats Arguments::depth.
const char* const play_help =
    "Usage: lumivane-theme play [--screen WxH] [--depth 16|24] [ROOT]\n"
    "\n"
    "Runs the real splash in a nested X server window (Xephyr) on your display, at\n"
    "the handset's screen size and depth, with the peers a handset has at boot: a\n"
    "private system bus with the mode-control stand-in, the main-volume stand-in,\n"
    "a reader on init's FIFO; the PVRTC driver stand-in and the stand-in overlay\n"
    "sink for the video. The splash reads ROOT through a private root of links in\n"
    "a temporary directory; nothing is written under ROOT. Without ROOT (and\n"
    "$LUMIVANE_SYSROOT): the installed theme, else the build's demo set\n"
    "(made by scripts/demo-themes.sh build/demo-root build/demo-textures).\n"
    "\n"
    "Keys, in the nested window or in the terminal, drive it as init would:\n"
    "  v  SIGUSR2: the start-up video      a  SIGSTKFLT: the GL logo animation\n"
    "  s  SIGUSR1: the spinner             r  boot again from the start\n"
    "  q  or Esc: SIGTERM, and quit        h  the keys\n"
    "A click in the window is a tap on the handset's screen.\n"
    "\n"
    "The terminal shows a timeline in milliseconds since the splash's exec: the\n"
    "window mapped, the display-on request and its answer, the first picture on\n"
    "the screen, each signal sent, the video's first frame, each main-volume call,\n"
    "VIDEO_END read from init's FIFO, the spinner shown, the exit status and every\n"
    "line the splash writes (libjpeg's warnings, critical messages).\n"
    "\n"
    "When a file of the theme tree is saved (the theme directories, the selection\n"
    "file, the playlist directory, the start-up video), 'check' runs on the tree\n"
    "and prints its findings, then the splash boots again in the same window. A\n"
    "tree that 'check' calls broken still boots, as it would on the handset.\n"
    "\n"
    "Options:\n"
    "  --screen WxH    the handset's screen size (default 854x480)\n"
    "  --depth 16|24   the screen's depth in bits (default 24)\n"
    "  --help          show this help\n"
    "\n"
    "Needs Xephyr (Debian's package xserver-xephyr) and a display (DISPLAY).\n"
    "Exit status: 0 when the splash never failed, 255 when it failed (exit status\n"
    "255) while it ran, 1 when playing could not start, 2 for a usage error.\n";

// Writes to stderr and returns the exit status, so callers can return the call itself. With a null
// `command` the message starts "lumivane-theme: " and the hint names 'lumivane-theme --help'; with
// "check" they become "lumivane-theme check: " and 'lumivane-theme check --help'.
int usage_error(const char* command, const std::string& text) {
  std::fprintf(stderr, "lumivane-theme%s%s: %s\n", command ? " " : "", command ? command : "",
               text.c_str());
  std::fprintf(stderr, "Try 'lumivane-theme %s--help'.\n",
               command ? (std::string(command) + " ").c_str() : "");
  return exit_usage;
}

// Leaves `options` as it was unless both numbers pass. "854x480" splits at the first x into "854"
// and "480"; "854x480x2" fails because the second number stops at the next x.
bool parse_screen(std::string_view text, CheckOptions& options) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  // strtol needs a terminated string, which a string_view does not promise, hence the copies.
  const std::string width(text.substr(0, x));
  const std::string height(text.substr(x + 1));
  char* end = nullptr;
  const long w = std::strtol(width.c_str(), &end, 10);
  if (width.empty() || *end != '\0') return false;
  const long h = std::strtol(height.c_str(), &end, 10);
  if (height.empty() || *end != '\0') return false;
  // An overflowing number comes back from strtol as LONG_MAX or LONG_MIN, so this range test
  // rejects it too, and the casts below cannot lose anything.
  if (w < 1 || h < 1 || w > 32767 || h > 32767) return false;
  options.screen_width = static_cast<uint32_t>(w);
  options.screen_height = static_cast<uint32_t>(h);
  return true;
}

// What the commands share after parsing. `positional` keeps the order given; what its entries mean
// is left to the command.
struct Arguments {
  bool help = false;
  CheckOptions screen;
  int depth = 24;
  std::vector<std::string> positional;
};

// Options may stand anywhere; "--" ends them. Returns an error text, or
// nothing when the arguments parse.
std::optional<std::string> parse_arguments(int argc, char** argv, Arguments& args,
                                           bool allow_depth = false) {
  bool options_end = false;
  // argv[1] is the command, so parsing starts behind it.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An empty argument and a lone "-" count as positional, as does everything after "--", so a
    // ROOT named "-x" can be given as "-- -x".
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      args.positional.emplace_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help, so a bad option further along still gives a usage error
      // instead of the help.
      args.help = true;
    } else if (arg == "--screen" || arg.starts_with("--screen=")) {
      std::string_view value;
      if (arg == "--screen") {
        if (i + 1 >= argc) return "--screen needs a size, such as 854x480";
        // The next argument is taken as the value whatever it looks like: "--screen --help"
        // reports an invalid size and shows no help.
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--screen="));
      }
      if (!parse_screen(value, args.screen)) {
        return "invalid screen size '" + std::string(value) + "' (expected WxH, such as 854x480)";
      }
    } else if (allow_depth && (arg == "--depth" || arg.starts_with("--depth="))) {
      std::string_view value;
      if (arg == "--depth") {
        if (i + 1 >= argc) return "--depth needs 16 or 24";
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--depth="));
      }
      // Compared as text, so "024" or an empty "--depth=" is refused. When the option is repeated,
      // the last value stands.
      if (value != "16" && value != "24") {
        return "invalid depth '" + std::string(value) + "' (expected 16 or 24)";
      }
      args.depth = value == "16" ? 16 : 24;
    } else {
      return "unknown option '" + std::string(arg) + "'";
    }
  }
  return std::nullopt;
}

// ROOT made absolute; the splash's code reads every fixed path under
// $LUMIVANE_SYSROOT, so the variable is set for this process to read exactly
// what the splash would.
std::optional<std::string> take_root(const std::string& given, std::string& error) {
  // An empty ROOT counts as none given, and an empty variable as unset. On failure `error` is
  // filled and the environment stays as it was.
  std::string root = given;
  if (root.empty()) {
    const char* env = std::getenv("LUMIVANE_SYSROOT");
    root = env && *env ? env : "/";
  }
  // realpath makes a relative path absolute and follows links, so the stored root does not depend
  // on the working directory.
  char resolved[PATH_MAX];
  if (!realpath(root.c_str(), resolved)) {
    error = "cannot read ROOT '" + root + "': " + std::strerror(errno);
    return std::nullopt;
  }
  // realpath also accepts a plain file or a directory this user cannot read; opening it turns both
  // down here.
  DIR* dir = opendir(resolved);
  if (!dir) {
    error = "cannot read ROOT '" + root + "': " + std::strerror(errno);
    return std::nullopt;
  }
  closedir(dir);
  // Must come before check_installation, which goes by the variable. The 1 replaces a value
  // already set, so a ROOT argument wins over the environment.
  setenv("LUMIVANE_SYSROOT", resolved, 1);
  return std::string(resolved);
}

int run_check(int argc, char** argv) {
  Arguments args;
  if (const auto error = parse_arguments(argc, argv, args)) return usage_error("check", *error);
  if (args.help) {
    std::fputs(check_help, stdout);
    return exit_clean;
  }
  // Help has been answered above, so "check --help a b" prints it rather than this error.
  if (args.positional.size() > 1) return usage_error("check", "too many arguments");
  std::string error;
  // An unreadable ROOT ends with status 2, apart from the 1 for problems found in an installation
  // that could be read.
  if (!take_root(args.positional.empty() ? "" : args.positional[0], error)) {
    return usage_error("check", error);
  }
  videos_init();
  ThemePlan plan;
  const Report report = check_installation(args.screen, plan);
  report_print(report);
  return report_has_problems(report) ? exit_problems : exit_clean;
}

int run_preview(int argc, char** argv) {
  Arguments args;
  if (const auto error = parse_arguments(argc, argv, args)) return usage_error("preview", *error);
  if (args.help) {
    std::fputs(preview_help, stdout);
    return exit_clean;
  }
  if (args.positional.empty()) return usage_error("preview", "missing OUTPUT.png");
  if (args.positional.size() > 2) return usage_error("preview", "too many arguments");
  PreviewOptions options;
  // The output is the last positional argument and ROOT, if there are two, the first: "sheet.png"
  // alone plays the default root, "/tree sheet.png" plays /tree.
  options.output = args.positional.back();
  // The test is case-sensitive, so "sheet.PNG" is refused. With ROOT and OUTPUT swapped, the
  // directory lands here and is refused before anything is run.
  if (!options.output.ends_with(".png")) {
    return usage_error("preview", "OUTPUT must be a .png file, not '" + options.output + "'");
  }
  std::string error;
  const auto root = take_root(args.positional.size() == 2 ? args.positional[0] : "", error);
  if (!root) return usage_error("preview", error);
  options.root = *root;
  options.screen = args.screen;

  videos_init();
  ThemePlan plan;
  // The check runs before the preview because it fills the plan that preview_run takes.
  const Report report = check_installation(args.screen, plan);
  // Problems neither stop the preview nor set its exit status; they give this notice on stderr,
  // and the status is preview_run's.
  if (report_has_problems(report)) {
    std::fprintf(stderr, "lumivane-theme preview: the installation has problems; the preview "
                         "shows what the splash does with them ('lumivane-theme check' names "
                         "them)\n");
  }
  return preview_run(options, plan);
}

// Without ROOT or $LUMIVANE_SYSROOT: the installed theme, else the build's
// demo set beside this tool.
std::string default_play_root() {
  // The variable is looked at here as well as in take_root, since it has to win over the installed
  // theme and the demo set.
  const char* env = std::getenv("LUMIVANE_SYSROOT");
  if (env && *env) return env;
  if (access("/usr/share/Lumivane/themes", F_OK) == 0) return "/";
  char path[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length. A failure
  // gives -1 and ends in the default "/".
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    const std::string exe(path, static_cast<size_t>(length));
    // A tool at /work/build/bin/lumivane-theme looks for /work/build/bin/../demo-root, which
    // take_root later resolves to /work/build/demo-root.
    const std::string demo = exe.substr(0, exe.rfind('/')) + "/../demo-root";
    if (access(demo.c_str(), F_OK) == 0) return demo;
  }
  return "/";
}

int run_play(int argc, char** argv) {
  Arguments args;
  if (const auto error = parse_arguments(argc, argv, args, true)) return usage_error("play", *error);
  if (args.help) {
    std::fputs(play_help, stdout);
    return exit_clean;
  }
  if (args.positional.size() > 1) return usage_error("play", "too many arguments");
  std::string error;
  // The default is worked out only when ROOT is absent; take_root then tests it like a given one
  // and exports it as LUMIVANE_SYSROOT.
  const auto root = take_root(args.positional.empty() ? default_play_root() : args.positional[0], error);
  if (!root) return usage_error("play", error);
  PlayOptions options;
  options.root = *root;
  options.screen = args.screen;
  options.depth = args.depth;
  return play_run(options);
}

}  // namespace

// The command has to come first: "--screen 854x480 check" fails as unknown command '--screen'. The
// full argv is passed on because parse_arguments counts from its start.
int main(int argc, char** argv) {
  if (argc < 2) return usage_error(nullptr, "missing COMMAND");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(main_help, stdout);
    return exit_clean;
  }
  if (command == "check") return run_check(argc, argv);
  if (command == "preview") return run_preview(argc, argv);
  if (command == "play") return run_play(argc, argv);
  return usage_error(nullptr, "unknown command '" + std::string(command) + "'");
}
