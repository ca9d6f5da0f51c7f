#include "tools/lumivane-theme/play_nested.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "tools/lumivane-theme/boot_root.h"
#include "tools/lumivane-theme/child.h"

namespace {

constexpr char cookie_name[] = "MIT-MAGIC-COOKIE-1";
constexpr size_t cookie_size = 16;

const KeySym grabbed_keys[] = {XK_v, XK_a, XK_s, XK_r, XK_h, XK_q, XK_Escape};

// Xlib's handlers are the process's; they reach the server's record here.
Nested* current = nullptr;
// The connection to a server that has ended is not closed (that would end
// in the I/O error handler); it stays here until the process ends.
Display* ended_connection = nullptr;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An authority file of one entry that any display number and address match
// (family Wild), holding `cookie`: the server's -auth, and its clients'
// XAUTHORITY.
bool write_authority(const std::string& path, const std::string& cookie) {
  std::string entry;
  auto field = [&](const std::string& bytes) {
    entry += static_cast<char>(bytes.size() >> 8);
    entry += static_cast<char>(bytes.size() & 0xff);
    entry += bytes;
  };
  entry += "\xff\xff";  // FamilyWild
  field("");            // address
  field("");            // display number
  field(cookie_name);
  field(cookie);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  return close(fd) == 0 && written;
}

void fail(Nested& nested, const std::string& why) {
  loop_remove(nested.number_watch);
  loop_remove(nested.deadline);
  if (nested.number_fd >= 0) close(nested.number_fd);
  nested.number_fd = -1;
  const std::string said = read_all(nested.log);
  const char* display = g_getenv("DISPLAY");
  nested.events.ready("the nested X server (Xephyr) " + why + " on " + (display ? display : "?") +
                      (said.empty() ? "" : "; it said:\n" + said));
}

void x_event(Nested& nested, XEvent& event) {
  if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(nested.x) &&
      !event.xmap.override_redirect) {
    // The handset's window manager gives the splash's window the focus.
    XSetInputFocus(nested.x, event.xmap.window, RevertToPointerRoot, CurrentTime);
    if (nested.events.mapped) nested.events.mapped();
  } else if (event.type == KeyPress) {
    const KeySym sym = XLookupKeysym(&event.xkey, 0);
    if (sym == XK_Escape) nested.events.key(27);
    else if (sym >= XK_a && sym <= XK_z) nested.events.key(static_cast<char>('a' + (sym - XK_a)));
  }
}

gboolean x_ready(gint, GIOCondition, gpointer data) {
  nested_drain(*static_cast<Nested*>(data));
  return G_SOURCE_CONTINUE;
}

// A window of the splash may be gone by the time a request about it (the
// focus) arrives: not a reason to end.
int x_error(Display*, XErrorEvent*) { return 0; }

int x_io_error(Display* display) {
  ended_connection = display;
  if (current && current->x == display) {
    current->x = nullptr;
    loop_remove(current->x_watch);
    if (current->events.lost) current->events.lost();
  }
  return 0;
}

void server_ended(GObject*, GAsyncResult*, gpointer data) {
  auto& nested = *static_cast<Nested*>(data);
  if (nested.events.ended) nested.events.ended();
}

void connect(Nested& nested) {
  loop_remove(nested.deadline);
  nested.name = ":" + nested.number;
  // This process's connections to the author's display were made before.
  XSetAuthorization(const_cast<char*>(cookie_name), static_cast<int>(sizeof cookie_name - 1),
                    nested.cookie.data(), static_cast<int>(nested.cookie.size()));
  nested.x = XOpenDisplay(nested.name.c_str());
  if (!nested.x) {
    nested.events.ready("cannot connect to the nested X server " + nested.name);
    return;
  }
  current = &nested;
  XSetIOErrorHandler(x_io_error);
  XSetErrorHandler(x_error);
  const Window root = DefaultRootWindow(nested.x);
  XSelectInput(nested.x, root, SubstructureNotifyMask);
  // The keys reach this tool whichever window has the focus; clicks go on
  // to the splash.
  for (KeySym sym : grabbed_keys) {
    XGrabKey(nested.x, XKeysymToKeycode(nested.x, sym), AnyModifier, root, True, GrabModeAsync,
             GrabModeAsync);
  }
  XSync(nested.x, False);
  nested.x_watch = g_unix_fd_add(ConnectionNumber(nested.x), G_IO_IN, x_ready, &nested);
  g_subprocess_wait_async(nested.server, nullptr, server_ended, &nested);
  nested.events.ready("");
}

