// Cost of turning one full-screen theme picture (854 x 480) into an X image,
// set against decoding the same JPEG: the conversion should stay well below
// a quarter of the decoding time. Starts its own Xvfb screens (depth 24 and
// 16) so that the conversion runs against real visuals.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "themes/jpeg.h"

namespace {

constexpr int picture_width = 854;
constexpr int picture_height = 480;

struct XvfbServer {
  pid_t pid = -1;
  Display* display = nullptr;
};

// An Xvfb on a free display number (reported on -displayfd), or an empty
// record when it does not start.
XvfbServer start_xvfb(int depth) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const std::string screen = std::to_string(picture_width) + "x" + std::to_string(picture_height) + "x" +
                             std::to_string(depth);
  const std::string fd = std::to_string(channel[1]);
  XvfbServer server;
  server.pid = fork();
  if (server.pid == 0) {
    close(channel[0]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(channel[1]);
  std::string number;
  char c;
  while (read(channel[0], &c, 1) == 1 && c != '\n') number += c;
  close(channel[0]);
  if (!number.empty()) server.display = XOpenDisplay((":" + number).c_str());
  return server;
}

void stop_xvfb(XvfbServer& server) {
  if (server.display) XCloseDisplay(server.display);
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
  }
}

std::map<int, XvfbServer> servers;  // by depth
std::string picture_path;
RgbImage raster;

// A photo-like picture: smooth gradients with fine texture, so that the
// decoder does the work a real theme picture asks of it.
bool write_picture(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file.get());
  info.image_width = picture_width;
  info.image_height = picture_height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(picture_width * 3);
  for (int y = 0; y < picture_height; ++y) {
    for (int x = 0; x < picture_width; ++x) {
      const double wave = 40 * std::sin(x * 0.05) * std::cos(y * 0.07);
      row[3 * x] = static_cast<JSAMPLE>(std::clamp(x * 255.0 / picture_width + wave, 0.0, 255.0));
      row[3 * x + 1] = static_cast<JSAMPLE>(std::clamp(y * 255.0 / picture_height - wave, 0.0, 255.0));
      row[3 * x + 2] = static_cast<JSAMPLE>((x * 7 + y * 13) & 0xFF);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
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
  Display* display = servers[static_cast<int>(state.range(0))].display;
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
  for (int depth : {24, 16}) servers[depth] = start_xvfb(depth);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (auto& [depth, server] : servers) stop_xvfb(server);
  std::free(raster.pixels);
  std::remove(picture_path.c_str());
  rmdir(dir_template);
  return 0;
}
