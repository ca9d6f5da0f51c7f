#include "tools/lumivane-theme/play.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/lumivane-theme/boot_root.h"

namespace {

// The overlay's colour key (the video shows through it): 0x140014.
constexpr int key_red = 0x14, key_green = 0x00, key_blue = 0x14;
// How often the records and, while an event is awaited, the nested screen
// are looked at. Nothing announces a change of the screen's pixels.
constexpr guint look_period_ms = 40;
// Saving a file is several events (write, close, rename); a boot starts once
// they have settled.
constexpr guint settle_ms = 300;
constexpr int splash_grace_ms = 3000;

const char* const keys_help =
    "keys (in the nested window or here):\n"
    "  v  SIGUSR2: the start-up video      a  SIGSTKFLT: the GL logo animation\n"
    "  s  SIGUSR1: the spinner             r  boot again from the start\n"
    "  q  or Esc: SIGTERM, and quit        h  these keys\n"
    "  a click in the window is a tap on the handset's screen\n";

struct Session;

// One boot of the splash, from its exec to its end.
struct Boot {
  Session* session = nullptr;
  int number = 0;
  gint64 exec_us = 0;
  GSubprocess* splash = nullptr;
  BootRoot root;
  GDBusConnection* monitor = nullptr;
  guint monitor_filter = 0;
  bool ended = false;     // its end was reported
  bool stopping = false;  // ended on purpose
  bool window_seen = false;
  bool picture_seen = false;
  // After SIGUSR2: the screen then, until the video's first frame shows.
  std::string video_ref;
  bool awaiting_video = false;
  // After SIGUSR1: the GL module loaded, then two changes of the screen.
  bool awaiting_spinner = false;
  int spinner_changes = 0;
  std::string spinner_ref;
  // How much of each record was read.
  size_t volume_read = 0, init_read = 0, mode_read = 0;
  ~Boot() {
    if (splash) g_object_unref(splash);
  }
};

struct Session {
  PlayOptions options;
  std::string title;
  BootTools tools;
  std::string self;  // this tool, for `check`
  std::string dir;   // the session's temporary directory (the nested server's log)
  GMainLoop* loop = nullptr;
  GSubprocess* xephyr = nullptr;
  std::string nested;  // ":N"
  Display* x = nullptr;
  Window x_root = 0;
  guint x_watch = 0;
  std::string blank;  // the nested screen before any boot
  std::shared_ptr<Boot> boot;
  int boots = 0;
  std::vector<GFileMonitor*> monitors;
  std::string changed;  // the last file saved
  guint settle_timer = 0;
  guint look_timer = 0;
  guint stdin_watch = 0;
  std::vector<guint> signal_watches;
  bool tty_raw = false;
  termios tty_saved{};
  bool failed = false;
  bool ending = false;
};

// The X connection to the nested server breaks when the server goes (its
// window closed, the author's display gone); Xlib then ends the process
// through its I/O error handler, which tears the session down first.
Session* io_error_session = nullptr;
// The connection to a nested server that has ended is not closed (that
// would end in the I/O error handler); it stays here until the process ends.
Display* ended_connection = nullptr;

int finish(Session& s);

constexpr const char* nested_gone =
    "the nested X server ended (its window was closed, or the display went away)";

double ms_since(const Boot& boot, gint64 when_us) { return (when_us - boot.exec_us) / 1000.0; }

void say_at(const Boot& boot, gint64 when_us, const std::string& text) {
  std::printf("%8.0f ms  %s\n", ms_since(boot, when_us), text.c_str());
  std::fflush(stdout);
}
void say(const Boot& boot, const std::string& text) { say_at(boot, g_get_monotonic_time(), text); }
void note(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

bool boot_running(const Boot& boot) {
  return boot.splash && !boot.ended && g_subprocess_get_identifier(boot.splash);
}

// ---- The terminal --------------------------------------------------------------

void tty_restore(Session& s) {
  if (s.tty_raw) tcsetattr(STDIN_FILENO, TCSANOW, &s.tty_saved);
  s.tty_raw = false;
}

// Keys are read one at a time, unechoed; Ctrl-C still interrupts.
void tty_keys(Session& s) {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &s.tty_saved) != 0) return;
  termios raw = s.tty_saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  s.tty_raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

// ---- The nested screen -----------------------------------------------------------

struct Look {
  std::string hash;
  int red = 0, green = 0, blue = 0;  // at the centre, 8 bits a channel
};

int channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return static_cast<int>(((pixel >> shift) & mask) * 255 / mask);
}

