// The stand-in for the handset driver's PVRTC extension, preloaded into this
// test (see CMakeLists.txt), answers as a driver: the extension is offered,
// a call it refuses records the right error and leaves the texture as it
// was, an accepted one holds exactly what the splash's own decoder makes.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "gl/gl_context.h"
#include "gl/pvrtc.h"
#include "tests/gl/screen_fixture.h"
#include "tools/pvrenc/pvrtc_encode.h"

namespace {

// The texture's level 0 as GL holds it, read through a framebuffer.
std::vector<uint8_t> texture_rgba(GLuint texture, int width, int height) {
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  return rgba;
}

// PVRTC 4bpp data of a side x side picture with colour and alpha gradients.
std::vector<uint8_t> encoded(uint32_t side, bool alpha) {
  std::vector<uint8_t> rgba(size_t(side) * side * 4);
  for (uint32_t i = 0; i < side * side; ++i) {
    const uint32_t x = i % side, y = i / side;
    rgba[i * 4] = uint8_t(x * 255 / side);
    rgba[i * 4 + 1] = uint8_t(y * 255 / side);
    rgba[i * 4 + 2] = 90;
    rgba[i * 4 + 3] = uint8_t(alpha ? (x + y) * 255 / (2 * side) : 255);
  }
  std::vector<uint8_t> data;
  EXPECT_TRUE(pvrtc_encode_4bpp(rgba, side, side, alpha, data));
  return data;
}

TEST(PvrtcDriver, OffersTheExtensionRefusesAsADriverDecodesAsTheSplash) {
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  splash_style = STYLE_GL_ANIMATION;
  ASSERT_TRUE(gl_init());
  ASSERT_GE(driver_uploads(), 0) << "the stand-in is preloaded";
  EXPECT_TRUE(gl_pvrtc_in_hardware());
  const std::string extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  EXPECT_NE((" " + extensions + " ").find(" GL_IMG_texture_compression_pvrtc "), std::string::npos);
  EXPECT_NE(extensions.find("GL_OES_"), std::string::npos) << "Mesa's own extensions stay";
  // A program that looks the entry points up gets the stand-in's too.
  using GetString = const GLubyte* (*)(GLenum);
  const auto looked_up = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
  ASSERT_NE(looked_up, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(looked_up(GL_EXTENSIONS))), extensions);

  // 16 x 16 RGBA takes 128 bytes at level 0.
  const std::vector<uint8_t> data = encoded(16, true);
  ASSERT_EQ(data.size(), 128u);
  std::vector<uint8_t> with_mipmaps = data;
  with_mipmaps.resize(128 + 4 * 32, 0);

  struct Refusal {
    const char* name;
    GLenum target;
    GLint level;
    GLenum format;
    GLsizei width, height;
    GLint border;
    GLsizei size;
    GLenum error;
  };
  const GLenum rgba4 = GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG;
  const Refusal refusals[] = {
      {"a format no one knows", GL_TEXTURE_2D, 0, 0x8C04, 16, 16, 0, 128, GL_INVALID_ENUM},
      {"not a texture target", GL_TEXTURE_CUBE_MAP, 0, rgba4, 16, 16, 0, 128, GL_INVALID_ENUM},
      {"level 0 and its mipmaps", GL_TEXTURE_2D, 0, rgba4, 16, 16, 0, 256, GL_INVALID_VALUE},
      {"one byte short", GL_TEXTURE_2D, 0, rgba4, 16, 16, 0, 127, GL_INVALID_VALUE},
      {"one byte over", GL_TEXTURE_2D, 0, rgba4, 16, 16, 0, 129, GL_INVALID_VALUE},
      {"2bpp sizes for 4bpp sides", GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG, 16, 16,
       0, 128, GL_INVALID_VALUE},
      {"width not a power of two", GL_TEXTURE_2D, 0, rgba4, 12, 16, 0, 96, GL_INVALID_VALUE},
      {"border 1", GL_TEXTURE_2D, 0, rgba4, 16, 16, 1, 128, GL_INVALID_VALUE},
      {"level -1", GL_TEXTURE_2D, -1, rgba4, 16, 16, 0, 128, GL_INVALID_VALUE},
  };

  // A texture that holds opaque red: a refused call must leave it so.
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  std::vector<uint8_t> red(16 * 16 * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, red.data());
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const long uploads = driver_uploads();
    glBindTexture(GL_TEXTURE_2D, texture);
    glCompressedTexImage2D(r.target, r.level, r.format, r.width, r.height, r.border, r.size,
                           with_mipmaps.data());
    EXPECT_EQ(glGetError(), r.error);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "read once, the error is gone";
    EXPECT_EQ(driver_uploads(), uploads);
    EXPECT_EQ(texture_rgba(texture, 16, 16), red) << "nothing uploaded";
  }

  // Accepted: level 0 exactly, decoded as the splash decodes it; the RGB
  // format samples alpha as 1.
  for (const bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "RGBA" : "RGB");
    const std::vector<uint8_t> level0 = encoded(32, alpha);
    std::vector<uint8_t> expected(32 * 32 * 4);
    ASSERT_TRUE(pvrtc_decode_4bpp(level0, 32, 32, expected));
    if (!alpha) {
      for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
    }
    const long uploads = driver_uploads();
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0,
                           alpha ? rgba4 : GLenum(GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG), 32, 32, 0,
                           GLsizei(level0.size()), level0.data());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(driver_uploads(), uploads + 1);
    EXPECT_EQ(texture_rgba(texture, 32, 32), expected);
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 8) << "the program's unpack alignment is left as it was";
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  }
  // Sides below the 8-pixel minimum take 32 bytes, as a 2bpp image of
  // 16 x 8 does.
  const std::vector<uint8_t> small(32, 0x33);
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, rgba4, 2, 4, 0, 32, small.data());
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG, 16, 8, 0, 32,
                         small.data());
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  glDeleteTextures(1, &texture);
}

}  // namespace
