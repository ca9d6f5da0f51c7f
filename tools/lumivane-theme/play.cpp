#include "tools/lumivane-theme/play.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/lumivane-theme/boot_root.h"
#include "tools/lumivane-theme/child.h"
#include "tools/lumivane-theme/play_boot.h"
#include "tools/lumivane-theme/play_nested.h"
#include "tools/lumivane-theme/play_screen.h"
#include "tools/lumivane-theme/play_terminal.h"
#include "tools/lumivane-theme/play_tree.h"
#include "tools/lumivane-theme/report.h"

namespace {

// How often the records and, while an event is awaited, the nested screen
// are looked at. Nothing announces a change of the screen's pixels.
constexpr guint look_period_ms = 40;
// How long each kind of child may take (natively; the emulator's slowness
// multiplies them): to end when asked, to start, and check to run.
constexpr int splash_grace_ms = 3000;
constexpr int nested_grace_ms = 3000;
constexpr int check_grace_ms = 1000;
constexpr int nested_start_ms = 30000;
constexpr int check_ms = 30000;

const char* const keys_help =
    "keys (in the nested window or here):\n"
    "  v  SIGUSR2: the start-up video      a  SIGSTKFLT: the GL logo animation\n"
    "  s  SIGUSR1: the spinner             r  boot again from the start\n"
    "  q  or Esc: SIGTERM, and quit        h  these keys\n"
    "  a click in the window is a tap on the handset's screen\n"
    "  with LUMIVANE_RETAIN_SPLASH=1, the first q ends the splash and its last\n"
    "  picture stays in the window; q again quits\n";

constexpr const char* nested_gone =
    "the nested X server ended (its window was closed, or the display went away)";

struct Session {
  PlayOptions options;
  std::string title;
  BootTools tools;
  std::string self;  // this tool, for `check`
  std::string dir;   // the session's temporary directory: the nested server's files, the boots' roots
  GMainLoop* loop = nullptr;
  Terminal terminal;
  Nested nested;
  std::string blank;  // the nested screen before any boot
  TreeWatch tree;
  std::shared_ptr<Boot> boot;     // the boot the keys drive
  std::shared_ptr<Boot> leaving;  // the boot stopped for the next one
  int boots = 0;
  // `check` while it runs, and what comes after it.
  GSubprocess* check = nullptr;
  ChildLines check_lines;
  guint check_timer = 0;
  std::function<void()> after_check;
  bool busy = false;  // a check, or a boot's stop and the next boot's start, under way
  std::string saved_meanwhile;
  guint look_timer = 0;
  std::vector<guint> signal_watches;
  // LUMIVANE_RETAIN_SPLASH=1 in this tool's environment, which the splash
  // inherits: q first ends the splash as init does, and its last picture
  // stays in the window until q again.
  bool retain = false;
  bool failed = false;           // the splash failed while it ran
  bool could_not_start = false;  // nothing could boot
  bool ending = false;
  bool ended = false;
};

int slowness(const Session& s) { return boot_slowness(s.tools); }

int exit_status(const Session& s) {
  if (s.could_not_start) return 1;
  return s.failed ? 255 : 0;
}

void note(const std::string& text) { terminal_note(text); }

std::optional<Look> look(Session& s) {
  if (!s.nested.x) return std::nullopt;
  return screen_look(s.nested.x, s.nested.width, s.nested.height);
}

void end_session(Session& s, const std::string& why);
void saved(Session& s, const std::string& path);

// ---- check ------------------------------------------------------------------------------

void check_ended(GObject*, GAsyncResult*, gpointer data) {
  Session& s = *static_cast<Session*>(data);
  child_lines_drain(s.check_lines);
  child_lines_stop(s.check_lines);
  loop_remove(s.check_timer);
  g_object_unref(s.check);
  s.check = nullptr;
  const std::function<void()> then = std::move(s.after_check);
  s.after_check = nullptr;
  if (then && !s.ending) then();
}

// Runs `check` on the tree and prints its findings as they come; then
// `then`, also when check could not run or took too long.
void run_check(Session& s, std::function<void()> then) {
  const std::string screen = std::to_string(s.options.screen.screen_width) + "x" +
                             std::to_string(s.options.screen.screen_height);
  std::vector<std::string> no_env;
  const std::vector<std::string> command =
      boot_command(s.tools, {s.self, "check", "--screen", screen, "--", s.options.root}, no_env);
  std::vector<const char*> argv;
  for (const std::string& word : command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  g_subprocess_launcher_set_child_setup(launcher, boot_child_apart, nullptr, nullptr);
  GError* error = nullptr;
  s.check = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (!s.check) {
    note(std::string("check: cannot run ") + s.self + ": " + error->message);
    g_error_free(error);
    loop_soon(std::move(then));
    return;
  }
  s.after_check = std::move(then);
  child_lines_start(s.check_lines, s.check, [](const std::string& line) {
    if (!line.empty()) note("check: " + line);
  });
  const int limit_ms = check_ms * slowness(s);
  s.check_timer = loop_after(static_cast<guint>(limit_ms), [&s, limit_ms] {
    s.check_timer = 0;
    note("== check did not end within " + std::to_string(limit_ms / 1000) + " s: stopped");
    child_stop(s.check, SIGTERM, check_grace_ms * slowness(s), nullptr);
  });
  g_subprocess_wait_async(s.check, nullptr, check_ended, &s);
}

// ---- Boots ------------------------------------------------------------------------------

void boot_failed(Session& s, int number, const std::string& error) {
  if (s.ending) return;
  if (number == 1) {
    // Nothing could boot: the author is told why, and the session ends.
    terminal_error(error);
    s.could_not_start = true;
    end_session(s, "");
    return;
  }
  note("lumivane-theme play: " + error + " (r boots again)");
}

void start_boot(Session& s) {
  auto boot = std::make_shared<Boot>();
  boot->number = ++s.boots;
  const int number = boot->number;
  Boot* raw = boot.get();
  boot->failed_to_start = [&s, number](const std::string& error) { boot_failed(s, number, error); };
  boot->ended_with = [&s, raw](int, bool failed) {
    if (failed) s.failed = true;
    if (!raw->stopping && !s.ending) note("  (r boots again, q quits)");
  };
  s.boot = boot;
  note("== boot " + std::to_string(number) + ": " + s.tools.splash + " on " + s.nested.name +
       (boot_tools_have_peers(s.tools) ? "" : " (no stand-ins for the boot's peers found)") +
       "; h for the keys");
  boot_start(boot, BootSetup{s.options.root, s.dir, s.tools, s.nested.name, s.nested.authority});
}

// Stops the boot (if any) and starts the next; then `then`.
void restart(Session& s, std::function<void()> then) {
  s.leaving = std::move(s.boot);
  s.boot.reset();
  auto next = [&s, then = std::move(then)] {
    s.leaving.reset();
    if (s.ending) return;
    start_boot(s);
    if (then) then();
  };
  if (s.leaving) {
    boot_stop(s.leaving, splash_grace_ms * slowness(s), std::move(next));
  } else {
    loop_soon(std::move(next));
  }
}

void not_busy(Session& s) {
  s.busy = false;
  if (!s.saved_meanwhile.empty()) {
    const std::string path = std::move(s.saved_meanwhile);
    s.saved_meanwhile.clear();
    saved(s, path);
  }
}

// A file of the tree was saved: check, then boot again (once, however many
// saves come meanwhile).
void saved(Session& s, const std::string& path) {
  if (s.ending) return;
  if (s.busy) {
    s.saved_meanwhile = path;
    return;
  }
  s.busy = true;
  note("== " + path + " changed: check, then boot again");
  run_check(s, [&s] { restart(s, [&s] { not_busy(s); }); });
}

// ---- The hand-over ---------------------------------------------------------------------

// After the splash has ended with LUMIVANE_RETAIN_SPLASH=1: whether the
// screen shows the picture it handed over to the root window.
void report_hand_over(Session& s, Boot& boot) {
  const std::optional<Pixmap> picture = s.nested.x ? screen_root_picture(s.nested.x) : std::nullopt;
  if (!picture) {
    boot_say(boot, "the hand-over: no picture on the root window (the splash's lines say why)");
  } else {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", *picture);
    const std::optional<Look> screen = look(s);
    const std::optional<Look> kept = drawable_look(s.nested.x, *picture, s.nested.width, s.nested.height);
    if (screen && kept && screen->hash == kept->hash) {
      boot_say(boot, std::string("the hand-over: the last picture stays on the screen (the root window's "
                                 "background, pixmap ") + id + ")");
    } else {
      boot_say(boot, std::string("the hand-over: the root window names pixmap ") + id +
                         ", but the screen shows something else");
    }
  }
  note("  (q or Esc closes the window, r boots again)");
}

// q with LUMIVANE_RETAIN_SPLASH=1: the splash ends (SIGTERM, as init sends
// it, then its peers go); the nested server stays, showing what it left.
void hand_over(Session& s) {
  note("== q: the splash ends and hands its last picture over (LUMIVANE_RETAIN_SPLASH=1)");
  s.busy = true;
  const std::shared_ptr<Boot> boot = s.boot;
  boot_stop(boot, splash_grace_ms * slowness(s), [&s, weak = std::weak_ptr<Boot>(boot)] {
    if (const std::shared_ptr<Boot> boot = weak.lock(); boot && !s.ending) report_hand_over(s, *boot);
    not_busy(s);
  });
}

// ---- Keys -------------------------------------------------------------------------------

void send_signal(Session& s, int sig, const char* what) {
  if (!s.boot || !boot_signal(*s.boot, sig, what, sig == SIGUSR2 ? look(s) : std::nullopt)) {
    note(s.busy ? "(the splash is not running yet)" : "(the splash is not running: r boots again)");
  }
}

void key(Session& s, char k) {
  if (s.ending) return;
  switch (k) {
    case 'v': send_signal(s, SIGUSR2, "SIGUSR2 (the start-up video)"); break;
    case 'a': send_signal(s, SIGSTKFLT, "SIGSTKFLT (the GL logo animation)"); break;
    case 's': send_signal(s, SIGUSR1, "SIGUSR1 (the spinner)"); break;
    case 'r':
      if (s.busy) {
        note("(a boot is on its way)");
      } else {
        note("== boot again");
        s.busy = true;
        restart(s, [&s] { not_busy(s); });
      }
      break;
    case 'h': std::fputs(keys_help, stdout); std::fflush(stdout); break;
    case 'q':
    case 27:
      if (s.retain && !s.busy && s.boot && boot_running(*s.boot)) {
        hand_over(s);
      } else {
        end_session(s, "quit");
      }
      break;
    default: break;
  }
}

// ---- Start and end ----------------------------------------------------------------------

// The records and, while something is awaited, the nested screen.
gboolean look_tick(gpointer data) {
  Session& s = *static_cast<Session*>(data);
  if (const std::shared_ptr<Boot> boot = s.boot) boot_tick(*boot, [&s] { return look(s); }, s.blank);
  // A round trip may have queued the server's events.
  nested_drain(s.nested);
  return G_SOURCE_CONTINUE;
}

// Once the nested server takes connections: check, then the first boot.
void nested_ready(Session& s, const std::string& error) {
  if (!error.empty()) {
    terminal_error(error);
    s.could_not_start = true;
    end_session(s, "");
    return;
  }
  const char* display = g_getenv("DISPLAY");
  note("== " + s.title + " in a nested X server (" + s.nested.name + ") on " + (display ? display : "?"));
  if (!boot_tools_have_peers(s.tools)) {
    note("   the stand-ins for the boot's peers are not installed: the splash boots without them");
  }
  if (const std::optional<Look> blank = look(s)) s.blank = blank->hash;
  terminal_keys(s.terminal, [&s](char k) { key(s, k); });
  s.busy = true;
  run_check(s, [&s] {
    std::fputs(keys_help, stdout);
    s.tree.root = s.options.root;
    s.tree.saved = [&s](const std::string& path) { saved(s, path); };
    tree_watch_update(s.tree);
    s.look_timer = g_timeout_add(look_period_ms, look_tick, &s);
    restart(s, [&s] { not_busy(s); });
  });
}

void finish(Session& s) {
  std::error_code code;
  std::filesystem::remove_all(s.dir, code);
  terminal_restore(s.terminal);
  if (!s.could_not_start) note(std::string("== the splash ") + (s.failed ? "failed (status 255)" : "never failed"));
  s.ended = true;
  g_main_loop_quit(s.loop);
}

// Ends everything this session started, in this order: the splash, its
// peers, check, the nested server; then its directory goes and the terminal
// is given back.
void end_session(Session& s, const std::string& why) {
  if (s.ending) return;
  s.ending = true;
  if (!why.empty()) note("== " + why);
  tree_watch_stop(s.tree);
  loop_remove(s.look_timer);
  auto after_check = [&s] { nested_stop(s.nested, nested_grace_ms * slowness(s), [&s] { finish(s); }); };
  auto after_boot = [&s, after_check] {
    if (s.check) child_stop(s.check, SIGTERM, check_grace_ms * slowness(s), [after_check](int) { after_check(); });
    else after_check();
  };
  const std::shared_ptr<Boot> boot = s.boot ? s.boot : s.leaving;
  if (boot) boot_stop(boot, splash_grace_ms * slowness(s), after_boot);
  else loop_soon(after_boot);
}

// Ctrl-C, SIGTERM, the terminal closed: the session ends; again while it
// ends, it ends at once.
gboolean on_quit_signal(gpointer data) {
  Session& s = *static_cast<Session*>(data);
  if (!s.ending) {
    end_session(s, "interrupted");
  } else {
    note("== interrupted again: ending at once");
    child_hurry();
  }
  return G_SOURCE_CONTINUE;
}

// The connection to the nested server broke, inside an Xlib call that
// cannot go on: the session ends here, and so does the process.
[[noreturn]] void nested_lost(Session& s) {
  if (!s.ending) end_session(s, nested_gone);
  while (!s.ended) g_main_context_iteration(nullptr, TRUE);
  std::exit(exit_status(s));
}

bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  gchar* found = g_find_program_in_path(program.c_str());
  g_free(found);
  return found != nullptr;
}

// What playing needs before anything starts; an error, or nothing.
std::optional<std::string> missing(const BootTools& tools) {
  const char* display = g_getenv("DISPLAY");
  if (!display || !*display) {
    return "no display to open a window on: set DISPLAY, or use `preview` for a contact sheet "
           "without one";
  }
  if (Display* outer = XOpenDisplay(display)) {
    XCloseDisplay(outer);
  } else {
    return "cannot open display '" + std::string(display) +
           "': set DISPLAY, or use `preview` for a contact sheet without one";
  }
  if (!on_path("Xephyr")) {
    return "Xephyr (the nested X server) is not installed: install Debian's package xserver-xephyr";
  }
  if (!on_path(tools.emulator.empty() ? tools.splash : tools.emulator[0])) {
    return "the splash (" + (tools.emulator.empty() ? tools.splash : tools.emulator[0]) +
           ") is not installed beside this tool, in ../sbin or on PATH: install Debian's package " +
           (tools.emulator.empty() ? "lumivane" : "qemu-user");
  }
  if (boot_tools_have_peers(tools) && !on_path("dbus-daemon")) {
    return "dbus-daemon (the boot's private system bus) is not installed: install Debian's "
           "package dbus-daemon";
  }
  return std::nullopt;
}

}  // namespace

