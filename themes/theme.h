// Reads the theme selection, decides the presentation style and loads the
// theme's pictures as X images ready for the splash window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

#include "core/state.h"

using ImagePathList = std::vector<std::string>;

// The theme key: the first line of the configuration file followed by "/",
// or "default/" when the file is missing or its first line is empty.
std::string theme_read_selection();

// Appends the theme's picture paths to `paths` and returns its style.
SplashStyle theme_resolve(ImagePathList& paths);

// Resolves the theme and decodes and converts its pictures; STYLE_NONE when
// nothing can be shown. The same as theme_load_first then theme_load_rest.
SplashStyle theme_load_images();

// Resolves the theme and decodes its pictures in order until one decodes, so
// that it can be shown at once; STYLE_NONE when none does.
SplashStyle theme_load_first();
// Decodes the theme's pictures after that one, appending them in order.
void theme_load_rest();

// Entry `index` of the image list (nullptr past its end, or for a picture that
// could not be converted for the screen).
XImage* image_list_at(unsigned index);
unsigned image_list_size();

// Frees every image; the list keeps its length with empty entries.
void image_list_destroy();

// Frees every image and empties the lists, so that a test can load several
// themes in one process.
void image_list_clear();

// Whether a directory entry of the listed theme is a picture candidate: a
// regular file. `d_type` is what the listing reported; for DT_UNKNOWN (file
// systems that do not report types) `path` is examined with lstat, so links
// are skipped there as well.
bool theme_entry_is_regular(unsigned char d_type, const std::string& path);
