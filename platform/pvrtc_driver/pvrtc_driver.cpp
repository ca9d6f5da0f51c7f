#include "platform/pvrtc_driver/pvrtc_driver.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "gl/pvrtc.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Mesa's own entry points: the next definitions after this library (which
// links libGLESv2 and libEGL, so they are loaded even when only a dlopen'ed
// module of the program uses GL).
template <typename Function>
Function next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    std::fprintf(stderr, "pvrtc stand-in: no %s after it\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(symbol);
}

#define NEXT(name) static const auto real_##name = next<decltype(&name)>(#name)

GLenum recorded_error = GL_NO_ERROR;
unsigned long uploads = 0;
unsigned long refusals = 0;

void record(GLenum error) {
  ++refusals;
  // As GL does: the first error stands until glGetError reads it.
  if (recorded_error == GL_NO_ERROR) recorded_error = error;
}

bool is_pvrtc(GLenum format) {
  return format == GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG ||
         format == GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG ||
         format == GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG ||
         format == GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG;
}

bool is_power_of_two(GLsizei side) { return side > 0 && (side & (side - 1)) == 0; }

// The one imageSize a level of these sides takes: PVRTC pads 4bpp images to
// 8 x 8 pixels and 2bpp images to 16 x 8.
size_t pvrtc_image_size(GLenum format, GLsizei width, GLsizei height) {
  const bool two_bpp = format == GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG ||
                       format == GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG;
  const size_t w = size_t(std::max<GLsizei>(width, two_bpp ? 16 : 8));
  const size_t h = size_t(std::max<GLsizei>(height, 8));
  return two_bpp ? w * h / 4 : w * h / 2;
}

bool is_texture_target(GLenum target) {
  return target == GL_TEXTURE_2D ||
         (target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z);
}

// The RGBA image of accepted PVRTC data; false when memory runs out.
bool decode(GLenum format, GLsizei width, GLsizei height, const void* data, size_t size,
            std::vector<uint8_t>& rgba) {
  try {
    rgba.assign(size_t(width) * size_t(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!data) return true;  // GL leaves the image's contents undefined
  if (format == GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG || format == GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG) {
    // Checked as the driver checks it, but not decoded: the product never
    // writes 2bpp. Magenta says so on the screen.
    static bool said = false;
    if (!said) std::fprintf(stderr, "pvrtc stand-in: 2bpp images are not decoded; shown magenta\n");
    said = true;
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = 255;
      rgba[i + 2] = 255;
      rgba[i + 3] = 255;
    }
    return true;
  }
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size);
  try {
    if (!pvrtc_decode_4bpp(bytes, uint32_t(width), uint32_t(height), rgba)) return false;
  } catch (const std::bad_alloc&) {
    return false;  // nothing of C++ may leave a GL call
  }
  if (format == GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG) {
    // The RGB formats sample alpha as 1.
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  }
  return true;
}

}  // namespace

EXPORT const GLubyte* GL_APIENTRY glGetString(GLenum name) {
  NEXT(glGetString);
  const GLubyte* text = real_glGetString(name);
  if (name != GL_EXTENSIONS || !text) return text;
  // Built once per distinct string of Mesa's; it stays valid for the process.
  static const GLubyte* seen = nullptr;
  static std::string extensions;
  if (text != seen) {
    seen = text;
    extensions = reinterpret_cast<const char*>(text);
    if (!extensions.empty() && extensions.back() != ' ') extensions += ' ';
    extensions += "GL_IMG_texture_compression_pvrtc";
  }
  return reinterpret_cast<const GLubyte*>(extensions.c_str());
}

EXPORT GLenum GL_APIENTRY glGetError(void) {
  NEXT(glGetError);
  if (recorded_error != GL_NO_ERROR) {
    const GLenum error = recorded_error;
    recorded_error = GL_NO_ERROR;
    return error;
  }
  return real_glGetError();
}

EXPORT void GL_APIENTRY glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat,
                                               GLsizei width, GLsizei height, GLint border,
                                               GLsizei imageSize, const void* data) {
  NEXT(glCompressedTexImage2D);
  NEXT(glTexImage2D);
  NEXT(glGetIntegerv);
  NEXT(glPixelStorei);
  if (!is_pvrtc(internalformat)) {
    // Formats Mesa knows (ETC1 ...) are Mesa's; any other is its GL_INVALID_ENUM.
    real_glCompressedTexImage2D(target, level, internalformat, width, height, border, imageSize,
                                data);
    return;
  }
  if (!is_texture_target(target)) return record(GL_INVALID_ENUM);
  GLint max_side = 0;
  real_glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
  if (level < 0 || border != 0 || !is_power_of_two(width) || !is_power_of_two(height) ||
      width > max_side || height > max_side || imageSize < 0 ||
      size_t(imageSize) != pvrtc_image_size(internalformat, width, height)) {
    return record(GL_INVALID_VALUE);
  }
  std::vector<uint8_t> rgba;
  if (!decode(internalformat, width, height, data, size_t(imageSize), rgba)) {
    return record(GL_OUT_OF_MEMORY);
  }
  // Rows of 4-byte pixels, packed: whatever alignment the program has set
  // for its own uploads, this one is read with 4.
  GLint alignment = 4;
  real_glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  real_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  real_glTexImage2D(target, level, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                    data ? rgba.data() : nullptr);
  real_glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  // One line, so that a run can be seen to take the hardware path.
  if (uploads++ == 0) {
    std::fprintf(stderr, "pvrtc stand-in: GL_IMG_texture_compression_pvrtc took a %dx%d image\n",
                 width, height);
  }
}

// A program that looks its entry points up gets these too.
EXPORT __eglMustCastToProperFunctionPointerType EGLAPIENTRY eglGetProcAddress(const char* name) {
  NEXT(eglGetProcAddress);
  using Pointer = __eglMustCastToProperFunctionPointerType;
  if (name && std::strcmp(name, "glGetString") == 0) return reinterpret_cast<Pointer>(&glGetString);
  if (name && std::strcmp(name, "glGetError") == 0) return reinterpret_cast<Pointer>(&glGetError);
  if (name && std::strcmp(name, "glCompressedTexImage2D") == 0) {
    return reinterpret_cast<Pointer>(&glCompressedTexImage2D);
  }
  return real_eglGetProcAddress(name);
}

EXPORT unsigned long lumivane_pvrtc_driver_uploads(void) { return uploads; }
EXPORT unsigned long lumivane_pvrtc_driver_refusals(void) { return refusals; }