// The display number comes once the server takes connections; the pipe
// ends without one when it fails.
gboolean number_ready(gint fd, GIOCondition, gpointer data) {
  auto& nested = *static_cast<Nested*>(data);
  char buffer[32];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) nested.number.append(buffer, static_cast<size_t>(got));
  if (got < 0 && errno == EAGAIN && nested.number.find('\n') == std::string::npos) return G_SOURCE_CONTINUE;
  nested.number_watch = 0;
  close(nested.number_fd);
  nested.number_fd = -1;
  const size_t end = nested.number.find('\n');
  if (end == std::string::npos || end == 0) {
    fail(nested, "did not start");
  } else {
    nested.number.resize(end);
    connect(nested);
  }
  return G_SOURCE_REMOVE;
}

gboolean too_late(gpointer data) {
  auto& nested = *static_cast<Nested*>(data);
  nested.deadline = 0;
  fail(nested, "did not start in time");
  return G_SOURCE_REMOVE;
}

// Whether a server listens on the socket at `path`.
bool listened(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                        errno != ECONNREFUSED;
  close(fd);
  return answered;
}

// Removes what a server that could not end cleanly (killed) left: its
// socket, once nothing listens there any more, and a lock that names it.
void remove_leftovers(pid_t pid, const std::string& number) {
  if (number.empty()) return;
  const std::string socket = "/tmp/.X11-unix/X" + number;
  if (access(socket.c_str(), F_OK) == 0 && !listened(socket)) unlink(socket.c_str());
  const std::string lock = "/tmp/.X" + number + "-lock";
  std::ifstream in(lock);
  pid_t owner = 0;
  if (in >> owner && owner == pid) unlink(lock.c_str());
}

}  // namespace

bool nested_start(Nested& nested, const std::string& dir, int width, int height, int depth,
                  const std::string& title, int timeout_ms, NestedEvents events, std::string& error) {
  nested.events = std::move(events);
  nested.width = width;
  nested.height = height;
  nested.log = dir + "/xephyr.log";
  nested.authority = dir + "/nested.auth";
  nested.cookie.assign(cookie_size, '\0');
  if (getrandom(nested.cookie.data(), cookie_size, 0) != static_cast<ssize_t>(cookie_size) ||
      !write_authority(nested.authority, nested.cookie)) {
    error = "cannot make the nested X server's cookie in " + dir + ": " + g_strerror(errno);
    return false;
  }
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + g_strerror(errno);
    return false;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  g_subprocess_launcher_set_stderr_file_path(launcher, nested.log.c_str());
  g_subprocess_launcher_take_fd(launcher, channel[1], 3);
  g_subprocess_launcher_set_child_setup(launcher, boot_child_apart, nullptr, nullptr);
  const char* argv[] = {"Xephyr", "-displayfd", "3", "-auth", nested.authority.c_str(), "-screen",
                        screen.c_str(), "-title", title.c_str(), "-name", "lumivane-theme", "-br",
                        "-noreset", "-nolisten", "tcp", "-no-host-grab", nullptr};
  GError* spawn_error = nullptr;
  nested.server = g_subprocess_launcher_spawnv(launcher, argv, &spawn_error);
  g_object_unref(launcher);
  if (!nested.server) {
    close(channel[0]);
    error = std::string("cannot run Xephyr: ") + spawn_error->message;
    g_error_free(spawn_error);
    return false;
  }
  const char* pid = g_subprocess_get_identifier(nested.server);
  nested.pid = pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
  nested.number_fd = channel[0];
  fcntl(channel[0], F_SETFL, fcntl(channel[0], F_GETFL) | O_NONBLOCK);
  nested.number_watch = g_unix_fd_add(channel[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      number_ready, &nested);
  nested.deadline = g_timeout_add(static_cast<guint>(timeout_ms), too_late, &nested);
  return true;
}

void nested_drain(Nested& nested) {
  while (nested.x && XPending(nested.x)) {
    XEvent event;
    XNextEvent(nested.x, &event);
    x_event(nested, event);
  }
}

void nested_stop(Nested& nested, int grace_ms, std::function<void()> done) {
  loop_remove(nested.number_watch);
  loop_remove(nested.deadline);
  loop_remove(nested.x_watch);
  if (nested.number_fd >= 0) close(nested.number_fd);
  nested.number_fd = -1;
  if (nested.x) ended_connection = nested.x;
  nested.x = nullptr;
  if (!nested.server) {
    loop_soon(std::move(done));
    return;
  }
  GSubprocess* server = nested.server;
  nested.server = nullptr;
  child_stop(server, SIGTERM, grace_ms,
             [pid = nested.pid, number = nested.number, done = std::move(done)](int) {
               remove_leftovers(pid, number);
               done();
             });
  g_object_unref(server);
}
