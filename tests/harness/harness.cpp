// GoogleTest before the X headers, whose macros (None, Bool) it would meet.
#include <gtest/gtest.h>

#include "tests/harness/harness.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program; current_environment() copies the
// array it points to.
extern char** environ;

namespace harness {
namespace {

namespace fs = std::filesystem;

#ifdef LUMIVANE_TEST_EMULATOR
// Whether `path` is an ELF program for this process's own machine (the
// emulated one): the build's programs, wherever a test has copied them.
bool emulated_program(const std::string& path) {
  // Gives -1 for a file that is shorter than 20 bytes, can't be read or lacks the ELF magic. The
  // two bytes at offset 18 are joined low byte first: 0xB7 0x00 gives 0xB7.
  auto machine = [](const char* file) {
    unsigned char header[20] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (!in || std::memcmp(header, "\177ELF", 4) != 0) return -1;
    return header[18] | header[19] << 8;  // e_machine, little-endian
  };
  // A bare name such as "Xvfb" is left for execvpe to find on PATH, so it can't be opened here and
  // counts as a host program.
  return path.find('/') != std::string::npos && machine(path.c_str()) == machine("/proc/self/exe");
}
#endif

// fork + execve with stdout and stderr sent to files (or inherited when empty),
// `keep_fd` left open in the child, in `dir` when given. The child dies with
// the test process.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out_path = {}, const std::string& err_path = {},
            int keep_fd = -1, const std::string& dir = {}) {
  // Both lists are copied because the emulator branch may rewrite them. The pointer arrays below
  // point into these strings, so the copies must stay unchanged until the exec.
  std::vector<std::string> command = argv;
  std::vector<std::string> environment = env;
#ifdef LUMIVANE_TEST_EMULATOR
  // A cross build's suite runs under qemu-user without binfmt: the project's
  // own programs (of the emulated machine, in the build directory or copied
  // out of it) go through the emulator, whose preloads are meant for the
  // guest; host programs (Xvfb, dbus-daemon) run as they are.
  if (emulated_program(command[0])) {
    // The command becomes the emulator, one "-E LD_PRELOAD=..." pair per preload entry, then the
    // program with its own arguments.
    std::vector<std::string> wrapped{LUMIVANE_TEST_EMULATOR};
    for (auto it = environment.begin(); it != environment.end();) {
      if (it->starts_with("LD_PRELOAD=")) {
        wrapped.insert(wrapped.end(), {"-E", *it});
        // Left in the environment, the guest's library would be preloaded into the emulator
        // itself, a host program.
        it = environment.erase(it);
      } else {
        ++it;
      }
    }
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    command = std::move(wrapped);
  }
#endif
  // Built before the fork so that the child need not allocate: in a forked child no other thread
  // runs, and a heap lock one of them held would stay locked for good.
  std::vector<char*> args, envp;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = fork();
  // The parent leaves here, with -1 when the fork failed; what follows runs in the child alone and
  // ends in the exec or _exit.
  if (pid != 0) return pid;
  // Linux ties this signal to the thread that forked, so a child spawned from a helper thread is
  // killed when that thread ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // In a process group of its own, the child is not hit by signals sent to the test's group, such
  // as Ctrl-C at the terminal.
  setpgid(0, 0);
  auto redirect = [&](const std::string& path, int target) {
    if (path.empty()) return;
    // One file for both streams is opened once and shared. Two separate opens would each keep
    // their own offset and write over one another.
    if (target == STDERR_FILENO && path == out_path) {
      dup2(STDOUT_FILENO, STDERR_FILENO);
      return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, target);
      close(fd);
    }
  };
  // Standard output goes first, because the shared-file case of the second call duplicates it.
  redirect(out_path, STDOUT_FILENO);
  redirect(err_path, STDERR_FILENO);
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, STDIN_FILENO);
  // Drops what the child would inherit by accident, such as X connections and the read end of the
  // line channel. It runs after the redirections, so it also closes the extra /dev/null
  // descriptor.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) close(fd);
  }
  // A signal mask outlasts the exec. With SIGTERM blocked in the calling thread, the child would
  // not react to stop_child() and would end by SIGKILL.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Comes after the redirections, so relative output paths refer to the caller's directory, while
  // a relative program path containing a slash refers to `dir`.
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
  // Returns only on failure. The child then leaves with 127, the shell's code for a command it
  // can't find, and without running the test program's exit handlers.
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

void set_env(std::vector<std::string>& env, const std::string& assignment) {
  // The '=' is part of the compared prefix, so "DISPLAY=:5" replaces "DISPLAY=:0" but not
  // "DISPLAY_X=1". The assignment must contain one: without it the prefix is empty and matches the
  // first entry.
  const std::string name = assignment.substr(0, assignment.find('=') + 1);
  for (auto& e : env) {
    if (e.starts_with(name)) {
      e = assignment;
      return;
    }
  }
  env.push_back(assignment);
}

void unset_env(std::vector<std::string>& env, const std::string& name) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
}

// A missing file reads as an empty one, so callers can poll a log that its writer has not created
// yet.
std::string text_of(const std::string& path) { return read_file(path).value_or(std::string()); }

// "exit status N", "killed by signal N" or "still running at the time-out".
std::string status_text(std::optional<int> status) {
  if (!status) return "still running at the time-out";
  // Undoes status_of(): 137 is read as signal 9. A program that itself exits with a code above 128
  // is described the same way.
  if (*status > 128) return "killed by signal " + std::to_string(*status - 128);
  return "exit status " + std::to_string(*status);
}

