#include "tests/gl/screen_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <vector>

#include "core/display.h"
#include "gl/gl_context.h"
#include "gl/pvrtc.h"
#include "tools/pvrenc/pvrtc_encode.h"

GlScreen::~GlScreen() {
  gl_shutdown();
  display_close();
}

bool open_gl_screen(GlScreen& screen) {
  screen.server = harness::start_xvfb(854, 480, 24);
  if (!screen.server) {
    screen.failure = "Xvfb did not start";
    return false;
  }
  screen.root = harness::make_sysroot();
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
  std::vector<uint8_t> rgba(size_t(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      const Texel t = at(x, y);
      uint8_t* p = &rgba[(size_t(y) * size + x) * 4];
      p[0] = uint8_t(t.r);
      p[1] = uint8_t(t.g);
      p[2] = uint8_t(t.b);
      p[3] = uint8_t(t.a);
    }
  }
  std::vector<uint8_t> data;
  pvrtc_encode_4bpp(rgba, size, size, alpha, data);
  const std::vector<uint8_t> file = pvr_file_bytes(size, size, alpha, data);
  root.write(path, std::string(file.begin(), file.end()));

  std::vector<uint8_t> decoded(rgba.size());
  pvrtc_decode_4bpp(data, size, size, decoded);
  if (sample_x >= size) sample_x = size / 2;
  if (sample_y >= size) sample_y = size / 2;
  const uint8_t* c = &decoded[(size_t(sample_y) * size + sample_x) * 4];
  return {c[0], c[1], c[2], alpha ? c[3] : 255};
}

uint32_t blend_over(Texel texel, float offset, uint32_t below) {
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
  glFinish();
  XSync(display_context()->display, False);
}

bool screen_shows(const GlScreen& screen, int x, int y, uint32_t rgb, int tolerance) {
  if (harness::wait_rgb(screen.server->display, x, y, rgb, tolerance, std::chrono::seconds(5))) {
    return true;
  }
  std::fprintf(stderr, "at (%d, %d): expected %06x, screen shows %06x\n", x, y, rgb,
               harness::screen_rgb(screen.server->display, x, y));
  return false;
}

namespace {
long allocations = 0;  // main thread only touches GL; the counter is a plain tally
}

long cpp_allocations() { return __atomic_load_n(&allocations, __ATOMIC_RELAXED); }

// Every non-aligned form, so that allocation and release always pair up
// (the sanitizer runtime replaces the ones left out).
namespace {
void* counted_malloc(std::size_t size) {
  __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
  return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
  void* memory = counted_malloc(size);
  if (!memory) std::abort();
  return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
