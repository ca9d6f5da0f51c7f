#include "fuzz_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace fuzz {

namespace {

std::string make_scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumivane-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) fail("cannot make a scratch directory under TMPDIR");
  return pattern;
}

void remove_scratch_dir() { remove_tree(scratch_dir()); }

}  // namespace

const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes the directory runs after
  // the static destructors.
  static const std::string& dir = *[] {
    auto* made = new std::string(make_scratch_dir());
    std::atexit(remove_scratch_dir);
    return made;
  }();
  return dir;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  // Rewritten in place and cut to size afterwards: truncating a file to
  // nothing before rewriting it makes ext4 flush it to disk at close, which
  // would slow every run down to the disk's pace.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write " + path);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
    if (n <= 0) fail("cannot write " + path);
    done += size_t(n);
  }
  if (ftruncate(fd, off_t(size)) != 0) fail("cannot write " + path);
  close(fd);
}

std::string make_private_root() {
  std::string pattern = scratch_dir() + "/root-XXXXXX";
  if (!mkdtemp(pattern.data())) fail("cannot make a private root");
  return pattern;
}

void remove_tree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

void keep_waits_visible_to_timeout() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction action {};
  if (sigaction(SIGALRM, nullptr, &action) != 0) return;
  // No handler (a plain run without a time-out): nothing to restart after.
  if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL) return;
  action.sa_flags |= SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
}

void fail(std::string_view what) {
  // Through the sanitizer's report channel, which stays open when the
  // fuzzer is told to close the target's standard error.
  const std::string line(what);
  if (__sanitizer_report_error_summary) {
    __sanitizer_report_error_summary(line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::abort();
}

}  // namespace fuzz
