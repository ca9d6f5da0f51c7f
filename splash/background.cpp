#include "splash/background.h"

#include <signal.h>

namespace {

void* run(void* work) {
  reinterpret_cast<void (*)()>(work)();
  return nullptr;
}

}  // namespace

bool background_start(BackgroundThread& background, void (*work)()) {
  // The new thread inherits the mask: blocked there, signals go to the main thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  background.running =
      pthread_create(&background.thread, nullptr, run, reinterpret_cast<void*>(work)) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return background.running;
}

void background_join(BackgroundThread& background) {
  if (!background.running) return;
  pthread_join(background.thread, nullptr);
  background.running = false;
}
