// The video and GL subsystems live in modules of their own, opened the first
// time the process needs them, so that a boot showing pictures loads neither
// GStreamer nor EGL; the platform notifications are loaded, and connect to
// the system bus, on a thread of their own while the window is made; the
// main loop is opened once the first picture shows. A module that cannot be
// opened is logged once; the feature it carries is then skipped. No module
// needs another: each one missing costs only its own feature.
#pragma once

#include "gl/module.h"
#include "media/module.h"
#include "media/notify_module.h"
#include "splash/loop_module.h"

// Starts loading the notify module, and connecting to the system bus, beside
// the caller's work.
void notify_module_load_ahead();
// The notify module, once its loading has finished; nullptr when it cannot be
// opened. Its failure is not logged here: see module_failures_log.
const NotifyModule* notify_module();
// Logs, once each, the modules refused so far and not yet logged; called once
// the process has its syslog identity.
void module_failures_log();

// Open the module on the first call; nullptr when it cannot be opened (and
// then logged at once).
const MediaModule* media_module();
const GlModule* gl_module();
const LoopModule* loop_module();

// The module if an earlier call opened it, without opening it now.
const MediaModule* media_module_if_loaded();
const GlModule* gl_module_if_loaded();
