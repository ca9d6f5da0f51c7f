// The author's terminal in lumivane-theme play: keys read one at a time
// without echo (and the terminal given back as it was), and the lines the
// author reads (notes, the timeline in milliseconds since the splash's exec,
// errors), whose text from elsewhere (file and theme names, what the splash
// and check write) reaches the terminal with control characters escaped.
#pragma once

#include <glib.h>
#include <termios.h>

#include <functional>
#include <string_view>

struct Terminal {
  bool raw = false;
  termios saved{};
  guint watch = 0;
};

// Keys from standard input, one at a time and unechoed when it is a
// terminal (Ctrl-C still interrupts), each handed to `key`; Esc alone is
// 27, the sequences of arrow and function keys are left out.
void terminal_keys(Terminal& terminal, std::function<void(char)> key);
// Stops reading keys and gives the terminal back as it was.
void terminal_restore(Terminal& terminal);

// A line on standard output.
void terminal_note(std::string_view text);
// A line of the timeline: `when_us` in milliseconds since `exec_us`.
void terminal_at(gint64 exec_us, gint64 when_us, std::string_view text);
// "lumivane-theme play: " and `text` on standard error, line by line.
void terminal_error(std::string_view text);