bool look_at_screen(Session& s, Look& look) {
  const int width = static_cast<int>(s.options.screen.screen_width);
  const int height = static_cast<int>(s.options.screen.screen_height);
  XImage* image = XGetImage(s.x, s.x_root, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return false;
  gchar* hash = g_compute_checksum_for_data(
      G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(image->data),
      static_cast<gsize>(image->bytes_per_line) * static_cast<gsize>(image->height));
  look.hash = hash;
  g_free(hash);
  const unsigned long pixel = XGetPixel(image, width / 2, height / 2);
  look.red = channel(pixel, image->red_mask);
  look.green = channel(pixel, image->green_mask);
  look.blue = channel(pixel, image->blue_mask);
  XDestroyImage(image);
  return true;
}

bool near(int a, int b) { return std::abs(a - b) <= 10; }

bool centre_is_key(const Look& look) {
  return near(look.red, key_red) && near(look.green, key_green) && near(look.blue, key_blue);
}

// ---- The splash's process --------------------------------------------------------

bool process_maps(const Boot& boot, const char* name) {
  const char* pid = g_subprocess_get_identifier(boot.splash);
  if (!pid) return false;
  std::ifstream maps(std::string("/proc/") + pid + "/maps");
  std::string line;
  const std::string suffix = std::string("/") + name;
  while (std::getline(maps, line)) {
    if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Whether the splash has a file of the theme tree open that is neither a
// picture, a texture nor a configuration file: a video being played. The
// private root links only the theme, playlist and media directories, so
// whatever the splash opens there resolves to one of them under ROOT.
bool process_has_video_open(const Boot& boot, const std::string& root) {
  const char* pid = g_subprocess_get_identifier(boot.splash);
  if (!pid) return false;
  const std::string fd_dir = std::string("/proc/") + pid + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (!dir) return false;
  const std::string base = root == "/" ? "" : root;
  const std::string prefixes[] = {base + "/usr/share/Lumivane/", base + "/usr/share/hestrin/",
                                  base + "/etc/hestrin.d/"};
  bool open = false;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    const std::string fd = fd_dir + "/" + entry->d_name;
    const ssize_t length = readlink(fd.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string path(target, static_cast<size_t>(length));
    bool in_tree = false;
    for (const std::string& prefix : prefixes) in_tree = in_tree || path.starts_with(prefix);
    if (!in_tree) continue;
    const std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    for (char& c : extension) c = g_ascii_tolower(c);
    if (extension != ".jpg" && extension != ".jpeg" && extension != ".pvr" && extension != ".conf") {
      open = true;
      break;
    }
  }
  closedir(dir);
  return open;
}

// New complete lines of a record file since `offset`.
std::vector<std::string> read_new_lines(const std::string& path, size_t& offset) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  offset += start;
  return lines;
}

void x_drain(Session& s);

// The records of the peers and what the nested screen shows, while a boot
// runs. The monitor on the bus reports the display-on request itself.
gboolean look_tick(gpointer data) {
  Session& s = *static_cast<Session*>(data);
  const std::shared_ptr<Boot> boot = s.boot;
  if (!boot) return G_SOURCE_CONTINUE;
  for (const std::string& line : read_new_lines(boot->root.main_volume_record, boot->volume_read)) {
    if (line != "ready") say(*boot, "main volume: " + line);
  }
  for (const std::string& line : read_new_lines(boot->root.init_record, boot->init_read)) {
    if (line != "ready") say(*boot, "init's FIFO: " + line);
  }
  if (!boot->monitor) {
    for (const std::string& line :
         read_new_lines(boot->root.mode_control_record, boot->mode_read)) {
      if (line != "ready") say(*boot, "display-on: the mode control got " + line);
    }
  }
  if (!s.x || boot->ended) return G_SOURCE_CONTINUE;
  const bool awaiting_picture = boot->window_seen && !boot->picture_seen;
  if (!awaiting_picture && !boot->awaiting_video && !boot->awaiting_spinner) return G_SOURCE_CONTINUE;
  Look look;
  if (!look_at_screen(s, look)) return G_SOURCE_CONTINUE;
  if (awaiting_picture && look.hash != s.blank) {
    boot->picture_seen = true;
    say(*boot, "the first picture on the screen");
  }
  if (boot->awaiting_video && look.hash != boot->video_ref && !centre_is_key(look) &&
      process_has_video_open(*boot, s.options.root)) {
    boot->awaiting_video = false;
    say(*boot, "the video's first frame on the screen");
  }
  if (boot->awaiting_spinner && process_maps(*boot, "gl.so")) {
    if (boot->spinner_ref.empty()) {
      boot->spinner_ref = look.hash;
    } else if (look.hash != boot->spinner_ref) {
      // Its first frame shows the mask only, the next ones the whole spinner.
      boot->spinner_ref = look.hash;
      if (++boot->spinner_changes == 2) {
        boot->awaiting_spinner = false;
        say(*boot, "the spinner on the screen");
      }
    }
  }
  x_drain(s);
  return G_SOURCE_CONTINUE;
}

// ---- The display-on request, seen on the bus -----------------------------------

struct BusNote {
  Session* session;
  int boot;
  gint64 when;
  std::string text;
};

gboolean bus_note_show(gpointer data) {
  std::unique_ptr<BusNote> n(static_cast<BusNote*>(data));
  if (n->session->boot && n->session->boot->number == n->boot) {
    say_at(*n->session->boot, n->when, n->text);
  }
  return G_SOURCE_REMOVE;
}

// Runs in GDBus's worker thread: the line goes to the main loop.
GDBusMessage* bus_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  auto* boot = static_cast<Boot*>(data);
  std::string text;
  switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      if (g_strcmp0(g_dbus_message_get_destination(message), "com.tarvo.vantor") == 0) {
        text = std::string("display-on: request ") + (g_dbus_message_get_member(message) ?: "?") +
               " sent to the mode control";
      }
      break;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
      text = "display-on: the mode control answered";
      break;
    case G_DBUS_MESSAGE_TYPE_ERROR:
      text = std::string("display-on: the mode control answered with an error: ") +
             (g_dbus_message_get_error_name(message) ?: "?");
      break;
    default:
      break;
  }
  if (!text.empty()) {
    g_main_context_invoke(nullptr, bus_note_show,
                          new BusNote{boot->session, boot->number, g_get_monotonic_time(), text});
  }
  g_object_unref(message);
  return nullptr;
}

