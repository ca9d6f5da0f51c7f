/* Preloaded into the process under test: its first pipe fails with EMFILE, as
 * when no descriptor is left, and says so on standard error; later pipes are
 * made as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

static int refused = 0;

static int refuse_first(void) {
  if (__atomic_exchange_n(&refused, 1, __ATOMIC_SEQ_CST)) return 0;
  static const char line[] = "pipe refused\n";
  ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
  (void)written;
  errno = EMFILE;
  return 1;
}

int pipe(int fds[2]) {
  if (refuse_first()) return -1;
  int (*next)(int[2]) = (int (*)(int[2]))dlsym(RTLD_NEXT, "pipe");
  return next(fds);
}

int pipe2(int fds[2], int flags) {
  if (refuse_first()) return -1;
  int (*next)(int[2], int) = (int (*)(int[2], int))dlsym(RTLD_NEXT, "pipe2");
  return next(fds, flags);
}
