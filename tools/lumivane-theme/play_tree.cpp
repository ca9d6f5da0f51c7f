/*
 * Keeps a set of directory monitors and turns a burst of their events into one callback. An event
 * reaches changed, which notes the path and restarts a timer; when that runs out, settled
 * refreshes the set through tree_watch_update and then calls saved. The handlers and the timer
 * hold the address of the TreeWatch, so it must neither move nor go away before tree_watch_stop.
 */
#include "tools/lumivane-theme/play_tree.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>

#include "core/sysroot.h"
#include "themes/theme.h"

namespace {

// Saving a file is several events (write, close, rename); a boot starts once
// they have settled.
constexpr guint settle_ms = 300;

const std::string themes_dir = "/usr/share/Lumivane/themes/";

bool opens(const std::string& dir) {
  // A C call would stop at the NUL and test a different, shorter path.
  if (dir.find('\0') != std::string::npos) return false;
  DIR* listing = opendir(dir.c_str());
  if (listing) closedir(listing);
  return listing != nullptr;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.find('\0') != std::string::npos || !realpath(path.c_str(), resolved)) return {};
  return resolved;
}

gboolean settled(gpointer data) {
  auto& watch = *static_cast<TreeWatch*>(data);
  watch.settle = 0;
  // Copied, so the callback's argument stays the same whatever happens to the watch meanwhile.
  const std::string path = watch.changed;
  tree_watch_update(watch);
  if (watch.saved) watch.saved(path);
  return G_SOURCE_REMOVE;
}

void changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
  auto& watch = *static_cast<TreeWatch*>(data);
  if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT ||
      event == G_FILE_MONITOR_EVENT_UNMOUNTED) {
    return;
  }
  // A rename counts under its new name: a hidden temporary file renamed to a theme file passes the
  // filter below, the reverse does not.
  GFile* subject = (event == G_FILE_MONITOR_EVENT_RENAMED && other) ? other : file;
  g_autofree char* path = g_file_get_path(subject);
  g_autofree char* name = g_file_get_basename(subject);
  if (!path || !name) return;
  // Editors' hidden swap and backup files are not the theme.
  if (name[0] == '.' || g_str_has_suffix(name, "~")) return;
  watch.changed = path;
  // Each event starts the wait afresh: events at 0, 100 and 250 ms lead to one call at about 550
  // ms.
  if (watch.settle) g_source_remove(watch.settle);
  watch.settle = g_timeout_add(settle_ms, settled, &watch);
}

}  // namespace

std::string tree_selected_theme() {
  const std::string themes = sysroot_path(themes_dir);
  const std::string key = theme_read_selection();
  if (opens(themes + key)) return key;
  return opens(themes + "default/") ? "default/" : "";
}

void tree_watch_update(TreeWatch& watch) {
  const std::string base = watch.root == "/" ? "" : watch.root;
  const std::string themes = base + themes_dir;
  // This looks under sysroot_path while the list below is built on watch.root, so both must name
  // the same tree.
  const std::string theme = tree_selected_theme();
  std::vector<std::string> wanted = {themes, themes + "opengl", base + "/etc/hestrin.d",
                                     base + "/usr/share/hestrin/media"};
  if (!theme.empty()) wanted.push_back(themes + theme);
  if (theme == "opengl/") wanted.push_back(themes + "custom");

  std::vector<std::pair<std::string, GFileMonitor*>> kept;
  for (const std::string& path : wanted) {
    // Directories are told apart by real path, so two names that lead to one directory share one
    // monitor.
    const std::string real = real_path(path);
    if (real.empty() || !opens(real)) continue;
    bool have = false;
    for (const auto& entry : kept) have = have || entry.first == real;
    if (have) continue;
    GFileMonitor* monitor = nullptr;
    for (auto& [old_real, old_monitor] : watch.monitors) {
      // The swap leaves null in the old list. What is still non-null there after the loop is no
      // longer wanted and gets cancelled, while reused monitors keep running without a gap.
      if (old_real == real && old_monitor) std::swap(monitor, old_monitor);
    }
    if (!monitor) {
      GFile* dir = g_file_new_for_path(path.c_str());
      monitor = g_file_monitor_directory(dir, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
      g_object_unref(dir);
      if (!monitor) continue;
      g_signal_connect(monitor, "changed", G_CALLBACK(changed), &watch);
    }
    kept.emplace_back(real, monitor);
  }
  // What the splash no longer reads.
  for (auto& [real, monitor] : watch.monitors) {
    if (!monitor) continue;
    g_file_monitor_cancel(monitor);
    g_object_unref(monitor);
  }
  watch.monitors = std::move(kept);
}

void tree_watch_stop(TreeWatch& watch) {
  if (watch.settle) g_source_remove(watch.settle);
  watch.settle = 0;
  for (auto& [real, monitor] : watch.monitors) {
    g_file_monitor_cancel(monitor);
    g_object_unref(monitor);
  }
  watch.monitors.clear();
}
