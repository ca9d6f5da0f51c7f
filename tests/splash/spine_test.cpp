// The process as init sees it: start-up order, the window, signals, exit statuses.

#include <X11/Xatom.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/harness/harness.h"

using namespace harness;

namespace {

class Spine : public ::testing::Test {
 protected:
  void SetUp() override {
    x = start_xvfb();
    ASSERT_TRUE(x);
    root = make_sysroot();
    ASSERT_TRUE(root);
  }

  // A slideshow theme with one picture: the least a start-up needs.
  void write_default_theme() {
    ASSERT_TRUE(write_jpeg(themes_dir(*root) + "/default/a.jpg", 64, 48, 0x2040C0));
  }

  std::unique_ptr<XServer> x;
  std::unique_ptr<Sysroot> root;
};

size_t index_of(const std::vector<std::string>& lines, std::string_view entry) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), entry) - lines.begin());
}

TEST_F(Spine, NoDisplayEndsWith255) {
  write_default_theme();
  auto p = launch(nullptr, *root);
  EXPECT_EQ(p->wait_exit(), 255);
  EXPECT_EQ(p->syslog(), std::vector<std::string>{"syslog 7 Started"});
}

TEST_F(Spine, NoUsableThemeMapsTheWindowThenEndsWith255) {
  Display* d = x->display;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  auto p = launch(x.get(), *root);  // no theme directory at all
  EXPECT_EQ(p->wait_exit(), 255);
  bool mapped = false;
  XSync(d, False);
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) mapped = true;
  }
  EXPECT_TRUE(mapped);
  EXPECT_EQ(p->syslog(), std::vector<std::string>{"syslog 7 Started"});
}

TEST_F(Spine, WindowCoversTheScreenWithItsNameTypeAndInput) {
  write_default_theme();
  auto p = launch(x.get(), *root);
  auto w = find_window(x->display, "lumivane");
  ASSERT_TRUE(w);
  Display* d = x->display;

  XWindowAttributes attributes;
  ASSERT_TRUE(wait_until([&] {
    XGetWindowAttributes(d, *w, &attributes);
    return attributes.map_state == IsViewable;
  }));
  EXPECT_EQ(attributes.x, 0);
  EXPECT_EQ(attributes.y, 0);
  EXPECT_EQ(attributes.width, 854);
  EXPECT_EQ(attributes.height, 480);
  EXPECT_EQ(attributes.border_width, 0);
  EXPECT_FALSE(attributes.override_redirect);
  ASSERT_TRUE(wait_until([&] {
    XGetWindowAttributes(d, *w, &attributes);
    return attributes.all_event_masks == 0x218004;
  })) << std::hex << attributes.all_event_masks;

  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, *w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), 0, 16, False,
                               XA_ATOM, &type, &format, &count, &after, &data),
            Success);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(format, 32);
  const Atom* atoms = reinterpret_cast<const Atom*>(data);
  EXPECT_EQ(atoms[0], XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False));
  EXPECT_EQ(atoms[1], XInternAtom(d, "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", False));
  XFree(data);
}

// The syslog sequence of a whole life: "Started" under the default identity,
// then the process's own identity, and a closed log at the end.
TEST_F(Spine, TermAndIntEndWithStatusZero) {
  write_default_theme();
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = launch(x.get(), *root);
    ASSERT_TRUE(p->wait_syslog("openlog lumivane 1 24"));
    ASSERT_TRUE(p->signal(sig));
    EXPECT_EQ(p->wait_exit(), 0) << strsignal(sig);
    const auto log = p->syslog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "syslog 7 Started");
    EXPECT_EQ(log.back(), "closelog");
  }
}

TEST_F(Spine, OtherSignalsNeitherEndNorDisturbTheProcess) {
  write_default_theme();
  auto p = launch(x.get(), *root);
  ASSERT_TRUE(p->wait_syslog("openlog lumivane 1 24"));
  for (int sig : {SIGUSR2, SIGSTKFLT, SIGUSR2}) ASSERT_TRUE(p->signal(sig));
  // The black fill and the picture still come; the process still answers SIGTERM.
  EXPECT_TRUE(wait_rgb(x->display, 427, 240, 0x2040C0, 24));
  EXPECT_TRUE(p->running());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0);
}

// Holds the display-on request unanswered so that the process sits inside its
// start-up (signals already caught, main loop not yet running).
struct HeldModeControl {
  DBusConnection* connection = nullptr;
  DBusMessage* request = nullptr;

  explicit HeldModeControl(const std::string& address) {
    connection = dbus_connection_open_private(address.c_str(), nullptr);
    if (!connection || !dbus_bus_register(connection, nullptr)) return;
    dbus_bus_request_name(connection, "com.tarvo.vantor", 0, nullptr);
  }
  bool wait_request() {
    return wait_until([&] {
      dbus_connection_read_write(connection, 10);
      while (DBusMessage* m = dbus_connection_pop_message(connection)) {
        if (dbus_message_is_method_call(m, "com.tarvo.vantor.request", "req_display_state_on")) {
          request = m;
          return true;
        }
        dbus_message_unref(m);
      }
      return false;
    });
  }
  void answer() {
    DBusMessage* reply = dbus_message_new_method_return(request);
    dbus_connection_send(connection, reply, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(reply);
  }
  ~HeldModeControl() {
    if (request) dbus_message_unref(request);
    if (connection) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    }
  }
};

