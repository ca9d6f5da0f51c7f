/* Preloaded into the process under test: records openlog, syslog and
 * closelog calls, one line each, in the file named by LUMIVANE_SYSLOG_CAPTURE,
 * since the test machine may run no syslog daemon. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

/* Each call opens, appends and closes, so no descriptor stays behind in the host process. The
   single write with O_APPEND puts the line at the file's current end, even with several writers.
   Without the variable, or if the open fails, the call is dropped silently. */
static void record(const char* line, size_t length) {
  const char* path = getenv("LUMIVANE_SYSLOG_CAPTURE");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, length);
  (void)written;
  close(fd);
}

static void record_message(int priority, const char* format, va_list args) {
  /* Formatting comes first, while errno is still the caller's, as glibc's %m needs. Longer text is
     cut to 1023 bytes, which leaves room in the line for prefix and newline. */
  char message[1024];
  vsnprintf(message, sizeof message, format, args);
  char line[1100];
  int length = snprintf(line, sizeof line, "syslog %d %s\n", priority, message);
  if (length > (int)sizeof line - 1) length = (int)sizeof line - 1;
  if (length > 0) record(line, (size_t)length);
}

void openlog(const char* ident, int option, int facility) {
  char line[512];
  int length = snprintf(line, sizeof line, "openlog %s %d %d\n", ident ? ident : "(null)",
                        option, facility);
  /* An entry too long for the buffer is dropped whole, not cut. */
  if (length > 0 && length < (int)sizeof line) record(line, (size_t)length);
}

/* 9 is the eight letters plus the newline. */
void closelog(void) { record("closelog\n", 9); }

void vsyslog(int priority, const char* format, va_list args) {
  record_message(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  record_message(priority, format, args);
  va_end(args);
}

/* glibc's fortified headers turn syslog calls into these _chk variants, which would otherwise
   bypass the capture. */
void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  (void)flag;
  record_message(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  record_message(priority, format, args);
  va_end(args);
}
