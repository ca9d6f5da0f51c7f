/*
 * Builds a bash command line from the options and the theme plan, runs it and waits for it to end.
 * preview_run stops early when the plan has no style or no script is found. Otherwise it makes a
 * boot root, passes that root's paths and environment as arguments, and removes the root once the
 * script has ended. This process ignores Ctrl-C during the run while the child does not, so an
 * interrupted script still leads back to the removal.
 */
#include "tools/lumivane-theme/preview.h"

#include <unistd.h>

#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/lumivane-theme/boot_root.h"

// Where the build found the scripts; an installation has them in
// <prefix>/share/lumivane beside <prefix>/bin.
#ifndef LUMIVANE_PREVIEW_SCRIPT_DIR
#define LUMIVANE_PREVIEW_SCRIPT_DIR "/usr/share/lumivane"
#endif

namespace {

constexpr const char* script_name = "lumivane-preview.sh";

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string find_script(const std::string& bin) {
  // The copy beside the binaries wins over the build's directory; with bin "/usr/bin" the first
  // try is "/usr/bin/../share/lumivane".
  for (const std::string& dir : {bin + "/../share/lumivane", std::string(LUMIVANE_PREVIEW_SCRIPT_DIR)}) {
    const std::string path = dir + "/" + script_name;
    if (exists(path)) return path;
  }
  return {};
}

// The script takes Ctrl-C from the terminal itself and cleans up; this
// process waits for it and removes the private root.
void script_setup(gpointer) {
  boot_child_dies_with_parent(nullptr);
  // An ignored signal stays ignored across exec, so without this the script would inherit the
  // SIG_IGN that preview_run sets before the spawn.
  signal(SIGINT, SIG_DFL);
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
  const BootTools tools = boot_tools_find();
  const std::string script = find_script(tools.bin);
  if (script.empty()) {
    std::fprintf(stderr, "lumivane-theme preview: cannot find %s (looked in %s/../share/lumivane "
                         "and %s)\n", script_name, tools.bin.c_str(), LUMIVANE_PREVIEW_SCRIPT_DIR);
    return 1;
  }
  BootRoot boot;
  std::string error;
  if (!boot_root_make(options.root, tools, true, boot, error)) {
    std::fprintf(stderr, "lumivane-theme preview: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::string> args = {
      "bash", script, "--root", options.root, "--output", options.output,
      "--screen", std::to_string(options.screen.screen_width) + "x" +
                      std::to_string(options.screen.screen_height),
      "--style", style_word(plan.style), "--splash", tools.splash, "--sysroot", boot.sysroot};
  // The preview's splash decodes textures in software, as it always has
  // (nothing preloaded into it); `play` gives it the handset's path.
  for (const std::string& variable : boot_root_splash_env(boot, tools, false)) {
    // Each variable gets its own --splash-env in front of it, so the option repeats once per
    // variable.
    args.insert(args.end(), {"--splash-env", variable});
  }
  if (!boot.init_record.empty()) args.insert(args.end(), {"--init-record", boot.init_record});
  if (plan.video) args.push_back("--video");
  // Marks the end of the options; what follows is the plan's pictures, in their order.
  args.push_back("--");
  args.insert(args.end(), plan.shown_pictures.begin(), plan.shown_pictures.end());

  std::vector<const char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn. The
  // closing null is how spawnv finds the end.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  // Buffered lines go out now, ahead of what the script writes to the same output.
  std::fflush(stdout);
  signal(SIGINT, SIG_IGN);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_child_setup(launcher, script_setup, nullptr, nullptr);
  GError* spawn_error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &spawn_error);
  g_object_unref(launcher);
  // Stays 1 when bash cannot be started, and a script killed by a signal, which has no exit
  // status, also gives 1.
  int status = 1;
  if (process) {
    g_subprocess_wait(process, nullptr, nullptr);
    status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : 1;
    g_object_unref(process);
  } else {
    std::fprintf(stderr, "lumivane-theme preview: cannot run bash: %s\n", spawn_error->message);
    g_error_free(spawn_error);
  }
  boot_root_remove(boot);
  return status;
}