// Watches the private bus for the splash's display-on request and its answer.
GDBusConnection* bus_monitor(Boot& boot) {
  if (boot.root.bus_address.empty()) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      boot.root.bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!connection) return nullptr;
  const char* rules[] = {"destination='com.tarvo.vantor'", "sender='com.tarvo.vantor'", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) {
    g_object_unref(connection);
    return nullptr;
  }
  g_variant_unref(reply);
  boot.monitor_filter = g_dbus_connection_add_filter(connection, bus_filter, &boot, nullptr);
  return connection;
}

// ---- Boots ---------------------------------------------------------------------------

void child_setup(gpointer) {
  // Its own process group: Ctrl-C in the terminal is this tool's to handle.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

struct LineRead {
  std::shared_ptr<Boot> boot;
  GDataInputStream* stream;
};

void splash_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<LineRead*>(data);
  char* line = g_data_input_stream_read_line_finish_utf8(read->stream, result, nullptr, nullptr);
  if (!line) {
    g_object_unref(read->stream);
    delete read;
    return;
  }
  say(*read->boot, std::string("splash: ") + line);
  g_free(line);
  g_data_input_stream_read_line_async(G_DATA_INPUT_STREAM(source), G_PRIORITY_DEFAULT, nullptr,
                                      splash_line, read);
}