// The waits here ask for ended children only, so a status that is not an exit is a death by
// signal: SIGTERM (15) gives 143.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Waits for `pid` to end within `timeout` (scaled); killed after it. The
// status, or nullopt when it had to be killed.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  int raw = 0;
  // With WNOHANG waitpid returns 0 while the child runs. The poll that returns the pid has also
  // reaped it, so the pid must not be waited for again.
  if (wait_until([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, timeout)) return status_of(raw);
  kill(pid, SIGKILL);
  waitpid(pid, &raw, 0);  // SIGKILL cannot be caught: this ends at once
  return std::nullopt;
}

// Reads one line from `fd` (the -displayfd / --print-address channel).
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  // Counts the time-out as given, without the wait factor.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in slices of 100 ms lets the loop look at the deadline again; an interrupted poll
    // simply goes round once more.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken from the channel.
    const ssize_t n = read(fd, &c, 1);
    // End of file means the writer has gone before it finished a line, and the part read so far is
    // dropped. It is seen at once only if the caller has closed its own copy of the write end.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// SIGTERM, then the status within `timeout` (SIGKILL after it).
std::optional<int> stop_child(pid_t& pid, std::chrono::milliseconds timeout = 5s) {
  // Nothing was started or it was stopped before. The caller can't tell this nullopt from the one
  // for a child that had to be killed.
  if (pid <= 0) return std::nullopt;
  kill(pid, SIGTERM);
  const std::optional<int> status = reap(pid, timeout);
  // Written through the reference into the owner's field, so that a later stop or destructor does
  // not signal a pid the system may have given to another process.
  pid = -1;
  return status;
}

// One value per thread: a WaitPace changes the waits of the thread that made it and no others.
thread_local Pace current_pace = Pace::other;

}  // namespace

int wait_factor(Pace pace) {
  // tests/CMakeLists.txt sets both factors.
  return pace == Pace::gl ? LUMIVANE_GL_WAIT_FACTOR : LUMIVANE_WAIT_FACTOR;
}

int wait_factor() { return wait_factor(current_pace); }

// With a factor of 3, 5 s becomes 15 s. wait_until() applies this itself, so its callers pass
// plain durations; a scaled one would be stretched twice.
std::chrono::milliseconds scaled(std::chrono::milliseconds duration) { return duration * wait_factor(); }

// Saves the pace in force before replacing it, so nested scopes restore one another when they end
// in reverse order.
WaitPace::WaitPace(Pace pace) : previous(current_pace) { current_pace = pace; }
WaitPace::~WaitPace() { current_pace = previous; }

uint32_t pixel_rgb(unsigned long pixel, unsigned long red_mask, unsigned long green_mask,
                   unsigned long blue_mask) {
  auto channel = [&](unsigned long mask) -> uint32_t {
    // A mask of zero has no lowest bit to shift to and would lead to a division by zero.
    if (!mask) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    // Stretches the channel to 0..255 whatever its width. For mask 0xF800 the shift is 11 and the
    // maximum 31, so a field of 31 gives 255 and one of 16 gives 131.
    return static_cast<uint32_t>(((pixel & mask) >> shift) * 255 / max);
  };
  return channel(red_mask) << 16 | channel(green_mask) << 8 | channel(blue_mask);
}

