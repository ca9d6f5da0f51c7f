// The splash itself (its gl.so opened at run time, as installed) on this
// run's texture path (see screen_fixture.h): in the hardware path's run it is
// started with the driver stand-in preloaded, and the stand-in must be the
// one that took its textures.
#include <gtest/gtest.h>

#include <string>

#include "gl/gl_context.h"
#include "tests/gl/screen_fixture.h"

namespace {

constexpr int corner_x = 20, corner_y = 20;
constexpr const char* standin_line = "pvrtc stand-in: GL_IMG_texture_compression_pvrtc took";

TEST(SplashPath, StillBackgroundFromTheGlModule) {
  GlScreen screen;  // the splash's window, not one of this process
  screen.server = harness::start_xvfb(854, 480, 24);
  ASSERT_TRUE(screen.server);
  screen.root = harness::make_sysroot();
  const harness::Sysroot& root = *screen.root;
  // The GL theme shows the logo pictures of "custom" first.
  for (const char* logo : {"tarvo-logo.jpg", "tarvo-logo-end.jpg"}) {
    ASSERT_TRUE(harness::write_jpeg(harness::themes_dir(root) + "/custom/" + logo, 64, 32, 0x204080));
  }
  const Texel gray = write_texture(root, texture_path_bg_gray, 64, false, [](uint32_t x, uint32_t y) {
    return Texel{int(100 + x), int(100 + y), 90, 255};
  }, corner_x * 64 / 854, 63 - corner_y * 64 / 480);
  harness::write_theme_conf(root, "opengl");

  harness::LaunchOptions options;
  if (hardware_path_run()) {
    options.env.push_back("LD_PRELOAD=" + harness::build_path("lib/lumivane_syslog_shim.so") + " " +
                          harness::build_path("lib/lumivane_pvrtc_driver.so"));
  }
  const auto process = harness::launch(screen.server.get(), root, options);
  ASSERT_TRUE(process);
  const uint32_t gray_rgb = uint32_t(gray.r) << 16 | uint32_t(gray.g) << 8 | uint32_t(gray.b);
  // A new process's GL start-up (the driver compiles its shaders) is slow on
  // a busy machine, and slower by far under the emulator: the window is
  // given the harness's longest wait to show the background.
  EXPECT_TRUE(harness::wait_rgb(screen.server->display, corner_x, corner_y, gray_rgb, 2,
                                2 * harness::default_timeout))
      << "screen shows " << std::hex << harness::screen_rgb(screen.server->display, corner_x, corner_y)
      << std::dec << "\n" << process->log();
  const bool through_standin = process->stderr_text().find(standin_line) != std::string::npos;
  EXPECT_EQ(through_standin, hardware_path_run()) << process->stderr_text();
  screen_checkpoint(screen, "still background");
  EXPECT_TRUE(process->signal(SIGTERM));
  EXPECT_EQ(process->wait_exit(), 0);
}

}  // namespace
