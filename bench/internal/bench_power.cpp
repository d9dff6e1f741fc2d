// The block power against a loop of platform pow(x, 1.5) calls, over
// 4096-element blocks of kernel bases (1 - (h + h) t) + h h, h from a level
// table and t the cosines between random points on the sphere.  Each path
// is also measured on its own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry/power.h"
#include "geometry/power_paths.h"

namespace {

using sphkern::geometry::power_path;

// Both the array length and the count behind the per-base counter. Each array takes 32 KiB.
constexpr int BLOCK = 4096;

// Reseeds on each call, so every benchmark here raises the same 4096 values to the power.
std::vector<double> kernel_bases() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double h[] = {0.3, 0.5, 0.7, 0.85};
  const double lat0 = std::asin(2.0 * u(rng) - 1.0), lon0 = (u(rng) - 0.5) * 6.283185307179586;
  std::vector<double> bases(BLOCK);
  for (int k = 0; k < BLOCK; ++k) {
    const double lat = std::asin(2.0 * u(rng) - 1.0), lon = (u(rng) - 0.5) * 6.283185307179586;
    // Spherical law of cosines between one fixed point and point k. Rounding may carry t a hair
    // past 1, which is harmless: the base stays near or above (1 - 0.85)^2 = 0.0225, well away
    // from zero.
    const double t =
        std::sin(lat) * std::sin(lat0) + (std::cos(lat) * std::cos(lat0)) * std::cos(lon0 - lon);
    const double g = h[k % 4];
    bases[std::size_t(k)] = (1.0 - (g + g) * t) + g * g;
  }
  return bases;
}

void set_rate(benchmark::State& state) {
  // The stored value is in seconds and the console adds the suffix: 4096 bases in 8.192 us print
  // as 2n.
  state.counters["ns_per_base"] = benchmark::Counter(
      BLOCK, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_pow_platform_loop(benchmark::State& state) {
  const std::vector<double> bases = kernel_bases();
  std::vector<double> out(BLOCK);
  for (auto _ : state) {
    for (int k = 0; k < BLOCK; ++k) out[std::size_t(k)] = std::pow(bases[std::size_t(k)], 1.5);
    // Exposes the buffer's address, so that the barrier after it forces the results to be written
    // in each iteration.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_pow_block(benchmark::State& state) {
  const std::vector<double> bases = kernel_bases();
  std::vector<double> out(BLOCK);
  for (auto _ : state) {
    sphkern::geometry::pow_three_halves_block(bases.data(), out.data(), BLOCK);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void run_path(benchmark::State& state, power_path path) {
  // Must come before the path is forced, since the CPU may lack its instructions. Skipping marks
  // only this benchmark as failed; the others still run.
  if (!sphkern::geometry::power_path_supported(path)) {
    state.SkipWithError("path not available in this build or on this CPU");
    return;
  }
  const std::vector<double> bases = kernel_bases();
  std::vector<double> out(BLOCK);
  for (auto _ : state) {
    sphkern::geometry::pow_three_halves_block_on(path, bases.data(), out.data(), BLOCK);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_pow_block_avx2_fma(benchmark::State& state) { run_path(state, power_path::avx2_fma); }
void BM_pow_block_fma_scalar(benchmark::State& state) { run_path(state, power_path::fma_scalar); }

BENCHMARK(BM_pow_platform_loop);
BENCHMARK(BM_pow_block);
BENCHMARK(BM_pow_block_avx2_fma);
BENCHMARK(BM_pow_block_fma_scalar);

}  // namespace
