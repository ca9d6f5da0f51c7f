/*
 * Keeps one append-mode record stream for the whole process, turns argument pairs into a map, and
 * builds a GLib loop that signals end through ordinary main-context callbacks; lines recorded
 * before record_open has succeeded are dropped.
 */
#include "platform/fakes/fake_common.h"

#include <glib-unix.h>

#include <cstdio>

namespace {

FILE* record_file = nullptr;

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool record_open(const std::string& path) {
  record_file = std::fopen(path.c_str(), "a");
  return record_file != nullptr;
}

void record_line(std::string_view line) {
  if (!record_file) return;
  std::fwrite(line.data(), 1, line.size(), record_file);
  std::fputc('\n', record_file);
  std::fflush(record_file);
}

bool parse_options(int argc, char** argv, std::map<std::string, std::string>* options) {
  // Each step takes a name and its value: for "--a 1 --b", argc is 4, so i = 3 has no partner and
  // fails.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) {
      std::fprintf(stderr, "%s: bad argument '%s'\n", argv[0], argv[i]);
      return false;
    }
    (*options)[name.substr(2)] = argv[i + 1];
  }
  return true;
}

GMainLoop* main_loop_quit_on_term() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit_loop, loop);
  g_unix_signal_add(SIGINT, quit_loop, loop);
  return loop;
}
