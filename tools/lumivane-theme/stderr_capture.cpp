/*
 * Points descriptor 2 at an unnamed temporary file while a callback runs, then restores it and
 * returns the file's contents.
 */
#include "tools/lumivane-theme/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string stderr_capture(const std::function<void()>& body) {
  std::unique_ptr<FILE, FileCloser> sink(std::tmpfile());
  const int saved = dup(STDERR_FILENO);
  if (!sink || saved < 0) {
    if (saved >= 0) close(saved);
    // Without a sink the body still runs, its messages going to the real standard error.
    body();
    return {};
  }
  std::fflush(stderr);
  dup2(fileno(sink.get()), STDERR_FILENO);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::string text;
  std::rewind(sink.get());
  char buffer[512];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, sink.get())) > 0) text.append(buffer, got);
  return text;
}