bool colour_near(uint32_t a, uint32_t b, int tolerance) {
  // A failed read matches nothing, not even another failed read. This needs no_pixel to lie
  // outside the 24 colour bits, or real colours would be refused too.
  if ((a | b) & no_pixel) return false;
  // The tolerance holds for each channel by itself: 0x102030 and 0x122232 match with a tolerance
  // of 2, though all three channels differ.
  for (int shift : {16, 8, 0}) {
    const int x = static_cast<int>((a >> shift) & 0xFF);
    const int y = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(x - y) > tolerance) return false;
  }
  return true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::optional<std::chrono::milliseconds> every) {
  // The one place where the time-out is scaled for callers.
  timeout = scaled(timeout);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  while (true) {
    // Tested before the clock, so even a time-out of zero gives the condition one try.
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Most conditions hold within a few polls; a wait that goes on polls
    // less often. Under the emulator every poll costs as much more as the
    // work it waits for takes longer.
    const std::chrono::milliseconds interval =
        scaled(every ? *every : now - start < scaled(200ms) ? 5ms : 20ms);
    // The last sleep is cut short at the deadline, after which the condition gets a final look
    // before the wait gives up.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

std::string build_path(std::string_view relative) {
  return std::string(LUMIVANE_BUILD_DIR) + "/" + std::string(relative);
}

std::string source_path(std::string_view relative) {
  return std::string(LUMIVANE_SOURCE_DIR) + "/" + std::string(relative);
}

// ---- X server ----------------------------------------------------------------

namespace {

// X errors per connection made by open_display. Xlib has one error handler
// for the whole process, called on whichever thread read the error.
struct XErrorLog {
  // Counts expected errors too. Look-ups compare it before and after their requests to learn
  // whether one failed.
  unsigned long count = 0;
  // A counter rather than a flag, so that overlapping look-ups on one connection don't switch each
  // other's expectation off.
  int expecting = 0;                    // look-ups under way that expect errors
  std::vector<std::string> unexpected;  // described
};
// Guards x_error_logs, which the error handler may touch on another thread than the test's.
std::mutex x_error_lock;
std::map<Display*, XErrorLog> x_error_logs;
// The handler that was installed before ours; it gets the errors of connections without a log.
XErrorHandler xlib_error_handler = nullptr;

int record_x_error(Display* display, XErrorEvent* event) {
  {
    // The lock covers this block only, so the earlier handler below is called without it. Xlib's
    // default handler ends the process.
    std::lock_guard guard(x_error_lock);
    const auto found = x_error_logs.find(display);
    if (found != x_error_logs.end()) {
      XErrorLog& log = found->second;
      ++log.count;
      if (!log.expecting) {
        // XGetErrorText reads Xlib's tables only: no request, which an
        // error handler must not make.
        char text[128] = "";
        XGetErrorText(display, event->error_code, text, sizeof text);
        char line[256];
        std::snprintf(line, sizeof line, "%s (request %d.%d, resource 0x%lx, serial %lu)", text,
                      event->request_code, event->minor_code, event->resourceid, event->serial);
        log.unexpected.emplace_back(line);
      }
      // Xlib ignores the value. What matters is that returning here lets the test go on after an
      // error on its own connection.
      return 0;
    }
  }
  return xlib_error_handler ? xlib_error_handler(display, event) : 0;
}

// While it lives, errors on `display` are expected: the harness's look-ups
// at windows that may go away meanwhile, which see them through x_errors.
struct ExpectingXErrors {
  Display* display;
  explicit ExpectingXErrors(Display* d) : display(d) { change(1); }
  ~ExpectingXErrors() {
    // Whatever the look-up's requests provoke has arrived once the server
    // has answered a round trip.
    XSync(display, False);
    change(-1);
  }
  void change(int step) {
    std::lock_guard guard(x_error_lock);
    const auto found = x_error_logs.find(display);
    // A connection that open_display() did not make has no log, and the step is dropped.
    if (found != x_error_logs.end()) found->second.expecting += step;
  }
};

}  // namespace

Display* open_display(const std::string& name) {
  static std::once_flag installed;
  // Must happen once: a second call would get record_x_error back as the earlier handler, and an
  // error on a connection without a log would then recurse without end.
  std::call_once(installed, [] { xlib_error_handler = XSetErrorHandler(record_x_error); });
  Display* display = XOpenDisplay(name.c_str());
  if (display) {
    std::lock_guard guard(x_error_lock);
    // Starts from an empty log, since the address of a closed Display may be used again for a new
    // one.
    x_error_logs[display] = {};
  }
  return display;
}

void close_display(Display* display) {
  // Lets owners call this without a check, as ~XServer does after a start that failed before the
  // connection was open.
  if (!display) return;
  // Errors still on their way arrive with the round trip.
  XSync(display, False);
  std::string name = DisplayString(display);
  // A test that provokes errors on purpose must take them with take_x_errors() first; what is left
  // here fails it.
  for (const std::string& error : take_x_errors(display)) {
    ADD_FAILURE() << "X error on the test's connection to " << name << ": " << error;
  }
  XCloseDisplay(display);
  // Forgotten only once closed: the close may still read an error.
  std::lock_guard guard(x_error_lock);
  x_error_logs.erase(display);
}

unsigned long x_errors(Display* display) {
  std::lock_guard guard(x_error_lock);
  const auto found = x_error_logs.find(display);
  // The number only grows while the connection is open. Errors arrive with a delay, so a round
  // trip must precede the second reading of a before-and-after pair.
  return found == x_error_logs.end() ? 0 : found->second.count;
}

std::vector<std::string> take_x_errors(Display* display) {
  std::lock_guard guard(x_error_lock);
  const auto found = x_error_logs.find(display);
  if (found == x_error_logs.end()) return {};
  // Leaves an empty list behind, so each error is handed out once.
  return std::exchange(found->second.unexpected, {});
}

XServer::~XServer() {
  // The connection is closed while the server still runs: the round trip in close_display() on a
  // dead server would be a fatal Xlib I/O error. The server goes last for the window manager's
  // sake as well.
  close_display(display);
  stop_child(window_manager);
  stop_child(pid);
}

std::unique_ptr<XServer> start_xvfb(int width, int height, int depth, const std::string& fbdir) {
  int channel[2];
  if (pipe(channel) != 0) return nullptr;
  auto server = std::make_unique<XServer>();
  server->width = width;
  server->height = height;
  server->depth = depth;
  const std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // With -displayfd the server picks a free display number itself and writes it to the pipe, so
  // servers running side by side don't collide. -noreset keeps it from resetting when its last
  // client leaves.
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(channel[1]), "-screen", "0",
                                screen, "-nolisten", "tcp", "-noreset"};
  if (!fbdir.empty()) argv.insert(argv.end(), {"-fbdir", fbdir});
  // The write end is the one extra descriptor the child keeps, under the number named in its
  // arguments.
  server->pid = spawn(argv, current_environment(), "/dev/null", "/dev/null", channel[1]);
  // With this copy still open, a server that dies early would not show as end of file, and
  // read_line() would sit out its whole time-out.
  close(channel[1]);
  const auto number = read_line(channel[0], 30s);
  close(channel[0]);
  // Returning from here on destroys `server`, whose destructor stops the Xvfb already started.
  if (!number || number->empty()) return nullptr;
  server->name = ":" + *number;
  server->display = open_display(server->name);
  if (!server->display) return nullptr;
  return server;
}

bool start_window_manager(XServer& server) {
  auto env = current_environment();
  set_env(env, "DISPLAY=" + server.name);
  server.window_manager =
      spawn({"matchbox-window-manager", "-use_titlebar", "no"}, env, "/dev/null", "/dev/null");
  // The manager has taken over once it selects SubstructureRedirect on the root.
  return wait_until([&] {
    int status;
    // A manager that has ended can't take over any more. True merely stops the waiting; the pid of
    // -1 then makes the whole result false.
    if (waitpid(server.window_manager, &status, WNOHANG) == server.window_manager) {
      server.window_manager = -1;
      return true;
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(server.display, DefaultRootWindow(server.display), &attributes);
    // all_event_masks joins the selections of all clients, so another client's selection on the
    // root is visible from this connection.
    return (attributes.all_event_masks & SubstructureRedirectMask) != 0;
  }) && server.window_manager > 0;
}

namespace {

// Every window named `name`; nullopt when the walk met an X error (a window
// destroyed meanwhile).
std::optional<std::vector<Window>> all_named(Display* display, std::string_view name) {
  std::vector<Window> found;
  // The count before the walk; a change by its end means that some window's data is missing from
  // the list.
  const unsigned long errors = x_errors(display);
  {
    // Its block ends before the count is compared, because the destructor's round trip brings in
    // errors still on their way.
    ExpectingXErrors expecting(display);
    // Depth first, a window before its children. It is a std::function because the lambda has to
    // call itself by name.
    const std::function<void(Window)> walk = [&](Window window) {
      char* window_name = nullptr;
      if (XFetchName(display, window, &window_name) && window_name) {
        if (name == window_name) found.push_back(window);
        XFree(window_name);
      }
      Window root, parent, *children = nullptr;
      unsigned count = 0;
      // A window that has just gone ends this branch without a result; its X error has been
      // counted and voids the whole walk.
      if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
      for (unsigned i = 0; i < count; ++i) walk(children[i]);
      if (children) XFree(children);
    };
    walk(DefaultRootWindow(display));
  }
  if (x_errors(display) != errors) return std::nullopt;
  return found;
}

// The root window's pixels from (x, y), width x height; a failed grab fails
// the test.
XImage* grab(Display* display, int x, int y, int width, int height) {
  // The rectangle must lie on the screen, or the server refuses the request. The caller owns the
  // returned image and frees it with XDestroyImage.
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) {
    ADD_FAILURE() << "the screen could not be read at (" << x << ", " << y << "), " << width << " x "
                  << height;
  }
  return image;
}

uint32_t image_rgb(XImage* image, int x, int y) {
  return pixel_rgb(XGetPixel(image, x, y), image->red_mask, image->green_mask, image->blue_mask);
}

}  // namespace

std::optional<Window> find_window(Display* display, std::string_view name,
                                  std::chrono::milliseconds timeout) {
  std::optional<Window> found;
  wait_until([&] {
    // A window that went away during the walk (BadWindow): walk again.
    const auto windows = all_named(display, name);
    // The first match in walk order wins. An empty list and a voided walk are both simply tried
    // again until the time-out.
    if (windows && !windows->empty()) found = windows->front();
    return found.has_value();
  }, timeout);
  return found;
}

uint32_t screen_rgb(Display* display, int x, int y) {
  XImage* image = grab(display, x, y, 1, 1);
  // colour_near() refuses this value, so a failed read can't pass for a colour.
  if (!image) return no_pixel;
  const uint32_t rgb = image_rgb(image, 0, 0);
  XDestroyImage(image);
  return rgb;
}

bool wait_rgb(Display* display, int x, int y, uint32_t rgb, int tolerance,
              std::chrono::milliseconds timeout) {
  // Each poll grabs one pixel. A grab that fails marks the test as failed even if a later poll
  // sees the colour.
  return wait_until([&] { return colour_near(screen_rgb(display, x, y), rgb, tolerance); }, timeout);
}

bool set_focus(Display* display, Window window) {
  // The focus can only go to a viewable window (else the server answers
  // BadMatch), and the splash window is named before it is mapped.
  if (window != None && window != PointerRoot) {
    const bool viewable = wait_until([&] {
      ExpectingXErrors expecting(display);
      XWindowAttributes attributes{};
      return XGetWindowAttributes(display, window, &attributes) &&
             attributes.map_state == IsViewable;
    });
    if (!viewable) return false;
  }
  // The window may still go between the look and the request.
  const unsigned long errors = x_errors(display);
  {
    ExpectingXErrors expecting(display);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  }
  // The guard's round trip has brought any refusal by now, so an unchanged count means the server
  // accepted the request.
  return x_errors(display) == errors;
}

// Sends a button press without a release. The same numbers serve as window and root coordinates,
// which agree only for a window at the root's origin.
void tap(Display* display, Window window, int x, int y) {
  XEvent event{};
  event.xbutton.type = ButtonPress;
  event.xbutton.display = display;
  event.xbutton.window = window;
  event.xbutton.root = DefaultRootWindow(display);
  event.xbutton.button = Button1;
  event.xbutton.x = event.xbutton.x_root = x;
  event.xbutton.y = event.xbutton.y_root = y;
  event.xbutton.same_screen = True;
  XSendEvent(display, window, False, ButtonPressMask, &event);
  // Brings back the server's refusal, if there is one, before the log is read below.
  XSync(display, False);
  // A tap on a window that has gone is lost: say so here, not as a later
  // time-out.
  for (const std::string& error : take_x_errors(display)) {
    ADD_FAILURE() << "the tap at (" << x << ", " << y << ") on window 0x" << std::hex << window
                  << std::dec << " was refused: " << error;
  }
}

uint32_t Snapshot::rgb(int x, int y) const { return image ? image_rgb(image.get(), x, y) : no_pixel; }

Snapshot snapshot(Display* display) {
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  Snapshot shot;
  if (XImage* image = grab(display, 0, 0, width, height)) {
    // XDestroyImage is a macro and can't be passed as a deleter itself, hence the lambda.
    shot.image.reset(image, [](XImage* i) { XDestroyImage(i); });
  }
  return shot;
}

bool save_screenshot(Display* display, const std::string& png_path) {
  const Snapshot shot = snapshot(display);
  if (!shot.image) return false;
  const int width = shot.image->width, height = shot.image->height;
  // The pixels go through an uncompressed PPM beside the target, which the external "convert"
  // program turns into the PNG.
  const std::string ppm = png_path + ".ppm";
  {
    // The stream's block closes it, and so flushes it, before "convert" reads the file.
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint32_t rgb = shot.rgb(x, y);
        // Highest byte first, as PPM wants red, green, blue: 0x112233 is written as 11 22 33.
        const char bytes[3] = {static_cast<char>(rgb >> 16), static_cast<char>(rgb >> 8),
                               static_cast<char>(rgb)};
        out.write(bytes, 3);
      }
    }
  }
  const ProgramRun run = run_program({"convert", ppm, png_path});
  fs::remove(ppm);
  return run.status == 0;
}

