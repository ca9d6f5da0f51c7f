// Software PVRTC 4bpp decoding of a 1024 x 1024 texture, in Mpixels/s of
// one core (goal: at least 100).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gl/pvrtc.h"

namespace {

void decode_1024(benchmark::State& state) {
  constexpr uint32_t side = 1024;
  // Arbitrary but fixed blocks: every colour mode and modulation mode occurs.
  std::vector<uint8_t> data(pvrtc_4bpp_size(side, side));
  uint32_t seed = 12345;
  for (uint8_t& byte : data) {
    seed = seed * 1664525u + 1013904223u;
    byte = uint8_t(seed >> 24);
  }
  std::vector<uint8_t> rgba(size_t(side) * side * 4);
  for (auto _ : state) {
    pvrtc_decode_4bpp(data, side, side, rgba);
    benchmark::DoNotOptimize(rgba.data());
    benchmark::ClobberMemory();
  }
  state.counters["Mpx/s"] = benchmark::Counter(double(side) * side / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(decode_1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
