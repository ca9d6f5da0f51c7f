// Stand-in for init's end of the FIFO: makes the FIFO, reads lines from it
// (opening it again after each writer has gone) and records each line.
// "ready" is recorded once the FIFO exists.
//
//   fake-init --fifo PATH --record FILE

#include "platform/fakes/fake_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// Without SA_RESTART, so the blocking open and read return EINTR.
void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Reads one writer's worth of text, recording every complete line; a last
// line without a line feed is recorded as it stands.
void read_until_eof(int fd) {
  std::string pending;
  char buffer[512];
  while (!stop_requested) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      record_line(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) record_line(pending);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  if (!parse_options(argc, argv, &options) || !options.contains("fifo") ||
      !options.contains("record")) {
    std::fprintf(stderr, "usage: %s --fifo PATH --record FILE\n", argv[0]);
    return 2;
  }
  if (!record_open(options["record"])) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], options["record"].c_str());
    return 1;
  }
  catch_stop_signals();

  const std::string& path = options["fifo"];
  g_autofree char* parent = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(parent, 0755);
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISFIFO(info.st_mode)) unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    std::perror("mkfifo");
    return 1;
  }
  record_line("ready");

  while (!stop_requested) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("open");
      return 1;
    }
    read_until_eof(fd);
    close(fd);
  }
  return 0;
}
