#include "gl/spinner.h"

#include <glib.h>
#include <syslog.h>

#include "core/display.h"
#include "core/state.h"
#include "core/sysroot.h"
#include "gl/frame_read.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "gl/transform.h"

namespace {

float spinner_angle = 2.0f;
GLuint spinner_mask_texture = 0;
GLuint spinner_bg_mask_buffer = 0;
// Whether a frame was presented since the last set-up (which leaves the
// offset at -1 for the first one), and the offset of the first two layers
// in the last frame presented.
bool frame_since_setup = false;
float last_layers_attr = 0.0f;

void set_attr(float value) { glUniform1f(glGetUniformLocation(gl_program, "myAttr"), value); }

}  // namespace

void spinner_placement(float width, float height, float (&m)[16]) {
  for (float& element : m) element = 0.0f;
  m[0] = 0.5f;
  m[5] = (width * 0.5f) / height;
  m[10] = 1.0f;
  m[12] = -0.375f;
  m[13] = (width * -0.375f) / height;
  m[15] = 1.0f;
}

float spinner_next_angle() { return spinner_angle; }

// The process stops the video before it calls this.
void spinner_switch() {
  logo_finish_requested = false;
  logo_finished = false;
  if (splash_style == STYLE_GL_ANIMATION) {
    spinner_setup();
    spinner_active = true;
    syslog(LOG_DEBUG, "Changing style to spinner.");
    return;
  }
  splash_style = STYLE_GL_ANIMATION;
  gl_init();
  spinner_setup();
  spinner_active = true;
  g_timeout_add(50, gl_tick, nullptr);
}

bool spinner_setup() {
  // Layers 1 and 2 stay invisible in the first frame after a set-up.
  if (gl_is_current()) set_attr(-1.0f);
  frame_since_setup = false;
  // The layers and matrices change: no frame presented before can be drawn
  // again from them.
  gl_frame_presented(nullptr);
  if (const DisplayContext* display = display_context()) {
    spinner_placement(float(display->width), float(display->height), projection_matrix);
  }
  model_reset();
  model_matrix[15] = 0.7f;
  if (!quad_create(sysroot_path(texture_path_spinner_bg).c_str(), background_quad.vertex_buffer,
                   background_quad.texture, unit_quad_vertices)) {
    return false;
  }
  if (!quad_create(sysroot_path(texture_path_spinner_mask).c_str(), circle_quad.vertex_buffer,
                   spinner_mask_texture, unit_quad_vertices)) {
    return false;
  }
  return quad_create(sysroot_path(texture_path_spinner_bg_mask).c_str(), spinner_bg_mask_buffer,
                     circle_quad.texture, unit_quad_vertices);
}

// The three layers with model_matrix as it stands, into the back buffer;
// `layers_attr` is the offset of the first two (the third is drawn at 0,
// which the offset stays at).
void render(float layers_attr) {
  glClear(GL_COLOR_BUFFER_BIT);
  const GLint pmv_location = glGetUniformLocation(gl_program, "myPMVMatrix");
  set_attr(layers_attr);

  glUniformMatrix4fv(pmv_location, 1, GL_FALSE, ndc_matrix);
  quad_draw(background_quad.vertex_buffer, background_quad.texture);

  float product[16];
  matrix_multiply(projection_matrix, model_matrix, product);
  glUniformMatrix4fv(pmv_location, 1, GL_FALSE, product);
  quad_draw(circle_quad.vertex_buffer, spinner_mask_texture);

  set_attr(0.0f);
  glUniformMatrix4fv(pmv_location, 1, GL_FALSE, ndc_matrix);
  quad_draw(background_quad.vertex_buffer, circle_quad.texture);
}

void spinner_frame() {
  if (!gl_ready()) return;
  // Clockwise by 0.1 radian per frame about the centre of the unit quad.
  model_rotate_z(spinner_angle, 0.5f, 0.5f, 0.0f);
  spinner_angle = spinner_angle - 0.1f;
  // What set-up left for the first frame, then what the frame before left.
  last_layers_attr = frame_since_setup ? 0.0f : -1.0f;
  render(last_layers_attr);
  eglSwapBuffers(egl_display, egl_surface);
  frame_since_setup = true;
  gl_frame_presented(spinner_frame_redraw);
}

void spinner_frame_redraw() { render(last_layers_attr); }