int play_run(const PlayOptions& options) {
  Session s;
  s.options = options;
  s.retain = g_strcmp0(g_getenv("LUMIVANE_RETAIN_SPLASH"), "1") == 0;
  s.tools = boot_tools_find();
  if (const auto error = missing(s.tools)) {
    terminal_error(*error);
    return 1;
  }
  s.self = s.tools.bin + "/lumivane-theme";
  if (char* self = g_file_read_link("/proc/self/exe", nullptr)) {
    s.self = self;
    g_free(self);
  }
  std::string theme = tree_selected_theme();
  while (theme.ends_with('/')) theme.pop_back();
  s.title = printable("lumivane: " + (theme.empty() ? std::string("no theme") : theme) + " (" +
                      std::to_string(options.screen.screen_width) + "x" +
                      std::to_string(options.screen.screen_height) + ", " +
                      std::to_string(options.depth) + " bits)");
  std::string pattern = std::string(g_get_tmp_dir()) + "/lumivane-play-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    terminal_error("cannot make a temporary directory in " + std::string(g_get_tmp_dir()) + ": " +
                   g_strerror(errno));
    return 1;
  }
  s.dir = pattern;
  s.loop = g_main_loop_new(nullptr, FALSE);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) s.signal_watches.push_back(g_unix_signal_add(sig, on_quit_signal, &s));

  NestedEvents events;
  events.ready = [&s](const std::string& error) { nested_ready(s, error); };
  events.key = [&s](char k) { key(s, k); };
  events.mapped = [&s] {
    if (s.boot) boot_window_mapped(*s.boot);
  };
  events.ended = [&s] { end_session(s, nested_gone); };
  events.lost = [&s] { nested_lost(s); };
  std::string error;
  if (!nested_start(s.nested, s.dir, static_cast<int>(options.screen.screen_width),
                    static_cast<int>(options.screen.screen_height), options.depth, s.title,
                    nested_start_ms * slowness(s), std::move(events), error)) {
    terminal_error(error);
    s.could_not_start = true;
    end_session(s, "");
  }
  if (!s.ended) g_main_loop_run(s.loop);
  for (guint source : s.signal_watches) g_source_remove(source);
  g_main_loop_unref(s.loop);
  return exit_status(s);
}