// Reports how a boot ended; 255 (or a crash the author did not ask for) is
// a failure.
void boot_report_end(Boot& boot, int status) {
  if (boot.ended) return;
  boot.ended = true;
  const bool failed = status == 255 || (!boot.stopping && status > 128);
  if (failed) boot.session->failed = true;
  say(boot, "lumivane ended with status " + std::to_string(status) +
                (failed ? " (the splash failed)" : ""));
  if (!boot.stopping && !boot.session->ending) note("  (r boots again, q quits)");
}

void splash_ended(GObject*, GAsyncResult*, gpointer data) {
  std::unique_ptr<std::shared_ptr<Boot>> boot(static_cast<std::shared_ptr<Boot>*>(data));
  GSubprocess* splash = (*boot)->splash;
  int status = -1;
  if (g_subprocess_get_if_exited(splash)) status = g_subprocess_get_exit_status(splash);
  if (g_subprocess_get_if_signaled(splash)) status = 128 + g_subprocess_get_term_sig(splash);
  boot_report_end(**boot, status);
}

void boot_start(Session& s) {
  auto boot = std::make_shared<Boot>();
  boot->session = &s;
  boot->number = ++s.boots;
  std::string error;
  if (!boot_root_make(s.options.root, s.tools, true, boot->root, error)) {
    note("lumivane-theme play: " + error);
    return;
  }
  s.boot = boot;
  boot->monitor = bus_monitor(*boot);

  std::vector<std::string> env_list = boot_root_splash_env(boot->root, s.tools, true);
  env_list.push_back("DISPLAY=" + s.nested);
  const std::vector<std::string> command = boot_command(s.tools, {s.tools.splash}, env_list);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  for (const std::string& variable : env_list) {
    const size_t equals = variable.find('=');
    g_subprocess_launcher_setenv(launcher, variable.substr(0, equals).c_str(),
                                 variable.substr(equals + 1).c_str(), TRUE);
  }
  g_subprocess_launcher_set_child_setup(launcher, child_setup, nullptr, nullptr);
  std::vector<const char*> argv;
  for (const std::string& word : command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  note("== boot " + std::to_string(boot->number) + ": " + s.tools.splash + " on " + s.nested +
       (boot->root.bus_address.empty() ? " (no stand-ins for the boot's peers found)" : "") +
       "; h for the keys");
  GError* spawn_error = nullptr;
  boot->exec_us = g_get_monotonic_time();
  boot->splash = g_subprocess_launcher_spawnv(launcher, argv.data(), &spawn_error);
  g_object_unref(launcher);
  if (!boot->splash) {
    note(std::string("lumivane-theme play: cannot run the splash: ") + spawn_error->message);
    g_error_free(spawn_error);
    boot->ended = true;
    return;
  }
  say(*boot, "exec " + s.tools.splash);
  auto* read = new LineRead{boot, g_data_input_stream_new(g_subprocess_get_stdout_pipe(boot->splash))};
  g_data_input_stream_read_line_async(read->stream, G_PRIORITY_DEFAULT, nullptr, splash_line, read);
  g_subprocess_wait_async(boot->splash, nullptr, splash_ended, new std::shared_ptr<Boot>(boot));
}

void boot_stop(Session& s) {
  const std::shared_ptr<Boot> boot = s.boot;
  if (!boot) return;
  s.boot.reset();
  if (boot->splash) {
    boot->stopping = true;
    if (boot_running(*boot)) say(*boot, "sent SIGTERM");
    const int status =
        boot_stop_process(boot->splash, SIGTERM, splash_grace_ms * boot_slowness(s.tools));
    boot_report_end(*boot, status);
  }
  if (boot->monitor) {
    g_dbus_connection_remove_filter(boot->monitor, boot->monitor_filter);
    g_dbus_connection_close_sync(boot->monitor, nullptr, nullptr);
    g_object_unref(boot->monitor);
    boot->monitor = nullptr;
  }
  boot_root_remove(boot->root);
}

// Runs `check` on the tree and prints its findings.
void run_check(Session& s) {
  const std::string screen = std::to_string(s.options.screen.screen_width) + "x" +
                             std::to_string(s.options.screen.screen_height);
  std::vector<std::string> no_env;
  const std::vector<std::string> command =
      boot_command(s.tools, {s.self, "check", "--screen", screen, "--", s.options.root}, no_env);
  std::vector<const char*> argv;
  for (const std::string& word : command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  GSubprocess* check = g_subprocess_newv(
      argv.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE),
      nullptr);
  if (!check) return;
  char* out = nullptr;
  g_subprocess_communicate_utf8(check, nullptr, nullptr, &out, nullptr, nullptr);
  if (out) {
    gchar** lines = g_strsplit(out, "\n", -1);
    for (gchar** line = lines; *line; ++line) {
      if (**line) note(std::string("check: ") + *line);
    }
    g_strfreev(lines);
  }
  g_free(out);
  g_object_unref(check);
}

void restart(Session& s) {
  boot_stop(s);
  boot_start(s);
}

// ---- Keys ---------------------------------------------------------------------------

void send_signal(Session& s, int sig, const char* what) {
  const std::shared_ptr<Boot> boot = s.boot;
  if (!boot || !boot_running(*boot)) {
    note("(the splash is not running: r boots again)");
    return;
  }
  g_subprocess_send_signal(boot->splash, sig);
  say(*boot, std::string("sent ") + what);
  if (sig == SIGUSR2) {
    Look look;
    if (s.x && look_at_screen(s, look)) {
      boot->video_ref = look.hash;
      boot->awaiting_video = true;
    }
  } else if (sig == SIGUSR1) {
    boot->awaiting_spinner = true;
    boot->spinner_changes = 0;
    boot->spinner_ref.clear();
  }
}

void quit(Session& s, const std::string& why) {
  if (s.ending) return;
  note("== " + why);
  g_main_loop_quit(s.loop);
}

void key(Session& s, char k) {
  switch (k) {
    case 'v': send_signal(s, SIGUSR2, "SIGUSR2 (the start-up video)"); break;
    case 'a': send_signal(s, SIGSTKFLT, "SIGSTKFLT (the GL logo animation)"); break;
    case 's': send_signal(s, SIGUSR1, "SIGUSR1 (the spinner)"); break;
    case 'r': note("== boot again"); restart(s); break;
    case 'h': std::fputs(keys_help, stdout); std::fflush(stdout); break;
    case 'q':
    case 27: quit(s, "quit"); break;
    default: break;
  }
}

gboolean stdin_ready(gint fd, GIOCondition, gpointer data) {
  Session& s = *static_cast<Session*>(data);
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    s.stdin_watch = 0;
    return G_SOURCE_REMOVE;
  }
  // Esc alone quits; the sequences of the arrow and function keys, which
  // begin with Esc, are left alone.
  if (buffer[0] == 27 && n > 1) return G_SOURCE_CONTINUE;
  for (ssize_t i = 0; i < n; ++i) key(s, buffer[i]);
  return G_SOURCE_CONTINUE;
}

