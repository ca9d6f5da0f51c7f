#include "tools/lumivane-theme/preview.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

// Where the build found the scripts; an installation has them in
// <prefix>/share/lumivane beside <prefix>/bin.
#ifndef LUMIVANE_PREVIEW_SCRIPT_DIR
#define LUMIVANE_PREVIEW_SCRIPT_DIR "/usr/share/lumivane"
#endif

namespace {

constexpr const char* script_name = "lumivane-preview.sh";

std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string find_script(const std::string& bin) {
  for (const std::string& dir : {bin + "/../share/lumivane", std::string(LUMIVANE_PREVIEW_SCRIPT_DIR)}) {
    const std::string path = dir + "/" + script_name;
    if (exists(path)) return path;
  }
  return {};
}

const char* style_word(SplashStyle style) {
  switch (style) {
    case STYLE_LOGO_VIDEO: return "logo";
    case STYLE_GL_ANIMATION: return "gl";
    case STYLE_FRAME_SEQUENCE: return "frames";
    case STYLE_SLIDESHOW: return "slideshow";
    case STYLE_NONE: break;
  }
  return "none";
}

}  // namespace

int preview_run(const PreviewOptions& options, const ThemePlan& plan) {
  if (plan.style == STYLE_NONE) {
    std::fprintf(stderr, "lumivane-theme preview: the splash would show nothing with this "
                         "installation (it exits with status 255); run 'lumivane-theme check' "
                         "to see why\n");
    return 1;
  }
  const std::string bin = executable_dir();
  const std::string script = find_script(bin);
  if (script.empty()) {
    std::fprintf(stderr, "lumivane-theme preview: cannot find %s (looked in %s/../share/lumivane "
                         "and %s)\n", script_name, bin.c_str(), LUMIVANE_PREVIEW_SCRIPT_DIR);
    return 1;
  }
  // The splash beside this tool (a build tree), in the installation's sbin
  // (a system program), else on $PATH.
  std::string splash = bin + "/lumivane";
  if (!exists(splash)) splash = bin + "/../sbin/lumivane";
  if (!exists(splash)) splash = "lumivane";

  std::vector<std::string> args = {
      "bash", script, "--root", options.root, "--output", options.output,
      "--screen", std::to_string(options.screen.screen_width) + "x" +
                      std::to_string(options.screen.screen_height),
      "--style", style_word(plan.style), "--splash", splash};
  // The build's stand-in overlay sink, for the video; an installation on the
  // handset has the platform's.
  if (exists(bin + "/../gst-plugins")) {
    args.insert(args.end(), {"--gst-plugins", bin + "/../gst-plugins"});
  }
  if (plan.video) args.push_back("--video");
  args.push_back("--");
  args.insert(args.end(), plan.shown_pictures.begin(), plan.shown_pictures.end());

  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  execvp("bash", argv.data());
  std::fprintf(stderr, "lumivane-theme preview: cannot run bash: %s\n", std::strerror(errno));
  return 1;
}
