#include "gl/frame_read.h"

#include <cstring>
#include <new>
#include <vector>

#include "gl/gl_context.h"

namespace {

void (*last_redraw)() = nullptr;

}  // namespace

void gl_frame_presented(void (*redraw)()) { last_redraw = redraw; }

GlFrameRead gl_frame_read(unsigned char* rgb, size_t rgb_size, int width, int height) {
  if (!gl_ready()) return GL_FRAME_FAILED;
  if (!last_redraw) return GL_FRAME_NONE;
  EGLint surface_width = 0, surface_height = 0;
  if (width <= 0 || height <= 0 ||
      !eglQuerySurface(egl_display, egl_surface, EGL_WIDTH, &surface_width) ||
      !eglQuerySurface(egl_display, egl_surface, EGL_HEIGHT, &surface_height) ||
      surface_width != width || surface_height != height ||
      rgb_size / 3 / size_t(width) < size_t(height)) {
    return GL_FRAME_FAILED;
  }
  // Errors left over from earlier calls are not this read's.
  for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
  }
  last_redraw();
  // RGBA and unsigned bytes: the one pair every GLES2 reads back. Rows of
  // 4 * width bytes meet the default pack alignment.
  std::vector<unsigned char> rgba;
  try {
    rgba.resize(size_t(width) * size_t(height) * 4);
  } catch (const std::bad_alloc&) {
    return GL_FRAME_FAILED;
  }
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  if (glGetError() != GL_NO_ERROR) return GL_FRAME_FAILED;
  // GL's rows run from the bottom.
  for (int y = 0; y < height; ++y) {
    const unsigned char* in = rgba.data() + size_t(height - 1 - y) * size_t(width) * 4;
    unsigned char* out = rgb + size_t(y) * size_t(width) * 3;
    for (int x = 0; x < width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
  }
  return GL_FRAME_READ;
}
