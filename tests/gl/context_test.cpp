// GL start-up on a real window when things are missing: no GL call before
// gl_init, a missing texture, a quad without vertex buffer; and the end of
// GL, which leaves no driver thread behind.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "core/state.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "gl/spinner.h"
#include "tests/gl/screen_fixture.h"

namespace {

long threads_of_this_process() {
  long count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A GL context of the test's own on a small pbuffer, made current on this
// thread before the splash has one. A GL call the splash made before gl_init
// would land in it, which Mesa's "no context" stubs would have swallowed
// without a trace: the context holds a known state to compare with.
struct ForeignContext {
  Display* x = nullptr;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;

  bool open(const std::string& server) {
    x = harness::open_display(server);
    if (!x) return false;
    display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                        EGL_BLUE_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, config_attributes, &config, 1, &count) || count < 1) return false;
    const EGLint surface_attributes[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, surface_attributes);
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    return surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT &&
           eglMakeCurrent(display, surface, surface, context);
  }

  ~ForeignContext() {
    if (display != EGL_NO_DISPLAY) {
      gl_keep_libraries_loaded();  // as gl_shutdown does
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
      if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
      eglTerminate(display);
    }
    harness::close_display(x);
  }
};

TEST(GlContext, MissingCircleAndSignalsBeforeInit) {
  GlScreen screen;
  ASSERT_TRUE(open_gl_screen(screen)) << screen.failure;
  write_texture(*screen.root, texture_path_bg_gray, 64, false,
                [](uint32_t, uint32_t) { return Texel{0, 0, 255, 255}; });
  // A white texture that is not a PVR file.
  screen.root->write(texture_path_bg_white, "not a texture at all, but long enough to pass for a header ...");

  // Before gl_init nothing touches GL: SIGSTKFLT only changes the animation
  // state, frames and quads draw nothing. The test's own context, cleared to
  // red with blue as its next clear colour, sees no call: no clear, no
  // object made or bound, no state set, no error raised.
  {
    ForeignContext foreign;
    ASSERT_TRUE(foreign.open(screen.server->name)) << std::hex << eglGetError();
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 1, 1);
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    EXPECT_FALSE(gl_is_current());
    logo_animation_start();
    EXPECT_FALSE(logo_animation_state().static_background);
    EXPECT_TRUE(gl_tick(nullptr));
    quad_draw(1, 1);
    spinner_frame();
    logo_animation_reset();

    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    std::array<GLubyte, 4> pixel{};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    EXPECT_EQ(pixel, (std::array<GLubyte, 4>{255, 0, 0, 255})) << "cleared by the splash";
    for (GLuint name = 1; name <= 4; ++name) {
      EXPECT_FALSE(glIsTexture(name)) << "texture " << name;
      EXPECT_FALSE(glIsBuffer(name)) << "buffer " << name;
    }
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
  }

  splash_style = STYLE_GL_ANIMATION;
  const long threads_before = threads_of_this_process();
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

  // The driver's threads (rasterizers, shader cache) end with gl_shutdown,
  // not later with the process.
  gl_shutdown();
  EXPECT_FALSE(gl_is_current());
  EXPECT_TRUE(harness::wait_until([&] { return threads_of_this_process() == threads_before; }))
      << threads_of_this_process() << " threads after gl_shutdown, " << threads_before << " before gl_init";
}

}  // namespace
