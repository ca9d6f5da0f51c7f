/*
 * Gathers the GL entry points into one exported constant table.
 */
#include "gl/module.h"

#include "gl/frame_read.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "gl/spinner.h"

// Entries must follow GlModule's field order; without extern, const would give the table internal
// linkage.
extern "C" __attribute__((visibility("default"))) const GlModule lumivane_gl_module = {
    module_stamp<GlModule>(),
    gl_init, gl_shutdown, gl_tick, logo_animation_start, spinner_switch, gl_frame_read,
};
