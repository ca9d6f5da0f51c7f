/*
 * Reads standard input from the GLib main loop and prints the tool's lines through printable.
 * terminal_keys records in the Terminal what it changed, and terminal_restore undoes just that, so
 * a second call does nothing. The Terminal must stay in place while keys are watched, because the
 * source keeps its address.
 */
#include "tools/lumivane-theme/play_terminal.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/lumivane-theme/report.h"

namespace {

struct KeyWatch {
  Terminal* terminal;
  std::function<void(char)> key;
};

gboolean stdin_ready(gint fd, GIOCondition, gpointer data) {
  auto* watch = static_cast<KeyWatch*>(data);
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first and
    // terminal_restore does not remove it again.
    watch->terminal->watch = 0;
    return G_SOURCE_REMOVE;
  }
  // Esc alone quits; the sequences of the arrow and function keys, which
  // begin with Esc, are left alone.
  if (buffer[0] == 27 && n > 1) return G_SOURCE_CONTINUE;
  for (ssize_t i = 0; i < n; ++i) watch->key(buffer[i]);
  return G_SOURCE_CONTINUE;
}

void key_watch_free(gpointer data) { delete static_cast<KeyWatch*>(data); }

}  // namespace

void terminal_keys(Terminal& terminal, std::function<void(char)> key) {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &terminal.saved) == 0) {
    termios raw = terminal.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal.raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  // The source owns the KeyWatch and frees it through key_watch_free when it is removed.
  terminal.watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, STDIN_FILENO,
                                      static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), stdin_ready,
                                      new KeyWatch{&terminal, std::move(key)}, key_watch_free);
}

void terminal_restore(Terminal& terminal) {
  if (terminal.watch) g_source_remove(terminal.watch);
  terminal.watch = 0;
  if (terminal.raw) tcsetattr(STDIN_FILENO, TCSANOW, &terminal.saved);
  terminal.raw = false;
}

void terminal_note(std::string_view text) {
  std::printf("%s\n", printable(text).c_str());
  std::fflush(stdout);
}

void terminal_at(gint64 exec_us, gint64 when_us, std::string_view text) {
  std::printf("%8.0f ms  %s\n", static_cast<double>(when_us - exec_us) / 1000.0, printable(text).c_str());
  std::fflush(stdout);
}

void terminal_error(std::string_view text) {
  // Flushed first so that earlier lines on standard output come before the error.
  std::fflush(stdout);
  while (text.ends_with('\n')) text.remove_suffix(1);
  // With "a\nb" the starts are 0 and 2, and 4 ends the loop. The <= lets an empty text still print
  // one prefixed line.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::fprintf(stderr, "%s%s\n", start == 0 ? "lumivane-theme play: " : "  ",
                 printable(text.substr(start, end - start)).c_str());
    start = end + 1;
  }
}
