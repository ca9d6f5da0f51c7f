// GoogleTest before the X headers, whose macros (None, Bool) it would meet.
#include <gtest/gtest.h>

#include "tests/gl/screen_fixture.h"

#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/display.h"
#include "gl/frame_read.h"
#include "gl/gl_context.h"
#include "gl/pvrtc.h"
#include "tests/harness/textures.h"

// The body runs before the members are destroyed, so the server is still up while EGL and the
// window are closed. It also runs after a failed open_gl_screen.
GlScreen::~GlScreen() {
  gl_shutdown();
  display_close();
}

namespace {

// Empty when the variable is unset or blank, or when no test is running; callers take that as "do
// not record".
std::string record_dir() {
  const char* root = std::getenv("LUMIVANE_SCREEN_RECORD_DIR");
  if (!root || !*root) return {};
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return {};
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    // Parameterised tests have slashes in their names, which would otherwise become nested
    // directories.
    if (c == '/') c = '_';
  }
  return std::string(root) + "/" + name;
}

}  // namespace

bool open_gl_screen(GlScreen& screen) {
  // A fresh record for this test: nothing of an earlier run is compared.
  if (const std::string dir = record_dir(); !dir.empty()) std::filesystem::remove_all(dir);
  screen.server = harness::start_xvfb(854, 480, 24);
  if (!screen.server) {
    screen.failure = "Xvfb did not start";
    return false;
  }
  screen.root = harness::make_sysroot();
  // Both variables have to be set before display_open, so that the window opens on the private
  // server.
  setenv("DISPLAY", screen.server->name.c_str(), 1);
  setenv("LUMIVANE_SYSROOT", screen.root->dir.c_str(), 1);
  std::string reason;
  if (!display_open(reason)) {
    screen.failure = "display_open: " + reason;
    return false;
  }
  return true;
}

Texel write_texture(const harness::Sysroot& root, const char* path, uint32_t size, bool alpha,
                    const std::function<Texel(uint32_t x, uint32_t y)>& at, uint32_t sample_x,
                    uint32_t sample_y) {
  std::vector<uint8_t> data;
  root.write(path, harness::pvr_texture(size, alpha, [&](uint32_t x, uint32_t y) {
    const Texel t = at(x, y);
    return harness::Rgba{uint8_t(t.r), uint8_t(t.g), uint8_t(t.b), uint8_t(t.a)};
  }, &data));

  // PVRTC is lossy, so the caller gets the colour the encoded data decodes to, not the one `at`
  // gave. Tests compare the screen with this value.
  std::vector<uint8_t> decoded(size_t(size) * size * 4);
  pvrtc_decode_4bpp(data, size, size, decoded);
  // The default ~0u is beyond any size and so picks the centre, 32 for a 64-pixel side; other
  // coordinates out of range do the same.
  if (sample_x >= size) sample_x = size / 2;
  if (sample_y >= size) sample_y = size / 2;
  const uint8_t* c = &decoded[(size_t(sample_y) * size + sample_x) * 4];
  return {c[0], c[1], c[2], alpha ? c[3] : 255};
}

uint32_t blend_over(Texel texel, float offset, uint32_t below) {
  // The offset is added to alpha as well as to the colours, and each sum is clamped to 0..1 before
  // blending. With offset 0, texel (255, 0, 0, 128) over 0x0000ff gives 0x80007f.
  auto unit = [&](int v) { return std::clamp(v / 255.0f + offset, 0.0f, 1.0f); };
  const float alpha = unit(texel.a);
  uint32_t rgb = 0;
  const int values[3] = {texel.r, texel.g, texel.b};
  for (int i = 0; i < 3; ++i) {
    const int shift = 16 - 8 * i;
    const float under = float((below >> shift) & 0xFF) / 255.0f;
    const float out = unit(values[i]) * alpha + under * (1 - alpha);
    rgb |= uint32_t(std::lround(out * 255)) << shift;
  }
  return rgb;
}

void flush_gl_to_screen() {
  // Nothing to flush when the window on the screen is another process's.
  if (!gl_is_current()) return;
  glFinish();
  // The round trip means the server has handled everything sent on the window's connection before
  // a snapshot is taken. False keeps the queued events for the program.
  XSync(display_context()->display, False);
}

