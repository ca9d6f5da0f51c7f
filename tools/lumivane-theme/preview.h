// lumivane-theme preview: plays the selected theme with the real splash on a
// private X server, as init would drive it, and writes a captioned contact
// sheet of what the screen shows. The playing is done by a script shared
// with the demo (scripts/lumivane-preview.sh); this makes the private root
// and starts the boot's peers (boot_root, shared with `play`), hands the
// script those and what the check found, and removes the root afterwards.
#pragma once

#include <string>

#include "tools/lumivane-theme/check.h"

struct PreviewOptions {
  std::string root;    // absolute
  std::string output;  // the PNG to write
  CheckOptions screen;
};

// The exit status to end with: the script's.
int preview_run(const PreviewOptions& options, const ThemePlan& plan);
