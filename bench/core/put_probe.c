/* Preloaded into a program that startup_bench measures: at the program's
 * first XPutImage it writes to the file named by STARTUP_PROBE_OUT what the
 * program had done up to that moment. Floor and splash load the same probe
 * and pay the same for it: one small library, a clock read around each wait
 * on the X server, a counter per thread made.
 *
 * The line, in CLOCK_MONOTONIC nanoseconds (the bench's steady_clock):
 *   init_ns minflt majflt     when the probe's initialiser ran (the loader done)
 *   put_ns minflt majflt      at the first XPutImage, before it ran (whole process)
 *   returned_ns               when that XPutImage returned (the picture's bytes handed to the socket)
 *   threads tasks             threads made by pthread_create; threads alive after the put
 *   requests                  X requests sent before the put (the display's sequence number)
 *   connect_ns                the X connection's set-up, a round trip
 *   reply_waits wait_ns       calls that waited for X replies, and the time spent in them
 *   event_waits               blocking waits for an X event
 *   read_bytes                bytes the process had made the kernel read from
 *                             storage (read_bytes of /proc/self/io), readahead
 *                             and file-system metadata included: with the page
 *                             cache dropped, what a cold boot reads from flash
 *
 * With STARTUP_PROBE_SMAPS set, the probe also copies /proc/self/smaps to the
 * file it names once that XPutImage has returned (so that the copying costs
 * the put nothing): the pages of each mapped file resident at the put. Then
 * it stops the process (SIGSTOP), so that whoever started it sees the page
 * cache as the put left it, before the program goes on.
 *
 * libX11 reaches _XReply, and libxcb its own reply functions, through their
 * procedure linkage tables, so every reply awaited passes xcb_wait_for_reply
 * or xcb_wait_for_reply64 here, whichever library asks. Several replies to
 * requests sent together count once each, so the waits bound the round trips
 * from above; the time waited says what they cost.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long init_ns;
static long init_minflt, init_majflt;
static int threads_made, reply_waits, event_waits, put_seen;
static long long wait_ns, connect_ns;
static __thread int connecting;

__attribute__((constructor)) static void probe_init(void) {
  init_ns = now_ns();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  init_minflt = usage.ru_minflt;
  init_majflt = usage.ru_majflt;
}

static void* next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) abort();
  return found;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = next("pthread_create");
  __atomic_add_fetch(&threads_made, 1, __ATOMIC_RELAXED);
  return real(thread, attr, start, arg);
}

void* xcb_wait_for_reply(xcb_connection_t* c, unsigned int request, xcb_generic_error_t** e) {
  static void* (*real)(xcb_connection_t*, unsigned int, xcb_generic_error_t**);
  if (!real) real = next("xcb_wait_for_reply");
  const long long start = now_ns();
  void* reply = real(c, request, e);
  __atomic_add_fetch(&reply_waits, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&wait_ns, now_ns() - start, __ATOMIC_RELAXED);
  return reply;
}

void* xcb_wait_for_reply64(xcb_connection_t* c, uint64_t request, xcb_generic_error_t** e) {
  static void* (*real)(xcb_connection_t*, uint64_t, xcb_generic_error_t**);
  if (!real) real = next("xcb_wait_for_reply64");
  const long long start = now_ns();
  void* reply = real(c, request, e);
  __atomic_add_fetch(&reply_waits, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&wait_ns, now_ns() - start, __ATOMIC_RELAXED);
  return reply;
}

xcb_generic_event_t* xcb_wait_for_event(xcb_connection_t* c) {
  static xcb_generic_event_t* (*real)(xcb_connection_t*);
  if (!real) real = next("xcb_wait_for_event");
  const long long start = now_ns();
  xcb_generic_event_t* event = real(c);
  __atomic_add_fetch(&event_waits, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&wait_ns, now_ns() - start, __ATOMIC_RELAXED);
  return event;
}

/* xcb_connect may reach the other through the linkage table: counted once. */
xcb_connection_t* xcb_connect_to_display_with_auth_info(const char* name, xcb_auth_info_t* auth, int* screen) {
  static xcb_connection_t* (*real)(const char*, xcb_auth_info_t*, int*);
  if (!real) real = next("xcb_connect_to_display_with_auth_info");
  const long long start = now_ns();
  ++connecting;
  xcb_connection_t* c = real(name, auth, screen);
  if (--connecting == 0) __atomic_add_fetch(&connect_ns, now_ns() - start, __ATOMIC_RELAXED);
  return c;
}

xcb_connection_t* xcb_connect(const char* name, int* screen) {
  static xcb_connection_t* (*real)(const char*, int*);
  if (!real) real = next("xcb_connect");
  const long long start = now_ns();
  ++connecting;
  xcb_connection_t* c = real(name, screen);
  if (--connecting == 0) __atomic_add_fetch(&connect_ns, now_ns() - start, __ATOMIC_RELAXED);
  return c;
}

/* read_bytes of /proc/self/io, or -1. Plain system calls, no stdio: the
 * floor and the splash pay the same few microseconds for it. */
static long long storage_read_bytes(void) {
  const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = 0;
  const char* field = strstr(text, "\nread_bytes: ");
  return field ? strtoll(field + strlen("\nread_bytes: "), NULL, 10) : -1;
}

/* Copies /proc/self/smaps to `path`. */
static void copy_smaps(const char* path) {
  const int in = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    char buffer[1 << 16];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
      if (write(out, buffer, (size_t)n) != n) break;
    }
    close(out);
  }
  close(in);
}

static int count_tasks(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  for (struct dirent* entry; (entry = readdir(tasks));) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

int XPutImage(Display* display, Drawable drawable, GC gc, XImage* image, int src_x, int src_y, int dest_x,
              int dest_y, unsigned int width, unsigned int height) {
  static int (*real)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned int, unsigned int);
  if (!real) real = next("XPutImage");
  if (__atomic_exchange_n(&put_seen, 1, __ATOMIC_RELAXED)) {
    return real(display, drawable, gc, image, src_x, src_y, dest_x, dest_y, width, height);
  }
  const long long put_ns = now_ns();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const unsigned long requests = NextRequest(display) - 1;
  const int threads = __atomic_load_n(&threads_made, __ATOMIC_RELAXED);
  const int replies = __atomic_load_n(&reply_waits, __ATOMIC_RELAXED);
  const int events = __atomic_load_n(&event_waits, __ATOMIC_RELAXED);
  const long long waited = __atomic_load_n(&wait_ns, __ATOMIC_RELAXED);
  const long long read_bytes = storage_read_bytes();
  const int result = real(display, drawable, gc, image, src_x, src_y, dest_x, dest_y, width, height);
  const long long returned_ns = now_ns();

  // Written after the put, so its cost falls after the moment measured.
  const char* path = getenv("STARTUP_PROBE_OUT");
  if (path) {
    char line[512];
    const int length = snprintf(
        line, sizeof line,
        "init_ns %lld minflt %ld majflt %ld put_ns %lld minflt %ld majflt %ld returned_ns %lld threads %d tasks %d "
        "requests %lu connect_ns %lld reply_waits %d wait_ns %lld event_waits %d read_bytes %lld\n",
        init_ns, init_minflt, init_majflt, put_ns, usage.ru_minflt, usage.ru_majflt, returned_ns, threads, count_tasks(),
        requests, connect_ns, replies, waited, events, read_bytes);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, line, (size_t)length) != length) unlink(path);
      close(fd);
    }
  }
  const char* smaps = getenv("STARTUP_PROBE_SMAPS");
  if (smaps) {
    copy_smaps(smaps);
    raise(SIGSTOP);
  }
  return result;
}
