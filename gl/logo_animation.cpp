#include "gl/logo_animation.h"

#include "core/timer_limit.h"
#include "core/state.h"
#include "core/sysroot.h"
#include "gl/frame_read.h"
#include "gl/gl_context.h"
#include "gl/spinner.h"
#include "gl/transform.h"

namespace {

LogoAnimation animation;
TimerLimit gl_timer;

GLint attr_location = -1;
bool attr_location_known = false;

void circle_reset() {
  model_reset();
  matrix_zoom(model_matrix, -0.05f);
  animation.circle_level = -0.35f;
  animation.circle_step = 0.018f;
}

// Grows the circle and moves its brightness: up until above -0.2, then held
// while the zoom goes on, then down; an end request makes it fall at once.
void circle_advance(LogoFrame& frame) {
  matrix_zoom(model_matrix, -0.012f);
  const double level = animation.circle_level;
  if (level >= -0.2 || logo_finish_requested) animation.circle_step = -0.0125f;
  if (level <= -0.2 || double(model_matrix[15]) <= 0.65) {
    animation.circle_level = animation.circle_level + animation.circle_step;
  }
  frame.circle = true;
  frame.circle_level = animation.circle_level;
  if (double(animation.circle_level) <= -0.33) animation.circle_active = false;
}

// The last frame presented, for frame_redraw_last.
LogoFrame last_presented;

// Draws the frame into the back buffer, without presenting it.
void render(const LogoFrame& frame) {
  glClear(GL_COLOR_BUFFER_BIT);
  const GLint pmv_location = glGetUniformLocation(gl_program, "myPMVMatrix");
  if (!attr_location_known) {
    attr_location = glGetUniformLocation(gl_program, "myAttr");
    attr_location_known = true;
  }
  if (!frame.animated) {
    glUniformMatrix4fv(pmv_location, 1, GL_FALSE, ndc_matrix);
    glUniform1f(attr_location, 0.0f);
    quad_draw(background_quad.vertex_buffer, background_quad.texture);
    return;
  }
  glUniform1f(attr_location, frame.background_level);
  float zoom[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  matrix_zoom(zoom, -0.03f);
  float product[16];
  matrix_multiply(ndc_matrix, zoom, product);
  glUniformMatrix4fv(pmv_location, 1, GL_FALSE, product);
  quad_draw(background_quad.vertex_buffer, background_quad.texture);
  if (frame.circle) {
    matrix_multiply(projection_matrix, model_matrix, product);
    glUniformMatrix4fv(pmv_location, 1, GL_FALSE, product);
    glUniform1f(attr_location, frame.circle_level);
    quad_draw(circle_quad.vertex_buffer, circle_quad.texture);
  }
}

void draw(const LogoFrame& frame) {
  if (!frame.draw || !gl_ready()) return;
  render(frame);
  eglSwapBuffers(egl_display, egl_surface);
  last_presented = frame;
  gl_frame_presented(logo_frame_redraw);
}

}  // namespace

LogoFrame logo_step() {
  LogoFrame frame;
  if (logo_finished) return frame;
  frame.draw = true;

  if (animation.static_background) {
    // The end is granted at once while nothing moves.
    if (logo_finish_requested) logo_finished = true;
    return frame;
  }
  frame.animated = true;

  // The pulse: steps of 0.004 between the turning points -0.45 and -0.17,
  // summed in double precision and stored as float.
  const double pulse = animation.pulse_level;
  if (pulse <= -0.45) {
    animation.pulse_falling = false;
    animation.pulse_level = float(pulse + 0.004);
  } else if (pulse >= -0.17) {
    animation.pulse_falling = true;
    animation.pulse_level = float(pulse - 0.004);
  } else {
    animation.pulse_level = float(animation.pulse_falling ? pulse - 0.004 : pulse + 0.004);
  }
  frame.background_level = animation.pulse_level;

  if (!animation.pulse_falling && double(animation.pulse_level) >= -0.35) {
    animation.circle_active = true;
    circle_advance(frame);
  } else if (animation.circle_active) {
    circle_advance(frame);
  } else {
    circle_reset();
  }

  // The end point: on the rise, between -0.25 and -0.2, with no circle.
  if (logo_finish_requested && !animation.pulse_falling && animation.pulse_level >= -0.25f &&
      double(animation.pulse_level) <= -0.2 && !animation.circle_active) {
    animation.pulse_level = -0.25f;
    logo_finished = true;
    animation.pulse_falling = true;
  }
  return frame;
}

void logo_frame() { draw(logo_step()); }

// Nothing between two frames changes what a frame draws but the next
// logo_step, so the last one comes out as it was presented.
void logo_frame_redraw() { render(last_presented); }

gboolean gl_tick(gpointer) {
  // A third timer of this kind, left by a focus that flickered while the
  // loop was busy, ends here.
  if (timer_limit_reached(gl_timer)) return FALSE;
  if (spinner_active) {
    spinner_frame();
  } else {
    logo_frame();
  }
  return window_focused;
}

void logo_animation_start() {
  // Before any gl_init there is no context to load into (SIGSTKFLT in a
  // still-picture style); the animation state still changes.
  if (gl_is_current()) {
    quad_create(sysroot_path(texture_path_bg_white).c_str(), background_quad.vertex_buffer,
                background_quad.texture, unit_quad_vertices);
    // The frame presented last had the texture just replaced.
    gl_frame_presented(nullptr);
  }
  animation.static_background = false;
}

const LogoAnimation& logo_animation_state() { return animation; }

void logo_animation_reset() {
  animation = LogoAnimation{};
  logo_finish_requested = false;
  logo_finished = false;
}
