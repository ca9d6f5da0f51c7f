/*
 * Starting values until other code changes them: no style, window focused.
 */
#include "core/state.h"

SplashStyle splash_style = STYLE_NONE;
bool window_focused = true;
bool audio_granted = false;
bool spinner_active = false;
bool logo_finish_requested = false;
bool logo_finished = false;