// ---- Files and programs ----------------------------------------------------------

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  // An empty file sets the fail bit of `buffer`, but its string is still the empty one: the result
  // is "" and not nullopt, which is kept for files that can't be opened.
  buffer << in.rdbuf();
  return buffer.str();
}

std::string ProgramRun::describe() const {
  return status_text(status) + "\n--- standard output:\n" + out + "\n--- standard error:\n" + err;
}

ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  ProgramRun run;
  // An array and not a literal, since mkdtemp writes the chosen name over the X's.
  char templ[] = "/tmp/lumivane-run-XXXXXX";
  if (argv.empty() || !mkdtemp(templ)) return run;
  const std::string dir = templ;
  std::vector<std::string> env = current_environment();
  for (const std::string& assignment : options.env) {
    // "NAME" alone removes the variable, while "NAME=" sets it to an empty value.
    if (assignment.find('=') == std::string::npos) {
      unset_env(env, assignment);
    } else {
      set_env(env, assignment);
    }
  }
  // Files rather than pipes: a program with much output could fill a pipe and block, as nobody
  // reads while reap() waits.
  const pid_t pid = spawn(argv, env, dir + "/out", dir + "/err", -1, options.dir);
  run.status = pid > 0 ? reap(pid, options.timeout) : std::nullopt;
  // Read once the program has ended, so the text is complete; one killed at the time-out still
  // yields what it had written.
  run.out = text_of(dir + "/out");
  run.err = text_of(dir + "/err");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return run;
}

