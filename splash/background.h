// Start-up work that nobody sees (loading a module, decoding the first
// picture) run on a thread of its own beside the main thread's. Signals stay
// with the main thread, whose loop runs their actions. When no thread can be
// made (a thread limit at boot), the caller does the work itself.
#pragma once

#include <pthread.h>

struct BackgroundThread {
  pthread_t thread{};
  bool running = false;
};

// Starts `work` on a new thread with every signal blocked; false when no
// thread can be made.
bool background_start(BackgroundThread& background, void (*work)());

// Waits for the work to end; nothing when no thread runs it.
void background_join(BackgroundThread& background);
