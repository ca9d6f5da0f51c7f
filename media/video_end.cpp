#include "media/video_end.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/sysroot.h"

namespace {

constexpr const char* kVideoEndFifo = "/var/run/upstart.fifo";
constexpr const char* kVideoEndLine = "VIDEO_END\n";

bool video_end_notified = false;

}  // namespace

void notify_video_end() {
  if (video_end_notified) return;
  video_end_notified = true;

  // "w" creates or truncates a regular file; on init's FIFO the open waits
  // until init has it open for reading.
  const std::string path = sysroot_path(kVideoEndFifo);
  if (FILE* fifo = std::fopen(path.c_str(), "w")) {
    // A reader that closes the FIFO before the line is written would raise
    // SIGPIPE and end the whole process: make that a failed write instead.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    const bool ignoring = sigaction(SIGPIPE, &ignore, &previous) == 0;
    std::fputs(kVideoEndLine, fifo);
    std::fflush(fifo);
    std::fclose(fifo);
    if (ignoring) sigaction(SIGPIPE, &previous, nullptr);
  }
  sync();
}

void notify_state_reset() {
  video_end_notified = false;
}