// ---- Private root directory ----------------------------------------------------

std::string Sysroot::path(std::string_view absolute) const { return dir + std::string(absolute); }

void Sysroot::write(std::string_view absolute, std::string_view content) const {
  // path() joins plain strings: "/etc/x" under "/tmp/r" gives "/tmp/r/etc/x". The slash operator
  // of fs::path would drop the root before an absolute path.
  const fs::path p = path(absolute);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void Sysroot::make_dir(std::string_view absolute) const { fs::create_directories(path(absolute)); }

Sysroot::~Sysroot() {
  std::error_code ignored;
  // An object without a directory has nothing to remove. Setting the variable, to whatever value,
  // keeps the tree so that its files can be looked at after a run.
  if (!dir.empty() && !std::getenv("LUMIVANE_KEEP_TEST_ROOT")) fs::remove_all(dir, ignored);
}

std::unique_ptr<Sysroot> make_sysroot() {
  char templ[] = "/tmp/lumivane-test-XXXXXX";
  if (!mkdtemp(templ)) return nullptr;
  auto root = std::make_unique<Sysroot>();
  root->dir = templ;
  return root;
}

bool write_jpeg_coded(const std::string& path, int width, int height, const Coding& coding,
                      const std::function<uint8_t(int, int, int)>& sample) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // Has to be set before the compressor is created, which may already report through it. The
  // standard handler ends the process on a libjpeg error, so false from this function stands for
  // file errors.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = coding.components;
  info.in_color_space = coding.components == 1 ? JCS_GRAYSCALE : coding.components == 4 ? JCS_CMYK : JCS_RGB;
  // Needs the input colour space, and fills in defaults for all the rest: quality, sampling and
  // scans set before it would be lost.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, coding.quality, TRUE);
  // For four components the luma factors of the coding are not applied. For three, a 2x2 first
  // component beside 1x1 others stores colour at half the resolution in both directions.
  if (coding.components != 4) {
    info.comp_info[0].h_samp_factor = coding.luma_h;
    info.comp_info[0].v_samp_factor = coding.luma_v;
  }
  // Declared outside the branch because `info` keeps a pointer to it that libjpeg uses until the
  // compression is finished.
  jpeg_scan_info per_component[4] = {};
  if (coding.scans == Scans::progressive) jpeg_simple_progression(&info);
  if (coding.scans == Scans::per_component) {
    // One component per scan, with all 64 coefficients at full precision: a three-component
    // picture becomes three sequential scans.
    for (int c = 0; c < coding.components; ++c) per_component[c] = {1, {c}, 0, 63, 0, 0};
    info.scan_info = per_component;
    info.num_scans = coding.components;
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * static_cast<size_t>(coding.components));
  // jpeg_write_scanlines() advances next_scanline, which ends the loop and also gives the row
  // number.
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < coding.components; ++c) {
        // Components lie side by side for each pixel: with three of them, component 1 of pixel 2
        // is at index 7.
        row[static_cast<size_t>(x * coding.components + c)] = sample(x, y, c);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0;
}

Coding plain_coding(int components, bool progressive, int quality) {
  // libjpeg's own sampling: 2x2 luma for YCbCr, 1x1 for a grey picture.
  const int luma = components == 3 ? 2 : 1;
  return {components, luma, luma, progressive ? Scans::progressive : Scans::baseline, quality};
}

