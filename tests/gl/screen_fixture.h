// Shared pieces of the GL screen tests: a private Xvfb with the splash window
// opened in this process, a private root with PVR textures made by the
// encoder, and the colour a textured layer shows after blending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/gl/allocations.h"
#include "tests/harness/harness.h"

struct Texel {
  int r, g, b, a;
};

struct GlScreen {
  // Every wait of a GL test is at GL's pace.
  harness::WaitPace pace{harness::Pace::gl};
  std::unique_ptr<harness::XServer> server;
  std::unique_ptr<harness::Sysroot> root;
  std::string failure;  // why open_gl_screen returned false
  // Ends EGL and closes the window before the server goes.
  ~GlScreen();
};

// Starts Xvfb (854 x 480), points DISPLAY and LUMIVANE_SYSROOT at it and at
// a fresh root, and opens the splash window in this process.
bool open_gl_screen(GlScreen& screen);

// Encodes a size x size picture into the PVR file at the fixed path `path`
// under the root; returns the decoded texel at (sample_x, sample_y), by
// default the picture's centre.
Texel write_texture(const harness::Sysroot& root, const char* path, uint32_t size, bool alpha,
                    const std::function<Texel(uint32_t x, uint32_t y)>& at,
                    uint32_t sample_x = ~0u, uint32_t sample_y = ~0u);

// 0xRRGGBB of a layer with texel `texel` and brightness offset `offset`
// blended (source alpha, one minus source alpha) over `below`.
uint32_t blend_over(Texel texel, float offset, uint32_t below);

// Whether the screen at (x, y), y from the top, is within `tolerance` of `rgb`
// in every channel; waits for it, and prints what it saw when it is not.
bool screen_shows(const GlScreen& screen, int x, int y, uint32_t rgb, int tolerance = 6);

// Waits until what GL has drawn and swapped has reached the X server (Mesa
// puts the frames through the splash window's own X connection).
void flush_gl_to_screen();


// ---- The two texture paths ---------------------------------------------------
// Each screen test runs twice (see CMakeLists.txt): on Mesa as it is, where
// textures are decoded by the splash (the software path), and with the
// stand-in for the handset driver's PVRTC extension preloaded, where they go
// to glCompressedTexImage2D (the hardware path). LUMIVANE_TEST_GL_PATH says
// which run this is.

// Whether this run is the hardware path's.
bool hardware_path_run();
// PVRTC images the preloaded stand-in has taken; -1 when it is not loaded.
long driver_uploads();
// Checks, after gl_init, that the splash chose this run's path; on the
// hardware path the stand-in must be loaded (with `uploads_expected` set,
// it must also have taken textures already).
void expect_run_path(bool uploads_expected = true);

// The whole screen as 0xRRGGBB, row by row from the top.
std::vector<uint32_t> screen_pixels(const GlScreen& screen);
// Whether gl_frame_read gives back what the screen shows, pixel for pixel;
// `why` says what differed (or that nothing was read).
bool read_back_shows_screen(const GlScreen& screen, std::string* why);
// Records the whole screen under `label` when LUMIVANE_SCREEN_RECORD_DIR is
// set: each run writes DIR/<suite>.<test>/<label>.rgb, and a test of its own
// compares the two paths' records byte for byte.
void screen_checkpoint(const GlScreen& screen, const std::string& label);
