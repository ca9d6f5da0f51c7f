// The video and GL subsystems live in modules of their own, opened the first
// time the process needs them, so that a boot showing pictures loads neither
// GStreamer nor EGL. A module that cannot be opened is logged once; the
// feature it carries is then skipped.
#pragma once

#include "gl/module.h"
#include "media/module.h"

// Open the module on the first call; nullptr when it cannot be opened.
const MediaModule* media_module();
const GlModule* gl_module();

// The module if an earlier call opened it, without opening it now.
const MediaModule* media_module_if_loaded();
const GlModule* gl_module_if_loaded();