bool write_jpeg_samples(const std::string& path, int width, int height, int components,
                        const std::function<uint8_t(int, int, int)>& sample, int quality,
                        bool progressive) {
  return write_jpeg_coded(path, width, height, plain_coding(components, progressive, quality), sample);
}

bool write_jpeg(const std::string& path, int width, int height,
                const std::function<uint32_t(int, int)>& rgb_at, int quality) {
  return write_jpeg_samples(path, width, height, 3, [&](int x, int y, int c) {
    // Shifts of 16, 8 and 0 for components 0, 1 and 2; the cast keeps the low byte, so 0x102030
    // gives 0x10, 0x20 and 0x30.
    return static_cast<uint8_t>(rgb_at(x, y) >> (16 - 8 * c));
  }, quality);
}

bool write_jpeg(const std::string& path, int width, int height, uint32_t rgb) {
  return write_jpeg(path, width, height, [rgb](int, int) { return rgb; });
}

bool write_gray_jpeg(const std::string& path, int width, int height, uint8_t level) {
  return write_jpeg_samples(path, width, height, 1, [level](int, int, int) { return level; });
}

bool claim_size(const std::string& path, int width, int height) {
  std::string bytes = text_of(path);
  // The frame header (baseline, extended or progressive): marker, length (2),
  // precision (1), height (2), width (2).
  size_t sof = std::string::npos;
  // npos is the largest size_t, so the minimum is the earliest marker found and stays npos when
  // there is none.
  for (const char* marker : {"\xFF\xC0", "\xFF\xC1", "\xFF\xC2"}) sof = std::min(sof, bytes.find(marker));
  // The last byte written below is at sof + 8, so the file must reach that far.
  if (sof == std::string::npos || sof + 9 > bytes.size()) return false;
  // Just the header changes; the coded data remains that of the real size. Each field holds 16
  // bits, high byte first: a height of 600 is stored as 0x02 0x58, and higher bits are lost.
  bytes[sof + 5] = static_cast<char>(height >> 8);
  bytes[sof + 6] = static_cast<char>(height);
  bytes[sof + 7] = static_cast<char>(width >> 8);
  bytes[sof + 8] = static_cast<char>(width);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}


bool write_jpeg_bomb(const std::string& path, int claimed_width, int claimed_height,
                     const Coding& coding) {
  // The real picture has 16x16 pixels, so the file stays small whatever size is claimed. Sample
  // values past 255 wrap in the cast.
  return write_jpeg_coded(path, 16, 16, coding,
                          [](int x, int y, int c) { return static_cast<uint8_t>(x * 9 + y * 5 + c * 40); }) &&
         claim_size(path, claimed_width, claimed_height);
}

