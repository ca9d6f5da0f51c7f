// lumivane-theme preview: plays the selected theme with the real splash on a
// private X server, as init would drive it, and writes a captioned contact
// sheet of what the screen shows. The playing is done by a script shared
// with the demo (scripts/lumivane-preview.sh); this finds it, the splash
// binary and its plugins, and hands it what the check found.
#pragma once

#include <string>

#include "tools/lumivane-theme/check.h"

struct PreviewOptions {
  std::string root;    // absolute
  std::string output;  // the PNG to write
  CheckOptions screen;
};

// Does not return on success (the script replaces the process); the exit
// status to end with otherwise.
int preview_run(const PreviewOptions& options, const ThemePlan& plan);
