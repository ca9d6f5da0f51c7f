// Layers made again and again on a real window: every SIGUSR1 remakes the
// spinner's three layers and every SIGSTKFLT the white background. The GL
// names alive must stay those the slots hold, whatever the order of the
// remakes and whether a texture loads or not, and what is drawn must not lose
// a name that another slot still uses (the spinner draws the background's
// buffer with the circle's texture).
#include <gtest/gtest.h>

#include "core/state.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "gl/spinner.h"
#include "tests/gl/screen_fixture.h"

namespace {

constexpr int right_x = 800, right_y = 240;  // the spinner's background only
constexpr int square_x = 419, square_y = 248;

// Names are handed out from 1 upwards; far more than the test ever makes.
constexpr GLuint names_looked_at = 4096;

int live_textures() {
  int count = 0;
  for (GLuint name = 1; name < names_looked_at; ++name) count += glIsTexture(name) ? 1 : 0;
  return count;
}

int live_buffers() {
  int count = 0;
  for (GLuint name = 1; name < names_looked_at; ++name) count += glIsBuffer(name) ? 1 : 0;
  return count;
}

uint32_t rgb(Texel t) { return uint32_t(t.r) << 16 | uint32_t(t.g) << 8 | uint32_t(t.b); }

Texel solid(const harness::Sysroot& root, const char* path, uint32_t colour) {
  return write_texture(root, path, 64, false, [colour](uint32_t, uint32_t) {
    return Texel{int(colour >> 16 & 0xff), int(colour >> 8 & 0xff), int(colour & 0xff), 255};
  });
}

TEST(QuadRemake, OnlyTheSlotsNamesStayAlive) {
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  const harness::Sysroot& root = *screen.root;
  solid(root, texture_path_bg_gray, 0x808080);
  solid(root, texture_path_circle, 0xff0000);
  const Texel white = solid(root, texture_path_bg_white, 0xffffff);
  const Texel blue = solid(root, texture_path_spinner_bg, 0x0000ff);
  const Texel green = solid(root, texture_path_spinner_mask, 0x00ff00);
  // Clear all over: layer 3 shows nothing.
  write_texture(root, texture_path_spinner_bg_mask, 64, true,
                [](uint32_t, uint32_t) { return Texel{0, 0, 0, 0}; });

  splash_style = STYLE_GL_ANIMATION;
  ASSERT_TRUE(gl_init());
  expect_run_path();
  // The background and the circle: one texture and one buffer each.
  EXPECT_EQ(live_textures(), 2);
  EXPECT_EQ(live_buffers(), 2);

  for (int i = 0; i < 30; ++i) logo_animation_start();
  EXPECT_EQ(live_textures(), 2) << "SIGSTKFLT keeps one background texture";
  EXPECT_EQ(live_buffers(), 2);
  EXPECT_TRUE(glIsTexture(background_quad.texture));
  EXPECT_TRUE(glIsBuffer(background_quad.vertex_buffer));

  // The spinner adds its turning square's texture and the background mask's
  // buffer; remade in any order with the white background, nothing more.
  for (int i = 0; i < 30; ++i) {
    spinner_switch();
    if (i % 3 == 0) logo_animation_start();
  }
  EXPECT_EQ(live_textures(), 3);
  EXPECT_EQ(live_buffers(), 3);
  for (GLuint texture : {background_quad.texture, circle_quad.texture}) {
    EXPECT_TRUE(glIsTexture(texture)) << texture;
  }
  EXPECT_TRUE(glIsBuffer(background_quad.vertex_buffer));
  EXPECT_TRUE(glIsBuffer(circle_quad.vertex_buffer));

  // Every layer still draws from a live name: the first frame after the
  // last set-up shows the mask only, the second the background and square.
  spinner_switch();
  gl_tick(nullptr);
  gl_tick(nullptr);
  EXPECT_TRUE(screen_shows(screen, right_x, right_y, rgb(blue)));
  EXPECT_TRUE(screen_shows(screen, square_x, square_y, rgb(green)));
  logo_animation_start();
  gl_tick(nullptr);
  EXPECT_TRUE(screen_shows(screen, right_x, right_y, rgb(white)));
  screen_checkpoint(screen, "white background over the spinner");

  // A background that cannot be loaded leaves an empty texture in its slot
  // and the buffer it had; remade again and again, still one of each.
  root.write(texture_path_spinner_bg, "not a PVR file, though long enough for a header .....");
  const GLuint buffer = background_quad.vertex_buffer;
  for (int i = 0; i < 10; ++i) spinner_switch();
  EXPECT_EQ(background_quad.vertex_buffer, buffer);
  EXPECT_TRUE(glIsTexture(background_quad.texture)) << "the empty texture stands in";
  EXPECT_EQ(live_textures(), 3);
  EXPECT_EQ(live_buffers(), 3);

  // Loadable again: the spinner's own background is back.
  solid(root, texture_path_spinner_bg, 0x0000ff);
  spinner_switch();
  gl_tick(nullptr);
  gl_tick(nullptr);
  EXPECT_TRUE(screen_shows(screen, right_x, right_y, rgb(blue)));
  EXPECT_EQ(live_textures(), 3);
  EXPECT_EQ(live_buffers(), 3);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
