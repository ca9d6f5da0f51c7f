#include "splash/background.h"

#include <pthread.h>
#include <signal.h>

std::thread background_thread(void (*work)()) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread thread(work);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}