// ---- The nested X server --------------------------------------------------------------

const KeySym grabbed_keys[] = {XK_v, XK_a, XK_s, XK_r, XK_h, XK_q, XK_Escape};

void x_event(Session& s, XEvent& event) {
  if (event.type == MapNotify && event.xmap.event == s.x_root && !event.xmap.override_redirect) {
    const std::shared_ptr<Boot> boot = s.boot;
    if (boot && !boot->window_seen) {
      boot->window_seen = true;
      say(*boot, "the window mapped");
    }
    // The handset's window manager gives the splash's window the focus.
    XSetInputFocus(s.x, event.xmap.window, RevertToPointerRoot, CurrentTime);
  } else if (event.type == KeyPress) {
    const KeySym sym = XLookupKeysym(&event.xkey, 0);
    if (sym == XK_Escape) key(s, 27);
    else if (sym >= XK_a && sym <= XK_z) key(s, static_cast<char>('a' + (sym - XK_a)));
  }
}

void x_drain(Session& s) {
  while (s.x && XPending(s.x)) {
    XEvent event;
    XNextEvent(s.x, &event);
    x_event(s, event);
  }
}

gboolean x_ready(gint, GIOCondition, gpointer data) {
  x_drain(*static_cast<Session*>(data));
  return G_SOURCE_CONTINUE;
}

