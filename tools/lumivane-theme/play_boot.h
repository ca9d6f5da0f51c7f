// One boot of the splash in lumivane-theme play, from its private root to
// its end, and its part of the timeline: the peers started and awaited
// without blocking the main loop, the display-on request seen on the
// private bus, the splash run with the peers' environment and the nested
// server's cookie, every line it writes, what the peers record, what the
// nested screen shows while something is awaited, and how it ended.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/lumivane-theme/boot_root.h"
#include "tools/lumivane-theme/child.h"
#include "tools/lumivane-theme/play_bus.h"
#include "tools/lumivane-theme/play_screen.h"

struct BootSetup {
  std::string root;       // ROOT, absolute
  std::string parent;     // the directory its private root is made in
  BootTools tools;
  std::string display;    // the nested server
  std::string authority;  // the nested server's authority file
};

struct Boot {
  int number = 0;
  int slowness = 1;    // boot_slowness of its tools
  gint64 exec_us = 0;  // the splash's exec; 0 before it
  BootRoot root;
  BusWatch bus;
  GSubprocess* splash = nullptr;
  ChildLines output;
  std::vector<std::string> tree_prefixes;  // where ROOT's read paths lie, links resolved
  guint start_timer = 0;
  bool ended = false;     // its end was reported
  bool stopping = false;  // ended on purpose
  bool stop_begun = false, stopped = false;
  std::vector<std::function<void()>> when_stopped;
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
  // What it tells the session: that it could not start (and why), that the
  // splash ended (and whether that is a failure).
  std::function<void(const std::string& error)> failed_to_start;
  std::function<void(int status, bool failed)> ended_with;
  ~Boot();
};

// Makes its private root and peers, then runs the splash.
void boot_start(const std::shared_ptr<Boot>& boot, const BootSetup& setup);

bool boot_running(const Boot& boot);

// A line of its timeline, now.
void boot_say(const Boot& boot, const std::string& text);
void boot_say_at(const Boot& boot, gint64 when_us, const std::string& text);

// The splash's window was mapped on the nested server.
void boot_window_mapped(Boot& boot);

// What the peers recorded since the last look and, while something is
// awaited, what the screen shows (`look`; `blank` is the screen before any
// boot).
void boot_tick(Boot& boot, const std::function<std::optional<Look>()>& look, const std::string& blank);

// Sends `sig` to the splash (false when it is not running); `now` is the
// screen as it is, from which a change is awaited.
bool boot_signal(Boot& boot, int sig, const std::string& what, const std::optional<Look>& now);

// Ends the splash (SIGTERM, SIGKILL after `grace_ms`), then the peers, and
// removes the private root; `done` runs after that, on the main loop.
void boot_stop(const std::shared_ptr<Boot>& boot, int grace_ms, std::function<void()> done);
