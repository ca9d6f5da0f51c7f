/* Preloaded into the process under test: every thread that the program
 * itself asks for, directly or through the C++ library, is refused with
 * EAGAIN, as under a thread limit at boot, and the refusal said on standard
 * error; the other libraries' own threads (GStreamer's) are made as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  Dl_info caller;
  if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname) {
    const char* slash = strrchr(caller.dli_fname, '/');
    const char* name = slash ? slash + 1 : caller.dli_fname;
    if (strcmp(name, program_invocation_short_name) == 0 || strncmp(name, "libstdc++", 9) == 0) {
      static const char line[] = "thread refused\n";
      ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
      (void)written;
      return EAGAIN;
    }
  }
  int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) =
      (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  return next(thread, attr, start, arg);
}
