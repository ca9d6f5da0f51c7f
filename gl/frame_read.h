// The frame GL showed last, read back: drawn once more into the back buffer
// (whose content after a swap EGL leaves undefined) and read with
// glReadPixels, without presenting anything.
#pragma once

#include <cstddef>

#include "gl/module.h"

// Called by the frame code after each frame it presents, with what draws
// that frame again; nullptr when what was presented can no longer be drawn
// again (the spinner's set-up replaces the layers and matrices).
void gl_frame_presented(void (*redraw)());

// Reads the last frame presented, width x height pixels (the window's size),
// into `rgb` as packed 8-bit R, G, B rows from the top (rgb_size bytes at
// least width * height * 3). GL_FRAME_NONE when no frame can be read back
// (none presented yet, or none since the spinner's set-up), GL_FRAME_FAILED
// when there is no GL, the surface has another size or GL reports an error.
GlFrameRead gl_frame_read(unsigned char* rgb, size_t rgb_size, int width, int height);