bool repeat_last_scan(const std::string& path, int scans) {
  const std::string data = text_of(path);
  // libjpeg writes nothing between its last scan and the end marker.
  const size_t last = data.rfind("\xFF\xDA");
  const size_t end = data.rfind("\xFF\xD9");
  if (last == std::string::npos || end == std::string::npos || end < last) return false;
  int count = 0;
  for (size_t at = data.find("\xFF\xDA"); at != std::string::npos; at = data.find("\xFF\xDA", at + 2)) {
    ++count;
  }
  // Scans are added, not removed: a file that has more than asked for is refused, and one with
  // exactly that many is written back unchanged.
  if (count > scans) return false;
  std::string out = data.substr(0, end);
  // The copy runs from the last scan's marker up to the end marker. A file with one scan and
  // `scans` of 3 gets two copies before its end marker.
  for (; count < scans; ++count) out += data.substr(last, end - last);
  out += data.substr(end);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

void put_le32(std::string& bytes, size_t offset, uint32_t value) {
  // Lowest byte first: 0x01020304 becomes 04 03 02 01. The caller makes sure that four bytes exist
  // from `offset` on; nothing is grown here.
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_le32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

bool write_photo_jpeg(const std::string& path, int width, int height, uint32_t seed) {
  std::vector<uint8_t> noise(static_cast<size_t>(width) * static_cast<size_t>(height));
  // The noise depends on the seed alone, so the same arguments give the same picture. Unsigned
  // arithmetic wraps at 32 bits by definition.
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& n : noise) {
    state = state * 1664525u + 1013904223u;
    // The top five bits are used because the low bits of such a generator repeat after short
    // periods.
    n = static_cast<uint8_t>(state >> 27);  // 0..31
  }
  return write_jpeg_samples(path, width, height, 3, [&](int x, int y, int c) {
    // A sky-like gradient, a bright disc and a dark band, with grain.
    const int dx = x - width / 3, dy = y - height / 2;
    // Centred a third across and halfway down, with a radius of a quarter of the height; compared
    // as squares, which avoids a root.
    const bool disc = dx * dx + dy * dy < (height / 4) * (height / 4);
    // Slanted stripes: 11 of every 97 steps of x + 2y are dark.
    const bool band = (x + 2 * y) % 97 < 11;
    int v = c == 0 ? 40 + 150 * y / height : c == 1 ? 90 + 100 * x / width : 200 - 120 * y / height;
    if (disc) v = c == 2 ? 60 : 235;
    if (band) v /= 3;
    // One noise value per pixel, the same for its three components, shifted to -16..15. The clamp
    // is needed in the stripes: red at the top is 40 / 3 = 13, which may fall to -3.
    v += noise[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] - 16;
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
  }, 90);
}

std::string themes_dir(const Sysroot& root) { return root.path("/usr/share/Lumivane/themes"); }

void write_theme_conf(const Sysroot& root, std::string_view first_line) {
  root.write("/usr/share/Lumivane/themes/lumivane.conf", std::string(first_line) + "\n");
}

// ---- Private system bus -----------------------------------------------------------

Bus::~Bus() {
  if (pid <= 0) return;
  // The daemon is stopped before its log is read, so that lines it writes on the way out are
  // judged too.
  const std::optional<int> status = stop_child(pid);
  const std::string log = text_of(log_path);
  std::istringstream lines(log);
  // Apart from the one line allowed below, whatever the daemon has logged fails the test.
  bool complained = false;
  for (std::string line; std::getline(lines, line);) {
    // Not allowed to raise its descriptor limit (no CAP_SYS_RESOURCE in a
    // container), it goes on with the one it has: the tests need few.
    complained = complained || line.find("Failed to set fd limit") == std::string::npos;
  }
  // The daemon prints its address before it handles SIGTERM: a short test
  // may end it by the signal's default action.
  if ((status != 0 && status != 128 + SIGTERM) || complained) {
    // A daemon that had to be killed comes here as well, since an empty status differs from both
    // accepted values.
    ADD_FAILURE() << "the system bus ended with " << status_text(status) << "; its log:\n" << log;
  }
}

std::unique_ptr<Bus> start_bus(const Sysroot& root) {
  const std::string config_path = root.path("/run/test-bus/system.conf");
  const std::string socket_path = root.path("/run/test-bus/system_bus_socket");
  // Written before the daemon starts, which reads it then. The policy lets any user own any name
  // and talk to anyone, so the fakes and the program need no rules of their own.
  root.write("/run/test-bus/system.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>system</type>\n"
             "  <listen>unix:path=" + socket_path + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow user=\"*\"/>\n"
             "    <allow own=\"*\"/>\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow receive_sender=\"*\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  int channel[2];
  if (pipe(channel) != 0) return nullptr;
  auto bus = std::make_unique<Bus>();
  // --nofork keeps the daemon in the process spawned here; if it went into the background, `pid`
  // would be that of a process already gone.
  bus->pid = spawn({"dbus-daemon", "--config-file=" + config_path, "--nofork", "--nopidfile",
                    "--print-address=" + std::to_string(channel[1])},
                   current_environment(), "/dev/null", root.path("/run/test-bus/daemon.log"),
                   channel[1]);
  // Set before the returns below, because the destructor reads this log when the start fails.
  bus->log_path = root.path("/run/test-bus/daemon.log");
  // As for the X server, a daemon that dies early then shows as end of file at once.
  close(channel[1]);
  const auto address = read_line(channel[0], 20s);
  close(channel[0]);
  if (!address || address->empty()) return nullptr;
  bus->address = *address;
  return bus;
}

// ---- Fakes of the platform's peers -------------------------------------------------------

std::vector<std::string> Peer::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(text_of(record_path));
  for (std::string line; std::getline(in, line);) {
    // "ready" is the sign start_peer() waits for, not a call that was received.
    if (line != "ready") lines.push_back(line);
  }
  return lines;
}

std::optional<int> Peer::stop() { return stop_child(pid, default_timeout); }

Peer::~Peer() {
  // A peer the test has ended through stop() has a pid of -1 and is not judged again.
  if (pid <= 0) return;
  const std::optional<int> status = stop();
  // The fake must handle SIGTERM and exit with 0; unlike for the bus, death by the signal's
  // default action is a failure here.
  if (status != 0) {
    ADD_FAILURE() << "the fake recording to " << record_path << " ended with " << status_text(status)
                  << "; it wrote:\n" << text_of(log_path);
  }
}

bool start_peer(Peer& peer, const std::string& binary, std::vector<std::string> args,
                const std::string& record_path) {
  peer.record_path = record_path;
  peer.log_path = record_path + ".log";
  args.insert(args.begin(), binary);
  args.insert(args.end(), {"--record", record_path});
  peer.pid = spawn(args, current_environment(), peer.log_path, peer.log_path);
  // The newline is part of the search, so a half-written line doesn't count. The record must not
  // be an earlier peer's, whose "ready" would end the wait at once.
  return wait_until([&] { return text_of(record_path).find("ready\n") != std::string::npos; });
}

// ---- The process under test ----------------------------------------------------------

bool Process::signal(int sig) const { return pid > 0 && kill(pid, sig) == 0; }

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  // One deadline for both waits below: the time the process takes to end is taken off the time its
  // window has to go.
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // Divides by the factor because wait_until() multiplies by it again. With a factor of 3 and 5 s,
  // the deadline is 15 s away; after 6 s this gives 3 s, which is stretched to the 9 s left.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()) / wait_factor());
  };
  if (!status) wait_until([&] { return !running(); }, left());
  // Without a display there is no window to wait for, and without a status the time is already
  // used up.
  if (!status || !server || !server->display) return status;
  // The server takes the window down once it has seen its client go.
  const bool gone = wait_until([&] {
    const auto windows = all_named(server->display, "lumivane");
    // Windows of that name that were there before the launch belong to others and may stay. A
    // voided walk counts as not yet gone.
    return windows && std::ranges::all_of(*windows, [&](Window w) {
      return std::ranges::find(windows_before, w) != windows_before.end();
    });
  }, left());
  // A process that has ended but left its window gives nullopt too, though `status` keeps its real
  // exit status.
  return gone ? status : std::nullopt;
}

