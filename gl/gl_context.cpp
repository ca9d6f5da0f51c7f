#include "gl/gl_context.h"

#include <GLES2/gl2ext.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/display.h"
#include "core/sysroot.h"
#include "gl/pvrtc.h"

EGLDisplay egl_display = EGL_NO_DISPLAY;
EGLSurface egl_surface = EGL_NO_SURFACE;
EGLContext egl_context = EGL_NO_CONTEXT;
GLuint gl_program = 0;
TexturedQuad background_quad;
TexturedQuad circle_quad;

// Column-major: the unit square onto the whole clip space, (x, y) -> (2x - 1, 2y - 1).
const float ndc_matrix[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
float projection_matrix[16];
const float unit_quad_vertices[8] = {0, 0, 1, 0, 0, 1, 1, 1};

const char* const texture_path_bg_gray =
    "/usr/share/Lumivane/themes/opengl/themes_opengl_tarvobg_gray.pvr";
const char* const texture_path_bg_white =
    "/usr/share/Lumivane/themes/opengl/themes_opengl_tarvobg_white.pvr";
const char* const texture_path_circle = "/usr/share/Lumivane/themes/opengl/circle.pvr";
const char* const texture_path_spinner_bg = "/usr/share/Lumivane/themes/opengl/spinner-bg.pvr";
const char* const texture_path_spinner_mask = "/usr/share/Lumivane/themes/opengl/spinner-mask.pvr";
const char* const texture_path_spinner_bg_mask =
    "/usr/share/Lumivane/themes/opengl/spinner-bg-mask.pvr";

// Every fragment is the texel plus the quad's brightness offset, alpha included.
const char FragShader[] =
    "uniform sampler2D sampler2d;\n"
    "varying mediump vec2 myTexCoord;\n"
    "varying mediump float offset;\n"
    "void main()\n"
    "{\n"
    "    gl_FragColor = texture2D(sampler2d, myTexCoord) + offset;\n"
    "}\n";

const char VertShader[] =
    "attribute highp vec4 myVertex;\n"
    "attribute mediump vec4 myUV;\n"
    "uniform mediump mat4 myPMVMatrix;\n"
    "uniform mediump float myAttr;\n"
    "varying mediump vec2 myTexCoord;\n"
    "varying mediump float offset;\n"
    "void main()\n"
    "{\n"
    "    offset = myAttr;\n"
    "    gl_Position = myPMVMatrix * myVertex;\n"
    "    myTexCoord = myUV.st;\n"
    "}\n";

namespace {

GLuint fragment_shader = 0;
GLuint vertex_shader = 0;

bool init_attempted = false;
bool init_succeeded = false;
bool context_current = false;
// PVRTC straight to the GPU, or decoded here first when the driver lacks
// GL_IMG_texture_compression_pvrtc. Chosen once by gl_init.
bool pvrtc_in_hardware = false;

bool has_extension(const char* extensions, std::string_view name) {
  if (!extensions) return false;
  std::string_view rest(extensions);
  while (!rest.empty()) {
    const size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool compile_shader(GLuint shader, const char* text) {
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  return compiled == GL_TRUE;
}

bool init_steps() {
  DisplayContext* display = display_context();
  if (!display) return false;

  egl_display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display->display));
  if (egl_display == EGL_NO_DISPLAY) return false;
  if (!eglInitialize(egl_display, nullptr, nullptr)) return false;

  const EGLint config_attributes[] = {EGL_BUFFER_SIZE, 16, EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint config_count = 0;
  if (!eglChooseConfig(egl_display, config_attributes, &config, 1, &config_count) ||
      config_count < 1) {
    return false;
  }

  egl_surface = eglCreateWindowSurface(egl_display, config,
                                       static_cast<EGLNativeWindowType>(display->window), nullptr);
  if (egl_surface == EGL_NO_SURFACE) return false;

  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  egl_context = eglCreateContext(egl_display, config, EGL_NO_CONTEXT, context_attributes);
  if (egl_context == EGL_NO_CONTEXT) return false;

  // Without a current context no GL call may follow.
  if (!eglMakeCurrent(egl_display, egl_surface, egl_surface, egl_context)) return false;
  context_current = true;

  pvrtc_in_hardware = has_extension(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)),
                                    "GL_IMG_texture_compression_pvrtc");

  fragment_shader = glCreateShader(GL_FRAGMENT_SHADER);
  if (!compile_shader(fragment_shader, FragShader)) return false;
  vertex_shader = glCreateShader(GL_VERTEX_SHADER);
  if (!compile_shader(vertex_shader, VertShader)) return false;

  gl_program = glCreateProgram();
  glAttachShader(gl_program, fragment_shader);
  glAttachShader(gl_program, vertex_shader);
  glBindAttribLocation(gl_program, 0, "myVertex");
  glBindAttribLocation(gl_program, 2, "myUV");
  glLinkProgram(gl_program);
  GLint linked = GL_FALSE;
  glGetProgramiv(gl_program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) return false;

  glUseProgram(gl_program);
  glUniform1i(glGetUniformLocation(gl_program, "sampler2d"), 0);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);

  quad_create(sysroot_path(texture_path_bg_gray).c_str(), background_quad.vertex_buffer,
              background_quad.texture, unit_quad_vertices);
  quad_create(sysroot_path(texture_path_circle).c_str(), circle_quad.vertex_buffer,
              circle_quad.texture, unit_quad_vertices);

  std::memcpy(projection_matrix, ndc_matrix, sizeof projection_matrix);
  return true;
}

}  // namespace

