// Cost of turning one full-screen theme picture (854 x 480) into an X image,
// set against decoding the same JPEG: the conversion should stay well below
// a quarter of the decoding time. Starts its own Xvfb screens (depth 24 and
// 16) so that the conversion runs against real visuals.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "themes/jpeg.h"

namespace {

constexpr int picture_width = 854;
constexpr int picture_height = 480;

std::map<int, std::unique_ptr<harness::XServer>> servers;  // by depth
std::string picture_path;
RgbImage raster;

// A photo-like picture: smooth gradients with fine texture, so that the
// decoder does the work a real theme picture asks of it.
bool write_picture(const std::string& path) {
  return harness::write_jpeg(path, picture_width, picture_height, [](int x, int y) {
    const double wave = 40 * std::sin(x * 0.05) * std::cos(y * 0.07);
    const auto r = static_cast<uint32_t>(std::clamp(x * 255.0 / picture_width + wave, 0.0, 255.0));
    const auto g = static_cast<uint32_t>(std::clamp(y * 255.0 / picture_height - wave, 0.0, 255.0));
    const auto b = static_cast<uint32_t>((x * 7 + y * 13) & 0xFF);
    return r << 16 | g << 8 | b;
  }, 90);
}

void BM_DecodeJpeg(benchmark::State& state) {
  for (auto _ : state) {
    RgbImage image;
    if (!jpeg_load_rgb(picture_path.c_str(), image)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(image.pixels);
    std::free(image.pixels);
  }
}
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMicrosecond);

void BM_ConvertToXImage(benchmark::State& state) {
  const auto& server = servers[static_cast<int>(state.range(0))];
  Display* display = server ? server->display : nullptr;
  if (!display) {
    state.SkipWithError("no Xvfb");
    return;
  }
  for (auto _ : state) {
    XImage* image = rgb_to_ximage(display, DefaultScreen(display), raster.pixels, picture_width, picture_height);
    if (!image) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(image->data);
    XDestroyImage(image);
  }
}
BENCHMARK(BM_ConvertToXImage)->Arg(24)->Arg(16)->Unit(benchmark::kMicrosecond);

// Prints the console table, then each conversion's time as a share of the
// decoding time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto decode = times_.find("BM_DecodeJpeg");
    if (decode == times_.end() || decode->second <= 0) return;
    for (const auto& [name, time] : times_) {
      if (name == decode->first) continue;
      const double ratio = time / decode->second;
      std::printf("%s / BM_DecodeJpeg = %.3f (goal < 0.25): %s\n", name.c_str(), ratio,
                  ratio < 0.25 ? "met" : "NOT met");
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  char dir_template[] = "/tmp/lumivane-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  picture_path = std::string(dir_template) + "/picture.jpg";
  if (!write_picture(picture_path) || !jpeg_load_rgb(picture_path.c_str(), raster)) {
    std::fprintf(stderr, "cannot make the test picture\n");
    return 1;
  }
  for (int depth : {24, 16}) servers[depth] = harness::start_xvfb(picture_width, picture_height, depth);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  servers.clear();
  std::free(raster.pixels);
  std::remove(picture_path.c_str());
  rmdir(dir_template);
  return 0;
}
