// The nested X server lumivane-theme play runs the splash on: Xephyr in a
// window on the author's display, at the handset's size and depth, taking
// only clients that hold its own cookie (an authority file in the tool's
// temporary directory, which the splash is given); this tool's connection to
// it, which takes the keys typed in the window and sees the splash's window
// mapped; and its end, with its lock and socket gone whatever ended it.
#pragma once

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <string>

struct NestedEvents {
  std::function<void(const std::string& error)> ready;  // error empty: connected
  std::function<void(char key)> key;                    // 'a'..'z', 27 for Esc
  std::function<void()> mapped;                         // a top-level window mapped
  std::function<void()> ended;                          // the server ended
  // The connection broke (the server or the author's display went): called
  // from Xlib's handler, which must not return.
  std::function<void()> lost;
};

struct Nested {
  GSubprocess* server = nullptr;
  pid_t pid = 0;
  std::string name;       // ":N"
  std::string authority;  // the authority file with its cookie, for its clients
  std::string cookie;
  Display* x = nullptr;
  int width = 0, height = 0;
  NestedEvents events;
  // While it starts: its display number as it comes, and the time-out.
  int number_fd = -1;
  std::string number;
  guint number_watch = 0, deadline = 0;
  guint x_watch = 0;
  std::string log;  // what it writes, for when it does not start
};

// Starts the server in `dir` (its log and authority file go there), titled
// `title`; `events.ready` says when it takes connections or why it did not
// within `timeout_ms`. False, with `error`, when it cannot even be run.
bool nested_start(Nested& nested, const std::string& dir, int width, int height, int depth,
                  const std::string& title, int timeout_ms, NestedEvents events,
                  std::string& error);

// Handles what the server has sent.
void nested_drain(Nested& nested);

// Ends the server (SIGTERM, SIGKILL after `grace_ms`) and calls `done` once
// it has ended and its lock and socket are gone. The connection is dropped
// first and left open: closing it would end in Xlib's handler.
void nested_stop(Nested& nested, int grace_ms, std::function<void()> done);