bool gl_is_current() { return context_current; }

bool gl_ready() { return init_succeeded; }

bool gl_pvrtc_in_hardware() { return pvrtc_in_hardware; }

bool gl_init() {
  // One EGL context per process; a second call only reports the first.
  if (init_attempted) return init_succeeded;
  init_attempted = true;
  init_succeeded = init_steps();
  return init_succeeded;
}

void gl_keep_libraries_loaded() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name && *info->dlpi_name) {
          dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
      },
      nullptr);
}

void gl_shutdown() {
  if (egl_display == EGL_NO_DISPLAY) return;
  gl_keep_libraries_loaded();
  // A context still current to this thread keeps itself and its display
  // alive past eglTerminate, and with them the driver's threads (llvmpipe's
  // rasterizers, the shader cache's queue) until exit, where they would end
  // while the process is going. Released first, the display goes here and
  // its threads are joined.
  eglMakeCurrent(egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (egl_context != EGL_NO_CONTEXT) eglDestroyContext(egl_display, egl_context);
  if (egl_surface != EGL_NO_SURFACE) eglDestroySurface(egl_display, egl_surface);
  eglTerminate(egl_display);
  eglReleaseThread();
  egl_context = EGL_NO_CONTEXT;
  egl_surface = EGL_NO_SURFACE;
  egl_display = EGL_NO_DISPLAY;
  context_current = false;
  init_succeeded = false;
}

namespace {

// Reads the file and, for the software path, decodes level 0 into `rgba`:
// all the memory a texture takes, had before any GL object is made. False
// when the file is refused or the memory cannot be had; a failed allocation
// fails this texture as any other failed load does.
bool prepare_texture(const char* path, PvrFile& file, std::vector<uint8_t>& rgba) {
  try {
    if (!pvr_read_file(path, file)) return false;
    // The hardware takes level 0 as it is stored.
    if (pvrtc_in_hardware) return pvr_level0_size(file) != 0;
    rgba.resize(size_t(file.width) * file.height * 4);
    if (!pvrtc_decode_4bpp(file.data, file.width, file.height, rgba)) return false;
    if (file.gl_format == pvr_format_rgb_4bpp) {
      // The RGB format samples alpha as 1 whatever the blocks say.
      for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool pvr_load_texture(const char* path, GLuint& texture) {
  if (!context_current) return false;
  PvrFile file;
  std::vector<uint8_t> rgba;
  if (!prepare_texture(path, file, rgba)) return false;
  const auto width = GLsizei(file.width);
  const auto height = GLsizei(file.height);

  // Errors left over from earlier calls are not this upload's (GL keeps at
  // most one per kind).
  for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  if (pvrtc_in_hardware) {
    // Only the base level: a file exported with mipmaps holds them after it,
    // and GLES refuses an image size other than the level's own.
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, file.gl_format, width, height, 0,
                           GLsizei(pvr_level0_size(file)), file.data.data());
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
  }
  // A driver that refuses the image (its size or format, or out of memory)
  // leaves the texture empty: that is a failed load, and the slot keeps what
  // it named.
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &name);
    return false;
  }
  texture = name;
  return true;
}

bool quad_create(const char* path, GLuint& vertex_buffer, GLuint& texture,
                 const float vertices[8]) {
  if (!context_current) return false;
  // The slots are made anew each time a layer is (every SIGUSR1, every
  // SIGSTKFLT): the objects they named go first, or each remake would keep
  // a whole decoded texture alive until the context ends. Only the names in
  // the slots being refilled are deleted; no other slot holds them.
  if (texture != 0) glDeleteTextures(1, &texture);
  // An empty texture stands in the slot until the file has loaded, and stays
  // there when it cannot be.
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  const GLuint placeholder = texture;
  if (!pvr_load_texture(path, texture)) return false;
  glDeleteTextures(1, &placeholder);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);

  if (vertex_buffer != 0) glDeleteBuffers(1, &vertex_buffer);
  glGenBuffers(1, &vertex_buffer);
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
  glBufferData(GL_ARRAY_BUFFER, 8 * sizeof(float), vertices, GL_STATIC_DRAW);
  return true;
}

void quad_draw(GLuint vertex_buffer, GLuint texture) {
  // Buffer 0 would make the attribute pointers read client memory.
  if (!context_current || vertex_buffer == 0) return;
  glBindTexture(GL_TEXTURE_2D, texture);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}
