#include "splash/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>

namespace {

std::span<const SignalAction> signal_table;
int signal_pipe[2] = {-1, -1};

// Without the pipe: for each signal number, 0 when nothing waits, else the
// order in which it was caught (handlers do not nest: each blocks the
// table's signals), so that the actions run in the order of the signals.
volatile sig_atomic_t signal_waiting[NSIG] = {};
volatile sig_atomic_t signal_count = 0;
std::atomic<void (*)()> signal_wake{nullptr};

void signal_caught(int number) {
  const int saved_errno = errno;
  if (signal_pipe[1] >= 0) {
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe drops the byte: that delivery merges with the ones still waiting.
    [[maybe_unused]] ssize_t written = write(signal_pipe[1], &byte, 1);
  } else {
    signal_count = signal_count + 1;
    signal_waiting[number] = signal_count;
    if (void (*wake)() = signal_wake.load()) wake();
  }
  errno = saved_errno;
}

void signal_run(int number) {
  for (const SignalAction& entry : signal_table) {
    if (entry.number == number) entry.action();
  }
}

// The signal of the table caught first among those waiting, or 0.
int signal_first_waiting() {
  int first = 0;
  for (const SignalAction& entry : signal_table) {
    const sig_atomic_t order = signal_waiting[entry.number];
    if (order != 0 && (first == 0 || order < signal_waiting[first])) first = entry.number;
  }
  return first;
}

sigset_t table_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalAction& entry : signal_table) sigaddset(&set, entry.number);
  return set;
}

}  // namespace

void signals_catch(const SignalAction* table, size_t count) {
  signal_table = {table, count};
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;

  struct sigaction sa {};
  sa.sa_handler = signal_caught;
  sa.sa_mask = table_signals();
  sa.sa_flags = SA_RESTART;
  for (const SignalAction& entry : signal_table) sigaction(entry.number, &sa, nullptr);
}

int signals_pipe() { return signal_pipe[0]; }

bool signals_waiting() { return signal_first_waiting() != 0; }

void signals_wake_with(void (*wake)()) { signal_wake = wake; }

void signals_run_caught() {
  if (signal_pipe[0] >= 0) {
    unsigned char numbers[64];
    const ssize_t count = read(signal_pipe[0], numbers, sizeof numbers);
    for (ssize_t i = 0; i < count; ++i) signal_run(numbers[i]);
  }
  // A delivery caught while its action runs waits for the next call.
  while (const int number = signal_first_waiting()) {
    signal_waiting[number] = 0;
    signal_run(number);
  }
}

int signals_wait() {
  // The pipe holds what any thread caught.
  if (signal_pipe[0] >= 0) {
    for (;;) {
      unsigned char byte = 0;
      if (read(signal_pipe[0], &byte, 1) == 1) return byte;
      pollfd ready{signal_pipe[0], POLLIN, 0};
      poll(&ready, 1, -1);
    }
  }
  // The table. With the signals blocked between the look and the wait, none
  // can come in between unseen; sigsuspend lets them in and returns once one
  // was handled. That takes the main thread to be the one that handles them
  // here: the start-up's threads have ended by now, and the threads the
  // libraries have made by then (the GL driver's) block every signal.
  const sigset_t signals = table_signals();
  sigset_t open;
  pthread_sigmask(SIG_BLOCK, &signals, &open);
  int number = 0;
  while ((number = signal_first_waiting()) == 0) sigsuspend(&open);
  signal_waiting[number] = 0;
  pthread_sigmask(SIG_SETMASK, &open, nullptr);
  return number;
}