// A window of the splash may be gone by the time a request about it (the
// focus) arrives: not a reason to end.
int x_error(Display*, XErrorEvent*) { return 0; }

int x_io_error(Display* display) {
  Session& s = *io_error_session;
  ended_connection = display;
  s.x = nullptr;  // gone; not to be closed
  if (s.ending) std::exit(s.failed ? 255 : 0);  // while tearing down already
  note(std::string("== ") + nested_gone);
  std::exit(finish(s));
}

void xephyr_ended(GObject*, GAsyncResult*, gpointer data) {
  quit(*static_cast<Session*>(data), nested_gone);
}

bool start_nested(Session& s, std::string& error) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    error = "cannot make a pipe";
    return false;
  }
  const std::string screen = std::to_string(s.options.screen.screen_width) + "x" +
                             std::to_string(s.options.screen.screen_height) + "x" +
                             std::to_string(s.options.depth);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  const std::string log = s.dir + "/xephyr.log";
  g_subprocess_launcher_set_stderr_file_path(launcher, log.c_str());
  g_subprocess_launcher_take_fd(launcher, channel[1], 3);
  g_subprocess_launcher_set_child_setup(launcher, child_setup, nullptr, nullptr);
  const char* argv[] = {"Xephyr", "-displayfd", "3", "-screen", screen.c_str(), "-title",
                        s.title.c_str(), "-name", "lumivane-theme", "-br", "-noreset",
                        "-nolisten", "tcp", "-no-host-grab", nullptr};
  GError* spawn_error = nullptr;
  s.xephyr = g_subprocess_launcher_spawnv(launcher, argv, &spawn_error);
  g_object_unref(launcher);
  if (!s.xephyr) {
    close(channel[0]);
    error = std::string("cannot run Xephyr: ") + spawn_error->message;
    g_error_free(spawn_error);
    return false;
  }
  // The display number comes once the server takes connections; the pipe
  // ends without one when it fails.
  std::string number;
  pollfd ready = {channel[0], POLLIN, 0};
  while (poll(&ready, 1, 30000) == 1) {
    char c;
    if (read(channel[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(channel[0]);
  if (number.empty()) {
    std::ifstream in(log);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    error = "the nested X server (Xephyr) did not start on " +
            std::string(g_getenv("DISPLAY")) + (said.empty() ? "" : "; it said:\n" + said);
    return false;
  }
  s.nested = ":" + number;
  s.x = XOpenDisplay(s.nested.c_str());
  if (!s.x) {
    error = "cannot connect to the nested X server " + s.nested;
    return false;
  }
  io_error_session = &s;
  XSetIOErrorHandler(x_io_error);
  XSetErrorHandler(x_error);
  s.x_root = DefaultRootWindow(s.x);
  XSelectInput(s.x, s.x_root, SubstructureNotifyMask);
  // The keys reach this tool whichever window has the focus; clicks go on
  // to the splash.
  for (KeySym sym : grabbed_keys) {
    XGrabKey(s.x, XKeysymToKeycode(s.x, sym), AnyModifier, s.x_root, True, GrabModeAsync,
             GrabModeAsync);
  }
  XSync(s.x, False);
  Look look;
  if (look_at_screen(s, look)) s.blank = look.hash;
  s.x_watch = g_unix_fd_add(ConnectionNumber(s.x), G_IO_IN, x_ready, &s);
  g_subprocess_wait_async(s.xephyr, nullptr, xephyr_ended, &s);
  return true;
}

// ---- The theme tree ----------------------------------------------------------------

gboolean settled(gpointer data) {
  Session& s = *static_cast<Session*>(data);
  s.settle_timer = 0;
  note("== " + s.changed + " changed: check, then boot again");
  run_check(s);
  restart(s);
  return G_SOURCE_REMOVE;
}

void watch_dir(Session& s, const std::string& path);

void tree_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
  Session& s = *static_cast<Session*>(data);
  if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT ||
      event == G_FILE_MONITOR_EVENT_UNMOUNTED) {
    return;
  }
  GFile* subject = (event == G_FILE_MONITOR_EVENT_RENAMED && other) ? other : file;
  char* path = g_file_get_path(subject);
  if (!path) return;
  // Editors' hidden swap and backup files are not the theme.
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  if (name[0] == '.' || g_str_has_suffix(name, "~")) {
    g_free(path);
    return;
  }
  s.changed = path;
  // A new theme directory is watched too.
  if ((event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN ||
       event == G_FILE_MONITOR_EVENT_RENAMED) &&
      g_file_test(path, G_FILE_TEST_IS_DIR)) {
    watch_dir(s, path);
  }
  g_free(path);
  if (s.settle_timer) g_source_remove(s.settle_timer);
  s.settle_timer = g_timeout_add(settle_ms, settled, &s);
}

void watch_dir(Session& s, const std::string& path) {
  GFile* dir = g_file_new_for_path(path.c_str());
  GFileMonitor* monitor = g_file_monitor_directory(dir, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(dir);
  if (!monitor) return;
  g_signal_connect(monitor, "changed", G_CALLBACK(tree_changed), &s);
  s.monitors.push_back(monitor);
}

// The theme directories, the selection file's directory, the playlist
// directory and the start-up video's directory.
void watch_tree(Session& s) {
  const std::string base = s.options.root == "/" ? "" : s.options.root;
  const std::string themes = base + "/usr/share/Lumivane/themes";
  if (g_file_test(themes.c_str(), G_FILE_TEST_IS_DIR)) {
    watch_dir(s, themes);
    if (GDir* dir = g_dir_open(themes.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir)) {
        const std::string sub = themes + "/" + name;
        if (g_file_test(sub.c_str(), G_FILE_TEST_IS_DIR)) watch_dir(s, sub);
      }
      g_dir_close(dir);
    }
  }
  for (const char* path : {"/etc/hestrin.d", "/usr/share/hestrin/media"}) {
    const std::string dir = base + path;
    if (g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) watch_dir(s, dir);
  }
}

// ---- Start and end ----------------------------------------------------------------

gboolean on_quit_signal(gpointer data) {
  quit(*static_cast<Session*>(data), "interrupted");
  return G_SOURCE_CONTINUE;
}

void teardown(Session& s) {
  s.ending = true;
  if (s.settle_timer) g_source_remove(s.settle_timer);
  s.settle_timer = 0;
  for (GFileMonitor* monitor : s.monitors) {
    g_file_monitor_cancel(monitor);
    g_object_unref(monitor);
  }
  s.monitors.clear();
  boot_stop(s);
  for (guint* source : {&s.look_timer, &s.x_watch, &s.stdin_watch}) {
    if (*source) g_source_remove(*source);
    *source = 0;
  }
  for (guint source : s.signal_watches) g_source_remove(source);
  s.signal_watches.clear();
  // The connection to the nested server goes with the server.
  if (s.x) ended_connection = s.x;
  s.x = nullptr;
  if (s.xephyr) {
    boot_stop_process(s.xephyr, SIGTERM, 3000);
    g_object_unref(s.xephyr);
    s.xephyr = nullptr;
  }
  if (!s.dir.empty()) {
    const std::string log = s.dir + "/xephyr.log";
    unlink(log.c_str());
    rmdir(s.dir.c_str());
    s.dir.clear();
  }
  tty_restore(s);
}

// Ends everything this session started; the exit status.
int finish(Session& s) {
  teardown(s);
  // What the ended processes left for the loop: their ends and last lines.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  note(std::string("== the splash ") + (s.failed ? "failed (status 255)" : "never failed"));
  return s.failed ? 255 : 0;
}

}  // namespace

