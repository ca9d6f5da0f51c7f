// EGL and OpenGL ES 2.0 on the splash window: the one shader program, PVR
// textures and the textured quads that the logo animation and the spinner draw.
#pragma once

#include <EGL/egl.h>
#include <GLES2/gl2.h>

struct TexturedQuad {
  GLuint vertex_buffer = 0;
  GLuint texture = 0;
};

extern EGLDisplay egl_display;
extern EGLSurface egl_surface;
extern EGLContext egl_context;
extern GLuint gl_program;
extern TexturedQuad background_quad;
extern TexturedQuad circle_quad;
extern const float ndc_matrix[16];
extern float projection_matrix[16];
extern const float unit_quad_vertices[8];

// The fixed texture files, before sysroot_path.
extern const char* const texture_path_bg_gray;
extern const char* const texture_path_bg_white;
extern const char* const texture_path_circle;
extern const char* const texture_path_spinner_bg;
extern const char* const texture_path_spinner_mask;
extern const char* const texture_path_spinner_bg_mask;

// The two built-in shader texts.
extern const char FragShader[];
extern const char VertShader[];

// True once gl_init has made its context current; nothing may call GL before.
bool gl_is_current();
// True once gl_init has run to its end; frames draw nothing before.
bool gl_ready();
// Whether textures go up as PVRTC (GL_IMG_texture_compression_pvrtc) or are
// decoded to RGBA first. Decided by gl_init.
bool gl_pvrtc_in_hardware();

// Runs at most once per process; later calls return the first result.
bool gl_init();
// Ends EGL: the context is released and the display terminated, so the
// driver's threads are joined here, none left running when the process ends.
void gl_shutdown();
// Keeps every library loaded now (the EGL driver and what it brought in)
// loaded until the process ends, whoever terminates its displays: unloading
// them when the process ends soon after gains nothing, and the blocks their
// static data still point to would look lost to a leak checker at exit.
void gl_keep_libraries_loaded();
// Reads, checks and uploads a PVR file into a new texture named in `texture`.
bool pvr_load_texture(const char* path, GLuint& texture);
// Makes a quad into the two slots from a PVR file, deleting the texture and
// buffer they named before. When the file cannot be loaded, the texture slot
// names an empty texture and the buffer slot is left as it was.
bool quad_create(const char* path, GLuint& vertex_buffer, GLuint& texture,
                 const float vertices[8]);
// Draws nothing for vertex buffer 0 (a quad whose texture failed to load).
void quad_draw(GLuint vertex_buffer, GLuint texture);
