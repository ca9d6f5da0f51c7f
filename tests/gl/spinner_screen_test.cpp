// The spinner on a real window, switched to from a still-picture style:
// Xvfb, Mesa's EGL and GLES2, the textures through this run's path (see
// screen_fixture.h), pixels read back from the screen.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/state.h"
#include "gl/frame_read.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "gl/spinner.h"
#include "gl/transform.h"
#include "tests/gl/screen_fixture.h"

namespace {

// In X coordinates (y down): the turning square's centre lies W / 112 =
// 7.625 pixels left of and below the window centre.
constexpr int square_x = 419, square_y = 248;
constexpr int right_x = 800, right_y = 240;  // background only
constexpr int left_x = 40, left_y = 240;     // under the opaque part of the mask

uint32_t rgb(Texel t) { return uint32_t(t.r) << 16 | uint32_t(t.g) << 8 | uint32_t(t.b); }

TEST(SpinnerScreen, MaskFirstThenBackgroundAndTurningSquare) {
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  const harness::Sysroot& root = *screen.root;
  const Texel red = write_texture(root, texture_path_spinner_bg, 64, false, [](uint32_t, uint32_t) {
    return Texel{255, 0, 0, 255};
  });
  const Texel green = write_texture(root, texture_path_spinner_mask, 64, false,
                                    [](uint32_t, uint32_t) { return Texel{0, 255, 0, 255}; });
  // Opaque blue over a band at the left of the window, clear elsewhere;
  // window x 40 samples texture x 12.
  const Texel blue_texel = write_texture(
      root, texture_path_spinner_bg_mask, 256, true,
      [](uint32_t x, uint32_t) { return x >= 4 && x < 48 ? Texel{0, 0, 255, 255} : Texel{0, 0, 0, 0}; },
      12, 128);
  const uint32_t blue = blend_over(blue_texel, 0.0f, 0x000000);

  splash_style = STYLE_SLIDESHOW;
  logo_finish_requested = true;
  logo_finished = true;
  spinner_switch();
  EXPECT_EQ(splash_style, STYLE_GL_ANIMATION);
  EXPECT_TRUE(spinner_active);
  EXPECT_FALSE(logo_finish_requested);
  EXPECT_FALSE(logo_finished);
  ASSERT_TRUE(gl_ready());
  expect_run_path();
  EXPECT_EQ(model_matrix[15], 0.7f);
  EXPECT_EQ(spinner_next_angle(), 2.0f);

  // First frame: only the mask over black.
  EXPECT_TRUE(gl_tick(nullptr));
  EXPECT_TRUE(screen_shows(screen, left_x, left_y, blue));
  EXPECT_TRUE(screen_shows(screen, square_x, square_y, 0x000000));
  EXPECT_TRUE(screen_shows(screen, right_x, right_y, 0x000000));
  screen_checkpoint(screen, "mask only");
  std::string why;
  EXPECT_TRUE(read_back_shows_screen(screen, &why)) << "mask only: " << why;
  EXPECT_EQ(model_matrix[0], std::cos(2.0f));
  EXPECT_EQ(model_matrix[1], std::sin(2.0f));
  EXPECT_EQ(spinner_next_angle(), 2.0f - 0.1f);

  // Second frame: background and turning square as well.
  gl_tick(nullptr);
  EXPECT_TRUE(screen_shows(screen, square_x, square_y, rgb(green)));
  EXPECT_TRUE(screen_shows(screen, right_x, right_y, rgb(red)));
  EXPECT_TRUE(screen_shows(screen, left_x, left_y, blend_over(blue_texel, 0.0f, rgb(red))));
  screen_checkpoint(screen, "second frame");
  EXPECT_TRUE(read_back_shows_screen(screen, &why)) << "second frame: " << why;
  float angle = (2.0f - 0.1f) - 0.1f;
  EXPECT_EQ(spinner_next_angle(), angle);

  // The square is 305 pixels a side: at any angle the points within its
  // inscribed circle are green and those beyond its circumscribed circle red.
  const float half = 305.0f / 2;
  for (int degrees = 0; degrees < 360; degrees += 30) {
    const double a = degrees * M_PI / 180;
    const int inside_x = int(square_x + 0.5 + (half - 6) * std::cos(a));
    const int inside_y = int(square_y - 0.5 + (half - 6) * std::sin(a));
    const int outside_x = int(square_x + 0.5 + (half * 1.4143 + 6) * std::cos(a));
    const int outside_y = int(square_y - 0.5 + (half * 1.4143 + 6) * std::sin(a));
    EXPECT_TRUE(screen_shows(screen, inside_x, inside_y, rgb(green))) << degrees;
    if (outside_x > 60) {
      EXPECT_TRUE(screen_shows(screen, outside_x, outside_y, rgb(red))) << degrees;
    }
  }

  screen_checkpoint(screen, "turned");
  // Frames allocate nothing.
  const long allocations_before = cpp_allocations();
  for (int i = 0; i < 3; ++i) gl_tick(nullptr);
  EXPECT_EQ(cpp_allocations(), allocations_before);
  angle = ((angle - 0.1f) - 0.1f) - 0.1f;

  // A second SIGUSR1 in the GL style sets the layers up again: one frame of
  // mask only, and the angle goes on where it was.
  spinner_switch();
  EXPECT_EQ(spinner_next_angle(), angle);
  // The layers are made anew: the frame on the screen cannot be drawn again.
  std::vector<unsigned char> read(size_t(854) * 480 * 3);
  EXPECT_EQ(gl_frame_read(read.data(), read.size(), 854, 480), GL_FRAME_NONE);
  gl_tick(nullptr);
  EXPECT_TRUE(screen_shows(screen, square_x, square_y, 0x000000));
  angle = angle - 0.1f;
  EXPECT_EQ(spinner_next_angle(), angle);
  gl_tick(nullptr);
  EXPECT_TRUE(screen_shows(screen, square_x, square_y, rgb(green)));
  EXPECT_EQ(spinner_next_angle(), angle - 0.1f);

  // SIGSTKFLT after the spinner: the white logo background becomes layer 1.
  const Texel white = write_texture(root, texture_path_bg_white, 64, false,
                                    [](uint32_t, uint32_t) { return Texel{255, 255, 255, 255}; });
  logo_animation_start();
  EXPECT_EQ(gl_frame_read(read.data(), read.size(), 854, 480), GL_FRAME_NONE)
      << "the texture of the frame on the screen was replaced";
  gl_tick(nullptr);
  EXPECT_TRUE(screen_shows(screen, right_x, right_y, rgb(white)));
  EXPECT_TRUE(screen_shows(screen, square_x, square_y, rgb(green)));
  screen_checkpoint(screen, "logo background under the spinner");
  EXPECT_TRUE(read_back_shows_screen(screen, &why)) << "white background: " << why;

  // The timer ends itself once the focus has gone, after one more frame.
  window_focused = false;
  EXPECT_FALSE(gl_tick(nullptr));
}

}  // namespace
