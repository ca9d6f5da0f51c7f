// The logo animation on a real window: Xvfb, Mesa's EGL and GLES2, the
// textures through this run's path (see screen_fixture.h), pixels read back
// from the screen.
#include <gtest/gtest.h>

#include <cmath>

#include "core/state.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "tests/gl/screen_fixture.h"

namespace {

// Window centre and a point near the top-left corner, in X coordinates.
constexpr int centre_x = 427, centre_y = 240;
constexpr int corner_x = 20, corner_y = 20;

TEST(LogoScreen, GrayThenPulseThenCircle) {
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  const harness::Sysroot& root = *screen.root;
  const Texel gray = write_texture(root, texture_path_bg_gray, 64, false, [](uint32_t, uint32_t) {
    return Texel{128, 128, 128, 255};
  });
  const Texel white = write_texture(root, texture_path_bg_white, 64, false, [](uint32_t, uint32_t) {
    return Texel{255, 255, 255, 255};
  });
  // A red disc filling the middle of the circle texture, transparent around it.
  const Texel red = write_texture(root, texture_path_circle, 256, true, [](uint32_t x, uint32_t y) {
    const bool inside = std::hypot(x - 127.5, y - 127.5) < 100;
    return inside ? Texel{255, 0, 0, 255} : Texel{0, 0, 0, 0};
  });

  splash_style = STYLE_GL_ANIMATION;
  ASSERT_TRUE(gl_init());
  expect_run_path();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(projection_matrix[i], ndc_matrix[i]);
  EXPECT_NE(background_quad.vertex_buffer, 0u);
  EXPECT_NE(circle_quad.vertex_buffer, 0u);

  // Static background: the gray texture as it is.
  EXPECT_TRUE(gl_tick(nullptr));
  const uint32_t gray_rgb = uint32_t(gray.r) << 16 | uint32_t(gray.g) << 8 | uint32_t(gray.b);
  EXPECT_TRUE(screen_shows(screen, centre_x, centre_y, gray_rgb));
  EXPECT_TRUE(screen_shows(screen, corner_x, corner_y, gray_rgb));
  screen_checkpoint(screen, "static gray");
  std::string why;
  EXPECT_TRUE(read_back_shows_screen(screen, &why)) << why;

  // SIGSTKFLT: the white background, darkened and made translucent by the
  // pulse's offset over the black clear colour.
  logo_animation_start();
  logo_frame();
  const float pulse_1 = logo_animation_state().pulse_level;
  EXPECT_NEAR(pulse_1, -0.396f, 1e-6f);
  EXPECT_TRUE(screen_shows(screen, corner_x, corner_y, blend_over(white, pulse_1, 0x000000)));
  EXPECT_TRUE(screen_shows(screen, centre_x, centre_y, blend_over(white, pulse_1, 0x000000)));
  screen_checkpoint(screen, "first pulse");

  // Frames 2 to 12 show no circle; the 13th draws it over the middle.
  for (int frame = 2; frame <= 12; ++frame) logo_frame();
  const uint32_t background_12 = blend_over(white, logo_animation_state().pulse_level, 0);
  EXPECT_TRUE(screen_shows(screen, centre_x, centre_y, background_12));
  logo_frame();
  const LogoAnimation& state = logo_animation_state();
  ASSERT_NEAR(state.circle_level, -0.332f, 1e-6f) << "the first circle";
  const uint32_t background_13 = blend_over(white, state.pulse_level, 0);
  EXPECT_TRUE(screen_shows(screen, centre_x, centre_y,
                           blend_over(red, state.circle_level, background_13)));
  EXPECT_TRUE(screen_shows(screen, corner_x, corner_y, background_13))
      << "outside the disc the circle texture is transparent";
  screen_checkpoint(screen, "first circle");
  EXPECT_TRUE(read_back_shows_screen(screen, &why)) << why;

  // Frames allocate nothing. (Mesa compiles its shader variants with LLVM,
  // which is C++, on the first use of each state: the frames are measured the
  // second time round.)
  for (int frame = 14; frame <= 20; ++frame) logo_frame();
  logo_animation_reset();
  logo_animation_start();
  const long allocations_before = cpp_allocations();
  for (int frame = 1; frame <= 20; ++frame) logo_frame();
  EXPECT_EQ(cpp_allocations(), allocations_before);
  logo_animation_reset();
  logo_animation_start();
  for (int frame = 1; frame <= 13; ++frame) logo_frame();

  // An end request while the circle rises: the animation ends at the 38th
  // frame, at pulse -0.248, and from then on leaves the window alone.
  logo_finish_requested = true;
  int frames = 13;
  while (!logo_finished && frames < 400) {
    logo_frame();
    ++frames;
  }
  EXPECT_EQ(frames, 38);
  flush_gl_to_screen();
  EXPECT_TRUE(screen_shows(screen, corner_x, corner_y, blend_over(white, -0.248f, 0)));
  screen_checkpoint(screen, "end point");
  const uint32_t last_centre = harness::screen_rgb(screen.server->display, centre_x, centre_y);
  const uint32_t last_corner = harness::screen_rgb(screen.server->display, corner_x, corner_y);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gl_tick(nullptr));
  flush_gl_to_screen();
  EXPECT_EQ(harness::screen_rgb(screen.server->display, centre_x, centre_y), last_centre);
  EXPECT_EQ(harness::screen_rgb(screen.server->display, corner_x, corner_y), last_corner);
  // The last frame drawn before the end is the one read back.
  EXPECT_TRUE(read_back_shows_screen(screen, &why)) << why;
}

}  // namespace
