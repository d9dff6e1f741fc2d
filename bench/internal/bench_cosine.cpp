// The block cosine against a loop of platform cos calls, over 4096-element
// blocks of longitude differences lon_a - lon_b of random points, taken in
// random order and in the order of lon_b (as the fitting loops once sorted
// them).  Each path is also measured on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "geometry/cosine.h"
#include "geometry/cosine_paths.h"

namespace {

using sphkern::geometry::cosine_path;

constexpr int BLOCK = 4096;

std::vector<double> longitude_differences(bool ordered) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> lon(-3.141592653589793, 3.141592653589793);
  const double lon_a = lon(rng);
  std::vector<double> lon_b(BLOCK);
  for (double& b : lon_b) b = lon(rng);
  if (ordered) std::sort(lon_b.begin(), lon_b.end());
  std::vector<double> args(BLOCK);
  for (int k = 0; k < BLOCK; ++k) args[std::size_t(k)] = lon_a - lon_b[std::size_t(k)];
  return args;
}

void set_rate(benchmark::State& state) {
  state.counters["ns_per_cos"] = benchmark::Counter(
      BLOCK, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class F>
void run(benchmark::State& state, F block) {
  const std::vector<double> args = longitude_differences(state.range(0) != 0);
  std::vector<double> out(BLOCK);
  for (auto _ : state) {
    block(args.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

// range(0): 0 random order, 1 ordered by longitude.
void BM_cos_platform_loop(benchmark::State& state) {
  run(state, [](const double* a, double* o) {
    for (int k = 0; k < BLOCK; ++k) o[k] = std::cos(a[k]);
  });
}

void BM_cos_block(benchmark::State& state) {
  run(state, [](const double* a, double* o) { sphkern::geometry::cos_block(a, o, BLOCK); });
}

void run_path(benchmark::State& state, cosine_path path) {
  if (!sphkern::geometry::cosine_path_supported(path)) {
    state.SkipWithError("path not available in this build or on this CPU");
    return;
  }
  run(state,
      [path](const double* a, double* o) { sphkern::geometry::cos_block_on(path, a, o, BLOCK); });
}

void BM_cos_block_avx2_fma(benchmark::State& state) { run_path(state, cosine_path::avx2_fma); }
void BM_cos_block_fma_scalar(benchmark::State& state) { run_path(state, cosine_path::fma_scalar); }

BENCHMARK(BM_cos_platform_loop)->Arg(0)->Arg(1);
BENCHMARK(BM_cos_block)->Arg(0)->Arg(1);
BENCHMARK(BM_cos_block_avx2_fma)->Arg(0)->Arg(1);
BENCHMARK(BM_cos_block_fma_scalar)->Arg(0)->Arg(1);

}  // namespace
