// GL start-up on a real window when things are missing: no GL call before
// gl_init, a missing texture, a quad without vertex buffer.
#include <gtest/gtest.h>

#include "core/state.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "gl/spinner.h"
#include "tests/gl/screen_fixture.h"

namespace {

TEST(GlContext, MissingCircleAndSignalsBeforeInit) {
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  write_texture(*screen.root, texture_path_bg_gray, 64, false,
                [](uint32_t, uint32_t) { return Texel{0, 0, 255, 255}; });
  // A white texture that is not a PVR file.
  screen.root->write(texture_path_bg_white, "not a texture at all, but long enough to pass for a header ...");

  // Before gl_init nothing touches GL: SIGSTKFLT only changes the animation
  // state, frames and quads draw nothing.
  EXPECT_FALSE(gl_is_current());
  logo_animation_start();
  EXPECT_FALSE(logo_animation_state().static_background);
  EXPECT_TRUE(gl_tick(nullptr));
  quad_draw(1, 1);
  spinner_frame();
  logo_animation_reset();

  splash_style = STYLE_GL_ANIMATION;
  ASSERT_TRUE(gl_init()) << "a missing circle texture does not fail gl_init";
  EXPECT_TRUE(gl_is_current());
  EXPECT_NE(background_quad.vertex_buffer, 0u);
  EXPECT_NE(background_quad.texture, 0u);
  EXPECT_EQ(circle_quad.vertex_buffer, 0u);
  EXPECT_NE(circle_quad.texture, 0u) << "the empty texture made before loading";
  EXPECT_TRUE(gl_init()) << "a second call reports the first";

  logo_frame();
  EXPECT_TRUE(screen_shows(screen, 427, 240, 0x0000FF));

  // The white texture fails to load: the background keeps its vertex buffer
  // with an empty texture, and frames with the circle still run.
  const GLuint buffer = background_quad.vertex_buffer;
  const GLuint gray_texture = background_quad.texture;
  logo_animation_start();
  EXPECT_EQ(background_quad.vertex_buffer, buffer);
  EXPECT_NE(background_quad.texture, gray_texture) << "the empty texture made before loading";
  for (int frame = 1; frame <= 20; ++frame) logo_frame();
  EXPECT_TRUE(logo_animation_state().circle_active);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
