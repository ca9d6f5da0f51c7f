/*
 * Ends child processes and reads their output without blocking a GLib main loop. Ending a child
 * makes a heap record that stays in a shared list until the child is reaped, so that a later hurry
 * can reach the stops still waiting out their grace period. Output goes from a non-blocking pipe
 * into a buffer, and from there to a callback line by line. Timeouts and idle calls carry a C++
 * function that is freed with its source.
 */
#include "tools/lumivane-theme/child.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

struct Stop {
  GSubprocess* process;
  guint kill_timer = 0;
  std::function<void(int)> done;
};

// The stops under way, for child_hurry.
std::vector<Stop*> stops;
bool hurried = false;

gboolean stop_kill(gpointer data) {
  auto* stop = static_cast<Stop*>(data);
  // Returning G_SOURCE_REMOVE destroys this source, so its id is cleared; stop_waited and
  // child_hurry would otherwise remove an id that is gone.
  stop->kill_timer = 0;
  g_subprocess_force_exit(stop->process);
  return G_SOURCE_REMOVE;
}

void stop_waited(GObject*, GAsyncResult*, gpointer data) {
  auto* stop = static_cast<Stop*>(data);
  if (stop->kill_timer) g_source_remove(stop->kill_timer);
  std::erase(stops, stop);
  const int status = child_status(stop->process);
  // The callback is moved out and the record freed before the call, so `done` may start another
  // stop or hurry the rest without meeting this one.
  std::function<void(int)> done = std::move(stop->done);
  g_object_unref(stop->process);
  delete stop;
  if (done) done(status);
}

// Reads what has come; false at the end, when every writer has closed the pipe.
bool lines_read(ChildLines& lines) {
  // Complete lines are cut from `partial` and the rest waits for more bytes: with "ab" held,
  // reading "c\r\nde" hands on "abc" and keeps "de".
  char buffer[4096];
  ssize_t got;
  while ((got = read(lines.fd, buffer, sizeof buffer)) > 0) {
    lines.partial.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = lines.partial.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = lines.partial.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (lines.line) lines.line(line);
    }
    lines.partial.erase(0, start);
  }
  // EAGAIN means the pipe is empty but still open. A read of 0, or another error, counts as the
  // end.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (!lines.partial.empty() && lines.line) lines.line(lines.partial);
  lines.partial.clear();
  return false;
}

gboolean lines_ready(gint, GIOCondition, gpointer data) {
  auto& lines = *static_cast<ChildLines*>(data);
  if (lines_read(lines)) return G_SOURCE_CONTINUE;
  lines.watch = 0;
  return G_SOURCE_REMOVE;
}

struct Call {
  std::function<bool()> tick;
};

gboolean call_tick(gpointer data) { return static_cast<Call*>(data)->tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }
void call_free(gpointer data) { delete static_cast<Call*>(data); }

}  // namespace

void child_stop(GSubprocess* process, int sig, int grace_ms, std::function<void(int status)> done) {
  auto* stop = new Stop{G_SUBPROCESS(g_object_ref(process)), 0, std::move(done)};
  stops.push_back(stop);
  // The identifier is null once GLib has seen the child exit; then no signal or timer is needed,
  // and the wait below still brings `done`.
  if (g_subprocess_get_identifier(process)) {
    if (hurried) {
      g_subprocess_force_exit(process);
    } else {
      g_subprocess_send_signal(process, sig);
      stop->kill_timer = g_timeout_add(static_cast<guint>(grace_ms), stop_kill, stop);
    }
  }
  g_subprocess_wait_async(process, nullptr, stop_waited, stop);
}

void child_hurry() {
  hurried = true;
  for (Stop* stop : stops) {
    if (stop->kill_timer) g_source_remove(stop->kill_timer);
    stop->kill_timer = 0;
    g_subprocess_force_exit(stop->process);
  }
}

int child_status(GSubprocess* process) {
  if (g_subprocess_get_identifier(process)) return -1;
  if (g_subprocess_get_if_exited(process)) return g_subprocess_get_exit_status(process);
  // A child killed by SIGKILL (9), for instance, gives 137.
  if (g_subprocess_get_if_signaled(process)) return 128 + g_subprocess_get_term_sig(process);
  return -1;
}

ChildLines::~ChildLines() { child_lines_stop(*this); }

void child_lines_start(ChildLines& lines, GSubprocess* process,
                       std::function<void(const std::string&)> line) {
  GInputStream* out = g_subprocess_get_stdout_pipe(process);
  lines.fd = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(out));
  // Without O_NONBLOCK the read loop in lines_read would block the main loop as soon as the pipe
  // ran empty.
  fcntl(lines.fd, F_SETFL, fcntl(lines.fd, F_GETFL) | O_NONBLOCK);
  lines.line = std::move(line);
  lines.watch = g_unix_fd_add(lines.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              lines_ready, &lines);
}

void child_lines_drain(ChildLines& lines) {
  if (lines.watch && !lines_read(lines)) loop_remove(lines.watch);
}

void child_lines_stop(ChildLines& lines) { loop_remove(lines.watch); }

guint loop_every(guint ms, std::function<bool()> tick) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, call_tick, new Call{std::move(tick)}, call_free);
}

guint loop_after(guint ms, std::function<void()> once) {
  // The id is dead once `once` has run, so a caller who keeps it must clear it before loop_remove.
  return loop_every(ms, [once = std::move(once)] {
    once();
    return false;
  });
}

void loop_soon(std::function<void()> once) {
  g_idle_add_full(G_PRIORITY_DEFAULT, call_tick, new Call{[once = std::move(once)] {
                    once();
                    return false;
                  }},
                  call_free);
}

void loop_remove(guint& source) {
  if (source) g_source_remove(source);
  source = 0;
}