int play_run(const PlayOptions& options, const ThemePlan& plan) {
  const char* display = g_getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "lumivane-theme play: no display to open a window on: set DISPLAY, "
                         "or use `preview` for a contact sheet without one\n");
    return 1;
  }
  if (Display* outer = XOpenDisplay(display)) {
    XCloseDisplay(outer);
  } else {
    std::fprintf(stderr, "lumivane-theme play: cannot open display '%s': set DISPLAY, or use "
                         "`preview` for a contact sheet without one\n", display);
    return 1;
  }
  if (char* xephyr = g_find_program_in_path("Xephyr")) {
    g_free(xephyr);
  } else {
    std::fprintf(stderr, "lumivane-theme play: Xephyr (the nested X server) is not installed: "
                         "install Debian's package xserver-xephyr\n");
    return 1;
  }

  Session s;
  s.options = options;
  s.tools = boot_tools_find();
  s.self = s.tools.bin + "/lumivane-theme";
  char* self = g_file_read_link("/proc/self/exe", nullptr);
  if (self) s.self = self;
  g_free(self);
  std::string theme = plan.theme;
  while (theme.ends_with('/')) theme.pop_back();
  s.title = "lumivane: " + (theme.empty() ? std::string("no theme") : theme) + " (" +
            std::to_string(options.screen.screen_width) + "x" +
            std::to_string(options.screen.screen_height) + ", " + std::to_string(options.depth) +
            " bits)";
  char pattern[] = "/tmp/lumivane-play-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::fprintf(stderr, "lumivane-theme play: cannot make a temporary directory\n");
    return 1;
  }
  s.dir = pattern;
  // Children die with this process however it ends; their own process
  // groups keep Ctrl-C for this tool.
  s.loop = g_main_loop_new(nullptr, FALSE);
  std::string error;
  if (!start_nested(s, error)) {
    std::fprintf(stderr, "lumivane-theme play: %s\n", error.c_str());
    teardown(s);
    g_main_loop_unref(s.loop);
    return 1;
  }
  note("== " + s.title + " in a nested X server (" + s.nested + ") on " + display);
  if (!boot_tools_have_peers(s.tools)) {
    note("   the stand-ins for the boot's peers are not installed: the splash boots without them");
  }
  run_check(s);
  std::fputs(keys_help, stdout);
  watch_tree(s);
  tty_keys(s);
  s.stdin_watch = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                                stdin_ready, &s);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    s.signal_watches.push_back(g_unix_signal_add(sig, on_quit_signal, &s));
  }
  s.look_timer = g_timeout_add(look_period_ms, look_tick, &s);
  boot_start(s);

  g_main_loop_run(s.loop);

  const int status = finish(s);
  g_main_loop_unref(s.loop);
  return status;
}