bool Process::running() {
  // Once reaped, the pid may belong to another process, so the stored status answers from then on.
  if (status) return false;
  int raw = 0;
  rusage usage{};
  // This call also reaps the process: the first one to find it ended fills `status` and the memory
  // peak. wait4 gives the usage of this child, where getrusage would mix in the other children.
  if (wait4(pid, &raw, WNOHANG, &usage) != pid) return true;
  status = status_of(raw);
  peak_rss_kb = usage.ru_maxrss;
  return false;
}

std::vector<std::string> Process::syslog() const {
  std::vector<std::string> entries;
  // Read afresh at each call, so polling sees lines added meanwhile; no file yet means no entries.
  std::istringstream in(text_of(log_dir + "/syslog"));
  for (std::string line; std::getline(in, line);) entries.push_back(line);
  return entries;
}

bool Process::wait_syslog(std::string_view entry, std::chrono::milliseconds timeout) const {
  return wait_until([&] {
    for (const auto& line : syslog()) {
      // The whole line must match; syslog_count_starting() is the one that compares beginnings.
      if (line == entry) return true;
    }
    return false;
  }, timeout);
}

long Process::syslog_count(std::string_view entry) const {
  const auto lines = syslog();
  return std::ranges::count(lines, entry);
}

long Process::syslog_count_starting(std::string_view prefix) const {
  const auto lines = syslog();
  return std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
}

std::string Process::log() const {
  std::string text;
  for (const auto& line : syslog()) text += line + "\n";
  return text + stderr_text() + stdout_text();
}

std::string Process::stderr_text() const { return text_of(log_dir + "/stderr"); }
std::string Process::stdout_text() const { return text_of(log_dir + "/stdout"); }

Process::~Process() {
  if (pid <= 0 || status) return;  // the test reaped it and has seen its status
  // Looked at before the signal is sent, so the report can tell an early end from a bad answer to
  // SIGTERM.
  const bool ended_before = !running();
  if (!ended_before) {
    signal(SIGTERM);
    if (!wait_until([&] { return !running(); })) {
      // `status` stays empty on this path, so the check below reports a process still running at
      // the time-out.
      kill(pid, SIGKILL);
      int raw;
      waitpid(pid, &raw, 0);  // SIGKILL cannot be caught: this ends at once
    }
  }
  // Only an exit status of 0 passes: a process that SIGTERM kills by its default action has 143
  // and fails the test.
  if (status != 0) {
    ADD_FAILURE() << program << (ended_before ? " had ended before the test looked, with "
                                              : " did not end as SIGTERM ends it: ")
                  << status_text(status) << "; its log:\n" << log();
  }
}

std::string asan_options(std::string_view extra) {
  const char* own = std::getenv("ASAN_OPTIONS");
  // The caller's own options come first, since of two settings for one option the later counts:
  // these override them, and `extra` overrides both.
  std::string options = own && *own ? std::string(own) + ":" : std::string();
  // The link order check would stop an ASan program at its start, because the library preloaded by
  // launch() comes before the ASan runtime.
  options += "verify_asan_link_order=0:detect_leaks=1";
  if (!extra.empty()) options += ":" + std::string(extra);
  return options;
}

std::unique_ptr<Process> launch(const XServer* server, const Sysroot& root,
                                const LaunchOptions& options, const Bus* bus) {
  static int launches = 0;
  auto process = std::make_unique<Process>();
  // Numbered over the whole run, so several processes under one root keep separate logs:
  // ".process-0", ".process-1".
  process->log_dir = root.dir + "/.process-" + std::to_string(launches++);
  fs::create_directories(process->log_dir);

  auto env = current_environment();
  if (server) {
    // Not owned: the server must outlive the calls to wait_exit(), which reads its display.
    process->server = server;
    std::optional<std::vector<Window>> before;
    // Taken before the spawn, or the new process's own window could be listed as an old one and
    // wait_exit() would not wait for it to go.
    wait_until([&] { return (before = all_named(server->display, "lumivane")).has_value(); });
    process->windows_before = before.value_or(std::vector<Window>{});
    set_env(env, "DISPLAY=" + server->name);
  } else {
    // Otherwise the program would inherit the display of the desktop the tests are run from.
    unset_env(env, "DISPLAY");
  }
  set_env(env, "LUMIVANE_SYSROOT=" + root.dir);
  set_env(env, "LUMIVANE_SYSLOG_CAPTURE=" + process->log_dir + "/syslog");
  set_env(env, "LD_PRELOAD=" + build_path("lib/lumivane_syslog_shim.so"));
  set_env(env, "GST_PLUGIN_PATH=" + build_path("gst-plugins"));
  set_env(env, "GST_REGISTRY=" + build_path("gst-registry.bin"));
  // Never the machine's own system bus: without a private one, a dead address.
  set_env(env, "DBUS_SYSTEM_BUS_ADDRESS=" +
                   (bus ? bus->address : "unix:path=" + root.dir + "/no-system-bus"));
  set_env(env, "ASAN_OPTIONS=" + asan_options());
  set_env(env, "LSAN_OPTIONS=suppressions=" + source_path("tests/lsan.supp") +
                   ":print_suppressions=0");
  // Applied last, so a test can override what is set above. Each entry needs its '=': a bare name
  // doesn't unset a variable here as it does in run_program().
  for (const auto& assignment : options.env) set_env(env, assignment);

  std::vector<std::string> argv{options.binary.empty() ? build_path("bin/lumivane")
                                                       : options.binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process->program = argv[0];
  // Returns without waiting for the program to be up; tests do that with find_window() or
  // wait_syslog().
  process->pid = spawn(argv, env, process->log_dir + "/stdout", process->log_dir + "/stderr");
  return process;
}

}  // namespace harness
