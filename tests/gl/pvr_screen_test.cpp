// The real PVR files (made by other tools, with an independent decoder's
// output beside them) drawn texel for texel on a real window, through the
// texture path of this run (see screen_fixture.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/state.h"
#include "gl/gl_context.h"
#include "tests/gl/screen_fixture.h"

namespace {

namespace fs = std::filesystem;

// Draws `quad` with its texel (0, 0) at window pixel (left, bottom), GL
// coordinates (y up), one texel a pixel, over black; each pixel's centre
// falls on a texel's centre, so the linear filter gives the texel itself.
void draw_texel_for_texel(const TexturedQuad& quad, int width, int height, int left, int bottom,
                          int screen_width, int screen_height) {
  glClear(GL_COLOR_BUFFER_BIT);
  const float matrix[16] = {2.0f * float(width) / float(screen_width), 0, 0, 0,
                            0, 2.0f * float(height) / float(screen_height), 0, 0,
                            0, 0, 1, 0,
                            2.0f * float(left) / float(screen_width) - 1,
                            2.0f * float(bottom) / float(screen_height) - 1, 0, 1};
  glUniformMatrix4fv(glGetUniformLocation(gl_program, "myPMVMatrix"), 1, GL_FALSE, matrix);
  glUniform1f(glGetUniformLocation(gl_program, "myAttr"), 0.0f);
  quad_draw(quad.vertex_buffer, quad.texture);
  eglSwapBuffers(egl_display, egl_surface);
  flush_gl_to_screen();
}

TEST(PvrScreen, RealFilesShowTheReferenceDecode) {
  const fs::path dir = fs::path(LUMIVANE_SHARED_DIR) / "pvrtc";
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent: no reference textures here";
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  splash_style = STYLE_GL_ANIMATION;
  ASSERT_TRUE(gl_init());
  expect_run_path(false);
  const int screen_width = screen.server->width;
  const int screen_height = screen.server->height;

  for (const char* name : {"square-128-alpha", "square-256-opaque", "wide-1024x512-alpha-mipmaps"}) {
    SCOPED_TRACE(name);
    const std::string reference = harness::read_file(dir / (std::string(name) + ".rgba")).value_or("");
    TexturedQuad quad;
    const long uploads_before = driver_uploads();
    ASSERT_TRUE(quad_create((dir / (std::string(name) + ".pvr")).c_str(), quad.vertex_buffer,
                            quad.texture, unit_quad_vertices));
    if (hardware_path_run()) {
      EXPECT_EQ(driver_uploads(), uploads_before + 1);
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    GLint width = 0, height = 0;
    {
      // The sides, from the reference's size and the file's header.
      const std::string file = harness::read_file(dir / (std::string(name) + ".pvr")).value_or("");
      ASSERT_GE(file.size(), 12u);
      height = GLint(uint8_t(file[4]) | uint8_t(file[5]) << 8);
      width = GLint(uint8_t(file[8]) | uint8_t(file[9]) << 8);
      ASSERT_EQ(reference.size(), size_t(width) * size_t(height) * 4);
    }

    // A texture larger than the screen is drawn in up to four pieces, each
    // placed so that another corner of it shows.
    const std::vector<int> lefts =
        width > screen_width ? std::vector<int>{0, screen_width - width} : std::vector<int>{0};
    const std::vector<int> bottoms =
        height > screen_height ? std::vector<int>{0, screen_height - height} : std::vector<int>{0};
    for (int left : lefts) {
      for (int bottom : bottoms) {
        draw_texel_for_texel(quad, width, height, left, bottom, screen_width, screen_height);
        const std::vector<uint32_t> pixels = screen_pixels(screen);
        int compared = 0, worst = 0;
        for (int y = 0; y < height; ++y) {
          const int screen_y = screen_height - 1 - (bottom + y);
          if (screen_y < 0 || screen_y >= screen_height) continue;
          for (int x = 0; x < width; ++x) {
            const int screen_x = left + x;
            if (screen_x < 0 || screen_x >= screen_width) continue;
            const auto* texel =
                reinterpret_cast<const uint8_t*>(&reference[(size_t(y) * size_t(width) + size_t(x)) * 4]);
            const uint32_t shown = pixels[size_t(screen_y) * size_t(screen_width) + size_t(screen_x)];
            for (int c = 0; c < 3; ++c) {
              // Blended over black: colour times alpha.
              const int expected = (texel[c] * texel[3] + 127) / 255;
              const int seen = int(shown >> (16 - 8 * c) & 0xFF);
              worst = std::max(worst, std::abs(seen - expected));
            }
            ++compared;
          }
        }
        EXPECT_EQ(compared, std::min(width, screen_width) * std::min(height, screen_height));
        EXPECT_LE(worst, 1) << "largest difference from the reference, placed at " << left << ","
                            << bottom;
        screen_checkpoint(screen, std::string(name) + "@" + std::to_string(left) + "," +
                                      std::to_string(bottom));
      }
    }
  }
}

}  // namespace
