// Init's signals: caught from the start of the process, each delivery
// recorded by the handler and its action run later on the main thread. The
// handler only writes the signal's number into a pipe, or, when no pipe can
// be made (no descriptor left), marks it in a table and wakes the main loop;
// a signal caught during start-up waits there until the loop runs. Plain
// system calls: no GLib, which the process reads only once its first
// picture shows (the main loop, splash/loop.cpp, watches the pipe).
#pragma once

#include <cstddef>

struct SignalAction {
  int number;
  void (*action)();
};

// Catches the signals of `table`, in its order; the table is kept for the
// process's life.
void signals_catch(const SignalAction* table, size_t count);

// The pipe's reading end (non-blocking), or -1 when the signals wait in the
// table instead.
int signals_pipe();

// Whether a signal waits in the table (only without the pipe).
bool signals_waiting();

// The function the handler calls after marking the table, once the main
// loop can be woken: it must be async-signal-safe.
void signals_wake_with(void (*wake)());

// Runs the actions of the signals caught and not yet run, in the order they
// were caught. Deliveries of one signal that arrived while an earlier one
// still waited may have merged into one.
void signals_run_caught();

// Blocks until a signal has been caught and takes it, without running its
// action: its number. For a process that has no main loop.
int signals_wait();
