// Textures that cannot be made, through the texture path of this run (see
// screen_fixture.h): data shorter than level 0, and memory that runs out
// while a texture is built. Each fails that texture alone, the same way on
// both paths: the slot names an empty texture, nothing is drawn, no GL error
// is left behind and the process goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "gl/gl_context.h"
#include "gl/pvrtc.h"
#include "tests/gl/screen_fixture.h"

namespace {

constexpr int centre_x = 427, centre_y = 240;

using harness::put_le32;

// A 64 x 64 opaque texture file whose header says `data_length` and which
// holds `data_bytes` bytes of data (level 0 takes 2048).
std::string texture_file(uint32_t data_length, size_t data_bytes) {
  std::string bytes(pvr_header_size + data_bytes, '\x55');
  put_le32(bytes, 0, 52);
  put_le32(bytes, pvr_offset_height, 64);
  put_le32(bytes, pvr_offset_width, 64);
  put_le32(bytes, pvr_offset_mipmaps, 0);
  put_le32(bytes, pvr_offset_flags, 0x8219);
  put_le32(bytes, pvr_offset_data_length, data_length);
  put_le32(bytes, pvr_offset_bits_per_pixel, 4);
  for (size_t offset : {28, 32, 36, 40}) put_le32(bytes, offset, 0);
  bytes.replace(pvr_offset_tag, 4, "PVR!");
  put_le32(bytes, pvr_offset_surfaces, 1);
  return bytes;
}

// Fills the screen with the quad (or nothing, for a failed one) over black.
void draw_full_screen(const TexturedQuad& quad) {
  glClear(GL_COLOR_BUFFER_BIT);
  glUniformMatrix4fv(glGetUniformLocation(gl_program, "myPMVMatrix"), 1, GL_FALSE, ndc_matrix);
  glUniform1f(glGetUniformLocation(gl_program, "myAttr"), 0.0f);
  quad_draw(quad.vertex_buffer, quad.texture);
  eglSwapBuffers(egl_display, egl_surface);
  flush_gl_to_screen();
}

TEST(PvrFailureScreen, ShortDataAndFailedAllocationsFailTheTextureAlone) {
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  const harness::Sysroot& root = *screen.root;
  splash_style = STYLE_GL_ANIMATION;
  ASSERT_TRUE(gl_init());
  expect_run_path(false);
  const std::string path = root.path("/t.pvr");

  // Level 0 of 64 x 64 takes 2048 bytes.
  struct Short {
    const char* name;
    uint32_t data_length;
    size_t data_bytes;
  };
  const Short cases[] = {
      {"data length one byte short of level 0", 2047, 2047},
      {"data length right, file one byte short", 2048, 2047},
      {"no data", 0, 0},
  };
  for (const Short& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("/t.pvr", texture_file(c.data_length, c.data_bytes));
    TexturedQuad quad;
    const long uploads_before = driver_uploads();
    EXPECT_FALSE(quad_create(path.c_str(), quad.vertex_buffer, quad.texture, unit_quad_vertices));
    EXPECT_EQ(quad.vertex_buffer, 0u) << "no buffer: the quad draws nothing";
    EXPECT_EQ(driver_uploads(), uploads_before) << "nothing reaches the driver";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    draw_full_screen(quad);
    EXPECT_TRUE(screen_shows(screen, centre_x, centre_y, 0x000000, 0));
    glDeleteTextures(1, &quad.texture);
  }
  screen_checkpoint(screen, "short data");

  // Every allocation of operator new while a texture is built fails in turn,
  // until the build takes none that fails: each failure is a failed load.
  const Texel red = write_texture(root, "/t.pvr", 256, false, [](uint32_t, uint32_t) {
    return Texel{255, 0, 0, 255};
  });
  int failures = 0;
  bool loaded = false;
  TexturedQuad quad;
  for (long skip = 0; skip < 1000 && !loaded; ++skip) {
    SCOPED_TRACE(skip);
    const GLuint buffer = quad.vertex_buffer;
    fail_allocation(skip);
    loaded = quad_create(path.c_str(), quad.vertex_buffer, quad.texture, unit_quad_vertices);
    fail_allocation(-1);
    if (!loaded) {
      ++failures;
      EXPECT_EQ(quad.vertex_buffer, buffer);
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
      // The failed texture shows nothing.
      draw_full_screen(quad);
      EXPECT_TRUE(screen_shows(screen, centre_x, centre_y, 0x000000, 0));
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }
  ASSERT_TRUE(loaded);
  // The build does allocate, so the failures above were met.
  EXPECT_GE(failures, 1);
  draw_full_screen(quad);
  EXPECT_TRUE(screen_shows(screen, centre_x, centre_y,
                           uint32_t(red.r) << 16 | uint32_t(red.g) << 8 | uint32_t(red.b), 0));
  screen_checkpoint(screen, "after failed allocations");
}

}  // namespace
