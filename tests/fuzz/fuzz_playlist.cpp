// libFuzzer target: the playlist reader over a playlist directory holding
// the input as its key file, beside entries that are no key files and must
// be skipped: a sub-directory, a FIFO and a dangling link.
// The reader's own log lines (no log domain) are dropped, so the
// fuzzer's output stays readable. A critical from GLib itself means the
// reader misused it and ends the run as a finding; GLib's own warnings are
// shown once each.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/sysroot.h"
#include "fuzz_support.h"
#include "media/playlist.h"

namespace {

std::string entry_path;

void route_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (domain == nullptr || (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL |
                                     G_LOG_LEVEL_WARNING)) == 0) {
    return;
  }
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    fuzz::fail(std::string("GLib critical (") + domain + "): " + message);
  }
  static std::set<std::string> shown;
  if (shown.insert(message).second) std::fprintf(stderr, "GLib warning (%s): %s\n", domain, message);
}

// A value the reader made absolute from a relative name is a file URI under
// the media directory; others stand as they were read.
void check_value(const char* value, bool keeps_s) {
  if (!value || value[0] == '\0' || value[0] == '/') return;
  if (keeps_s && std::string(value) == "s") return;
  FUZZ_CHECK(g_str_has_prefix(value, "file://"));
  FUZZ_CHECK(g_utf8_validate(value, -1, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  // GLib's slice allocator would hide its blocks from the sanitizers. GLib
  // reads G_SLICE when it starts, before this runs: start again with it set.
  if (!std::getenv("G_SLICE")) {
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", *argv);
    fuzz::fail("cannot start again with G_SLICE set");
  }
  const std::string root = fuzz::make_private_root();
  setenv("LUMIVANE_SYSROOT", root.c_str(), 1);
  const std::string dir = sysroot_path("/etc/hestrin.d");
  if (g_mkdir_with_parents((dir + "/folder.conf").c_str(), 0700) != 0 ||
      mkfifo((dir + "/pipe.conf").c_str(), 0600) != 0 ||
      symlink("missing.conf", (dir + "/dangling.conf").c_str()) != 0) {
    fuzz::fail("cannot make the playlist directory " + dir);
  }
  entry_path = dir + "/entry.conf";
  g_log_set_default_handler(route_log, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::keep_waits_visible_to_timeout();
  fuzz::write_file(entry_path, data, size);

  PlaylistDir* reader = playlist_dir_open();
  FUZZ_CHECK(reader != nullptr);
  char* video = nullptr;
  char* sound = nullptr;
  int32_t duration = -1;
  // The other entries are skipped (the FIFO without waiting on it: a wait
  // ends as a time-out); the key file is the one entry, when it loads.
  const bool read = read_conf_file(reader, &video, &sound, &duration);
  if (read) {
    check_value(video, false);
    check_value(sound, true);
    g_free(video);
    g_free(sound);
  } else {
    FUZZ_CHECK(!video && !sound && duration == 0);
  }
  // After it the directory is at its end, and stays there.
  for (int call = 0; call < 2; ++call) {
    FUZZ_CHECK(!read_conf_file(reader, &video, &sound, &duration));
    FUZZ_CHECK(!video && !sound && duration == 0);
  }
  playlist_dir_free(reader);
  return 0;
}
