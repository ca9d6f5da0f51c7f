// CPU time of one logo frame and one spinner frame at 854 x 480 under Mesa's
// llvmpipe, as a ratio to a frame that only clears and swaps. The CPU time
// is the whole process's (llvmpipe renders on its own threads).
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "core/display.h"
#include "core/state.h"
#include "gl/gl_context.h"
#include "gl/logo_animation.h"
#include "gl/spinner.h"
#include "tests/harness/harness.h"

namespace {

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void clear_and_swap() {
  glClear(GL_COLOR_BUFFER_BIT);
  eglSwapBuffers(egl_display, egl_surface);
}

// CPU seconds per frame over `frames` frames; glFinish makes each batch's
// rendering count in its own measurement.
double cpu_per_frame(const std::function<void()>& frame, int frames) {
  glFinish();
  const double start = process_cpu_seconds();
  for (int i = 0; i < frames; ++i) frame();
  glFinish();
  return (process_cpu_seconds() - start) / frames;
}

void run_frames(benchmark::State& state, const std::function<void()>& frame) {
  constexpr int batch = 20;
  double frame_cpu = 0;
  double baseline_cpu = 0;
  for (auto _ : state) {
    baseline_cpu += cpu_per_frame(clear_and_swap, batch);
    const double cpu = cpu_per_frame(frame, batch);
    frame_cpu += cpu;
    state.SetIterationTime(cpu);
  }
  state.counters["x_clear_swap"] = frame_cpu / baseline_cpu;
}

// With no end request the animation pulses on for ever.
void logo_frame_bench(benchmark::State& state) { run_frames(state, logo_frame); }

void spinner_frame_bench(benchmark::State& state) { run_frames(state, spinner_frame); }

void clear_swap_bench(benchmark::State& state) { run_frames(state, clear_and_swap); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto server = harness::start_xvfb(854, 480, 24);
  if (!server) {
    std::fprintf(stderr, "gl_frame_bench: Xvfb did not start\n");
    return 1;
  }
  auto root = harness::make_sysroot();
  const std::string theme = "/usr/share/Lumivane/themes/opengl/";
  root->make_dir(theme);
  for (const char* name : {"themes_opengl_tarvobg_gray", "themes_opengl_tarvobg_white", "circle",
                           "spinner-bg", "spinner-mask", "spinner-bg-mask"}) {
    std::filesystem::copy_file(harness::build_path(std::string("demo-textures/") + name + ".pvr"),
                               root->path(theme + name + ".pvr"));
  }
  setenv("DISPLAY", server->name.c_str(), 1);
  setenv("LUMIVANE_SYSROOT", root->dir.c_str(), 1);
  std::string reason;
  if (!display_open(reason) || !gl_init()) {
    std::fprintf(stderr, "gl_frame_bench: no window or no GL: %s\n", reason.c_str());
    return 1;
  }
  splash_style = STYLE_GL_ANIMATION;
  logo_animation_start();

  benchmark::RegisterBenchmark("clear_and_swap", clear_swap_bench)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("logo_frame", logo_frame_bench)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("spinner_frame", [](benchmark::State& state) {
    static bool set_up = false;
    if (!set_up) {
      spinner_setup();
      set_up = true;
    }
    spinner_frame_bench(state);
  })->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
