// The theme tree as lumivane-theme play watches it, so that a save boots
// again: the directories the splash reads and nothing else (the themes
// directory with the selection file, the selected theme's directory or the
// default one the splash falls back to, "custom" for the GL style's logo,
// "opengl" for the textures and the start-up video, the playlist and media
// directories), each reached as the splash reaches it, links included; no
// other link in the tree is followed and nothing below is watched, so links
// out of the tree and loops cost nothing. The tool's own files all lie in
// its one temporary directory, made before any watch, so none is ever seen
// changing, even where a link leads the watch there. The several events of
// an editor's save settle into one.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TreeWatch {
  std::string root;  // ROOT, absolute
  std::function<void(const std::string& path)> saved;  // once a save has settled
  std::vector<std::pair<std::string, GFileMonitor*>> monitors;  // by real path
  guint settle = 0;
  std::string changed;  // the last path seen changing
};

// Watches what the splash reads in the tree as it is now (again after each
// save, since the selection may have changed).
void tree_watch_update(TreeWatch& watch);
void tree_watch_stop(TreeWatch& watch);

// The theme directory the splash goes by, as "name/" (the selected one, else
// "default/"); empty when neither opens. $LUMIVANE_SYSROOT is ROOT.
std::string tree_selected_theme();
