// The children of lumivane-theme play (the splash, the nested X server,
// check, the boot's peers) as its main loop sees them: ended without
// blocking the loop (a signal, then SIGKILL after a grace period, or at once
// when hurried), and their output read as bytes, line by line, as it comes.
// Also the loop's timeouts and idle calls as C++ functions.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

// Ends `process` with `sig` (SIGKILL after `grace_ms`, or at once after
// child_hurry), and then calls `done` on the main loop with its exit status
// as a shell gives it (128 + n for a signal). An ended process is only
// reaped. `process` may be unreferenced meanwhile.
void child_stop(GSubprocess* process, int sig, int grace_ms, std::function<void(int status)> done);

// Every child being stopped, and every one stopped from now on: SIGKILL at once.
void child_hurry();

// The exit status of a reaped child as a shell gives it; -1 if unknown.
int child_status(GSubprocess* process);

// A child's standard output, read as it comes, never waiting.
struct ChildLines {
  int fd = -1;
  guint watch = 0;
  std::string partial;
  std::function<void(const std::string&)> line;
  ChildLines() = default;
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;
  ~ChildLines();
};

// Hands `line` each line of `process`'s standard output (a pipe), without
// its end ("\n" or "\r\n"), its bytes as they are. The pipe stays open as
// long as the process object does, so the child never writes into a closed
// pipe. `lines` must stay where it is until child_lines_stop or its end.
void child_lines_start(ChildLines& lines, GSubprocess* process,
                       std::function<void(const std::string&)> line);
// The lines that have come so far, without waiting; of an ended child, the
// last one even without its end.
void child_lines_drain(ChildLines& lines);
void child_lines_stop(ChildLines& lines);

// `tick` run by the main loop every `ms` milliseconds while it returns true.
guint loop_every(guint ms, std::function<bool()> tick);
// `once` run by the main loop after `ms` milliseconds.
guint loop_after(guint ms, std::function<void()> once);
// `once` run by the main loop at its next turn.
void loop_soon(std::function<void()> once);
// Removes a source of the three above if it is there, and clears `source`.
void loop_remove(guint& source);