bool screen_shows(const GlScreen& screen, int x, int y, uint32_t rgb, int tolerance) {
  if (harness::wait_rgb(screen.server->display, x, y, rgb, tolerance, std::chrono::seconds(5))) {
    return true;
  }
  // The colour printed is read anew after the wait ran out.
  std::fprintf(stderr, "at (%d, %d): expected %06x, screen shows %06x\n", x, y, rgb,
               harness::screen_rgb(screen.server->display, x, y));
  return false;
}

bool hardware_path_run() {
  const char* path = std::getenv("LUMIVANE_TEST_GL_PATH");
  return path && std::string_view(path) == "hardware";
}

long driver_uploads() {
  using Count = unsigned long (*)();
  const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "lumivane_pvrtc_driver_uploads"));
  return count ? long(count()) : -1;
}

void expect_run_path(bool uploads_expected) {
  if (hardware_path_run()) {
    EXPECT_TRUE(gl_pvrtc_in_hardware()) << "the stand-in offers GL_IMG_texture_compression_pvrtc";
    EXPECT_GE(driver_uploads(), uploads_expected ? 1 : 0) << "the stand-in is preloaded and used";
  } else {
    EXPECT_FALSE(gl_pvrtc_in_hardware()) << "Mesa has no PVRTC: the splash decodes";
    EXPECT_EQ(driver_uploads(), -1) << "no stand-in in the software path's run";
  }
}

std::vector<uint32_t> screen_pixels(const GlScreen& screen) {
  // All pixels come from one snapshot, so they belong to the same moment. Pixel (800, 240) lands
  // at 240 * 854 + 800 = 205760.
  const harness::Snapshot shot = harness::snapshot(screen.server->display);
  const int width = screen.server->width;
  const int height = screen.server->height;
  std::vector<uint32_t> pixels(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[size_t(y) * size_t(width) + size_t(x)] = shot.rgb(x, y);
  }
  return pixels;
}

bool read_back_shows_screen(const GlScreen& screen, std::string* why) {
  const int width = screen.server->width, height = screen.server->height;
  std::vector<unsigned char> rgb(size_t(width) * size_t(height) * 3);
  const GlFrameRead result = gl_frame_read(rgb.data(), rgb.size(), width, height);
  if (result != GL_FRAME_READ) {
    *why = "nothing read back: " + std::to_string(int(result));
    return false;
  }
  flush_gl_to_screen();
  const std::vector<uint32_t> pixels = screen_pixels(screen);
  long differing = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t read = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    // The count goes up only for a differing pixel, and only the first one is described; the total
    // is appended after the loop. When all match, `why` is left untouched.
    if (read != pixels[i] && differing++ == 0) {
      char text[96];
      std::snprintf(text, sizeof text, "first at (%zu, %zu): read 0x%06x, screen 0x%06x",
                    i % size_t(width), i / size_t(width), read, pixels[i]);
      *why = text;
    }
  }
  if (differing) *why += ", " + std::to_string(differing) + " pixels differ";
  return differing == 0;
}

void screen_checkpoint(const GlScreen& screen, const std::string& label) {
  const std::string dir = record_dir();
  if (dir.empty()) return;
  flush_gl_to_screen();
  std::filesystem::create_directories(dir);
  const std::vector<uint32_t> pixels = screen_pixels(screen);
  std::string bytes;
  bytes.reserve(pixels.size() * 3);
  for (uint32_t p : pixels) {
    // Red, green, blue, without header or padding: 854 x 480 pixels make 1229760 bytes, the size
    // the comparing test expects.
    bytes += char(p >> 16);
    bytes += char(p >> 8);
    bytes += char(p);
  }
  // "mask only" becomes mask-only.rgb. A label used twice in one test overwrites its first record,
  // so labels must differ within a test.
  std::string file = label;
  std::replace(file.begin(), file.end(), ' ', '-');
  std::ofstream(dir + "/" + file + ".rgb", std::ios::binary) << bytes;
}
