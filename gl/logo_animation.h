// The GL logo animation: a static gray background until SIGSTKFLT, then a
// pulsing white background with a growing, fading circle, ending at a fixed
// point of the pulse when the video gate asks.
#pragma once

#include <glib.h>

// 50 ms timer body: a spinner frame once the spinner runs, else a logo frame.
gboolean gl_tick(gpointer unused);
void logo_frame();
// Draws the last logo frame presented again into the back buffer, without
// presenting it (see gl/frame_read.h).
void logo_frame_redraw();
void logo_animation_start();  // SIGSTKFLT

// The animation state. It advances with every logo frame, drawn or not, so
// that the end handshake with the video gate works even without GL.
struct LogoAnimation {
  bool static_background = true;
  float pulse_level = -0.4f;  // the background's brightness offset
  bool pulse_falling = false;
  bool circle_active = false;
  float circle_level = -0.35f;  // the circle's brightness offset
  float circle_step = 0.018f;
};

// What one logo frame shows.
struct LogoFrame {
  bool draw = false;      // false: nothing is cleared, drawn or swapped
  bool animated = false;  // false: the static background at offset 0
  float background_level = 0.0f;
  bool circle = false;
  float circle_level = 0.0f;  // drawn with projection_matrix x model_matrix
};

// Advances the animation by one frame (flags and model_matrix included)
// and says what that frame draws; logo_frame is logo_step plus drawing.
LogoFrame logo_step();
const LogoAnimation& logo_animation_state();
// Back to the state at process start (static background); for tests.
void logo_animation_reset();