TEST_F(Spine, SignalsDuringStartUpWaitForTheMainLoop) {
  write_default_theme();
  auto bus = start_bus(*root);
  ASSERT_TRUE(bus);
  HeldModeControl mode_control(bus->address);
  auto p = launch(x.get(), *root, {}, bus.get());
  ASSERT_TRUE(mode_control.wait_request());

  for (int sig : {SIGUSR2, SIGSTKFLT, SIGTERM}) ASSERT_TRUE(p->signal(sig));
  EXPECT_TRUE(p->running());
  const auto held = p->syslog();
  EXPECT_EQ(index_of(held, "openlog lumivane 1 24"), held.size());

  mode_control.answer();
  // SIGTERM's action runs only once start-up has finished: the identity is set first.
  EXPECT_EQ(p->wait_exit(), 0);
  const auto log = p->syslog();
  EXPECT_LT(index_of(log, "openlog lumivane 1 24"), index_of(log, "closelog"));
  EXPECT_EQ(log.back(), "closelog");
}

// Nothing of the style shows before the mode-control daemon has answered the
// display-on request: the screen keeps what it showed (the root window's
// colour here), and the process has no syslog identity yet. Once the answer
// comes, the identity is set and the style's first picture goes up.
TEST_F(Spine, NothingShowsBeforeTheDisplayOnAnswer) {
  constexpr uint32_t before = 0x336699;
  const struct {
    const char* theme;
    const char* picture;  // under the themes directory
  } styles[] = {{"custom", "custom/tarvo-logo.jpg"},
                {"opengl", "custom/tarvo-logo.jpg"},
                {"default", "default/a.jpg"}};
  Display* d = x->display;
  XSetWindowBackground(d, DefaultRootWindow(d), before);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  ASSERT_TRUE(wait_rgb(d, 427, 240, before, 0));
  auto bus = start_bus(*root);
  ASSERT_TRUE(bus);
  for (const auto& style : styles) {
    SCOPED_TRACE(style.theme);
    write_theme_conf(*root, style.theme);
    root->make_dir("/usr/share/Lumivane/themes/" + std::string(style.theme));
    ASSERT_TRUE(write_jpeg(themes_dir(*root) + "/" + style.picture, 64, 48, 0xC04020));
    HeldModeControl mode_control(bus->address);
    auto p = launch(x.get(), *root, {}, bus.get());
    ASSERT_TRUE(mode_control.wait_request()) << p->stderr_text();
    // The window came before the request.
    EXPECT_TRUE(find_window(d, "lumivane", std::chrono::milliseconds(0)));
    // Held back: neither the logo, the fill nor a GL frame comes.
    EXPECT_FALSE(wait_until([&] { return screen_rgb(d, 427, 240) != before; }, std::chrono::seconds(1)));
    EXPECT_EQ(index_of(p->syslog(), "openlog lumivane 1 24"), p->syslog().size());

    mode_control.answer();
    EXPECT_TRUE(wait_until([&] { return screen_rgb(d, 427, 240) != before; }));
    // The identity was set before anything of the style showed.
    EXPECT_LT(index_of(p->syslog(), "openlog lumivane 1 24"), p->syslog().size());
    EXPECT_TRUE(p->signal(SIGTERM));
    EXPECT_EQ(p->wait_exit(), 0);
    ASSERT_TRUE(wait_until([&] { return !find_window(d, "lumivane", std::chrono::milliseconds(0)); }));
    ASSERT_TRUE(wait_rgb(d, 427, 240, before, 0));
  }
}

// "Started" is the first thing anyone sees: no window and no contact with
// the system bus come before it. The syslog capture is a FIFO here, which
// holds the line, and the process, until the test reads it; the system bus
// is a socket that only listens, so a contact shows as a connection waiting.
TEST_F(Spine, NothingShowsBeforeStarted) {
  write_default_theme();
  const std::string capture = root->dir + "/syslog.fifo";
  ASSERT_EQ(mkfifo(capture.c_str(), 0600), 0);
  const std::string bus_path = root->dir + "/system_bus_socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(bus_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, bus_path.c_str(), bus_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  LaunchOptions options;
  options.env = {"LUMIVANE_SYSLOG_CAPTURE=" + capture, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_path};
  auto p = launch(x.get(), *root, options);
  pollfd contact{listener, POLLIN, 0};
  EXPECT_FALSE(wait_until([&] {
    return find_window(x->display, "lumivane", std::chrono::milliseconds(0)).has_value() ||
           poll(&contact, 1, 0) > 0;
  }, std::chrono::seconds(1)));

  // Read, the line lets the process go on (without a bus: the socket goes).
  const int reader = open(capture.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  close(listener);
  std::string lines;
  ASSERT_TRUE(wait_until([&] {
    char buffer[256];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) lines.append(buffer, size_t(n));
    return lines.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(lines.substr(0, lines.find('\n')), "syslog 7 Started");
  EXPECT_TRUE(find_window(x->display, "lumivane"));
  EXPECT_TRUE(p->signal(SIGTERM));
  // The reader stays open until the end: every later line goes through it too.
  EXPECT_EQ(p->wait_exit(), 0);
  close(reader);
}

TEST_F(Spine, WindowManagerGivesTheWindowFocus) {
  ASSERT_TRUE(start_window_manager(*x));
  write_default_theme();
  auto p = launch(x.get(), *root);
  auto w = find_window(x->display, "lumivane");
  ASSERT_TRUE(w);
  EXPECT_TRUE(wait_until([&] {
    Window focus;
    int revert;
    XGetInputFocus(x->display, &focus, &revert);
    return focus == *w;
  }));
  EXPECT_TRUE(wait_rgb(x->display, 427, 240, 0x2040C0, 24));
}

}  // namespace
