// Long soak of the block power against the platform pow(x, 1.5), bit for
// bit, on many threads.  Not part of the test run: build the target
// sphkern_pow_soak and run it by hand.
//
//   sphkern_pow_soak [inputs [threads [seed]]]     default 10^9 inputs
//
// Inputs come in five families, in equal shares: uniform and log-uniform on
// [1e-6, 4], the kernels' bases (1 - (h + h) t) + h h for h in [0, 1) and t
// in [-1, 1], doubles log-uniform over all positive normals, and exact
// midpoints j^2 4^b with their neighbours.  Each block goes through the
// AVX2 path and the scalar path (those this CPU has); every result is
// compared with the platform pow.  The soak also reports how many bases the
// rounding test refused and the largest error of the platform pow it saw,
// measured against x^1.5 carried to about 2^-100 by the same error-free
// steps the library uses.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "geometry/power.h"
#include "geometry/power_paths.h"
#include "support/bits.h"

namespace {

using sphkern::geometry::power_path;

constexpr int FAMILIES = 5;
const char* const FAMILY_NAME[FAMILIES] = {
    "uniform [1e-6, 4]", "log-uniform [1e-6, 4]", "kernel bases h in [0,1)",
    "log-uniform positive normals", "midpoints j^2 4^b and neighbours"};

constexpr int BLOCK = 4096;

struct tally {
  std::uint64_t inputs[FAMILIES] = {};
  std::uint64_t mismatches[FAMILIES] = {};
  std::uint64_t refused[FAMILIES] = {};
  double worst_error_ulp[FAMILIES] = {};
  double worst_base[FAMILIES] = {};

  void add(const tally& o) {
    for (int f = 0; f < FAMILIES; ++f) {
      inputs[f] += o.inputs[f];
      mismatches[f] += o.mismatches[f];
      refused[f] += o.refused[f];
      if (o.worst_error_ulp[f] > worst_error_ulp[f]) {
        worst_error_ulp[f] = o.worst_error_ulp[f];
        worst_base[f] = o.worst_base[f];
      }
    }
  }
};

using sphkern_test::bits_of;
using sphkern_test::from_bits;

// The error of the platform's p = pow(x, 1.5) in ulp of p, against
// hi + lo = x^1.5 (to a relative 2^-100) for x in the fast range.
double platform_error_ulp(double x, double p) {
  if (!(x >= 0x1p-600 && x <= 0x1p680)) return 0.0;
  const double s = std::sqrt(x);
  const double r = std::fma(-s, s, x);
  const double hi = x * s;
  const double lo = std::fma(x, s, -hi) + (s * r) * 0.5;
  const double distance = (p - hi) - lo;  // p - hi is exact: they are ulps apart
  const double ulp = std::ldexp(1.0, std::ilogb(p) - 52);
  return std::fabs(distance) / ulp;
}

void fill(int family, std::mt19937_64& rng, double* x, int n) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (family) {
    case 0: {
      std::uniform_real_distribution<double> u(1e-6, 4.0);
      for (int k = 0; k < n; ++k) x[k] = u(rng);
      break;
    }
    case 1: {
      std::uniform_real_distribution<double> e(std::log(1e-6), std::log(4.0));
      for (int k = 0; k < n; ++k) x[k] = std::exp(e(rng));
      break;
    }
    case 2: {
      std::uniform_real_distribution<double> t(-1.0, 1.0);
      for (int k = 0; k < n; ++k) {
        const double h = unit(rng);
        x[k] = (1.0 - (h + h) * t(rng)) + h * h;
      }
      break;
    }
    case 3: {
      std::uniform_int_distribution<std::uint64_t> pattern(0x0010000000000000u,
                                                           0x7fefffffffffffffu);
      for (int k = 0; k < n; ++k) x[k] = from_bits(pattern(rng));
      break;
    }
    default: {
      // j odd with 2^53 <= j^3 < 2^54, b over the whole fast range and past
      // both of its ends; each midpoint with its two neighbours.
      std::uniform_int_distribution<std::uint64_t> half_j(208065 / 2, (1u << 17) - 1);
      std::uniform_int_distribution<int> b(-320, 324);
      for (int k = 0; k < n; k += 3) {
        const double j = double(2 * half_j(rng) + 1);
        const double m = std::ldexp(j * j, 2 * b(rng));
        const double three[3] = {m, std::nextafter(m, 0.0), std::nextafter(m, INFINITY)};
        for (int i = 0; i < 3 && k + i < n; ++i) x[k + i] = three[i];
      }
      break;
    }
  }
}

void soak(std::uint64_t seed, int thread, std::uint64_t blocks, std::atomic<int>& failures,
          tally& result) {
  std::mt19937_64 rng(seed * 1000003u + std::uint64_t(thread));
  std::vector<double> x(BLOCK), want(BLOCK), got(BLOCK);
  std::vector<power_path> paths;
  for (power_path p : {power_path::avx2_fma, power_path::fma_scalar})
    if (sphkern::geometry::power_path_supported(p)) paths.push_back(p);
  const bool can_test_rounding = sphkern::geometry::power_path_supported(power_path::fma_scalar);

  tally t;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const int family = int(block % FAMILIES);
    fill(family, rng, x.data(), BLOCK);
    for (int k = 0; k < BLOCK; ++k) want[k] = std::pow(x[k], 1.5);
    t.inputs[family] += BLOCK;
    for (power_path path : paths) {
      sphkern::geometry::pow_three_halves_block_on(path, x.data(), got.data(), BLOCK);
      for (int k = 0; k < BLOCK; ++k) {
        if (bits_of(got[k]) == bits_of(want[k])) continue;
        ++t.mismatches[family];
        if (failures.fetch_add(1) < 20) {
          std::printf("MISMATCH path %d: pow(%a, 1.5) = %a, got %a\n", int(path), x[k], want[k],
                      got[k]);
        }
      }
    }
    for (int k = 0; k < BLOCK; ++k) {
      double r;
      if (can_test_rounding)
        t.refused[family] += !sphkern::geometry::three_halves_if_proven(x[k], &r);
      const double err = platform_error_ulp(x[k], want[k]);
      if (err > t.worst_error_ulp[family]) {
        t.worst_error_ulp[family] = err;
        t.worst_base[family] = x[k];
      }
    }
  }
  result = t;
}

}  // namespace

int main(int argc, char** argv) {
  const double inputs = argc > 1 ? std::atof(argv[1]) : 1e9;
  const int threads =
      argc > 2 ? std::atoi(argv[2]) : std::max(1, int(std::thread::hardware_concurrency()) / 2);
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const std::uint64_t blocks_per_thread = std::uint64_t(std::ceil(inputs / BLOCK / threads));

  std::printf("pow soak: %.3g inputs on %d threads, seed %" PRIu64 "; paths:%s%s\n",
              double(blocks_per_thread) * BLOCK * threads, threads, seed,
              sphkern::geometry::power_path_supported(power_path::avx2_fma) ? " avx2_fma" : "",
              sphkern::geometry::power_path_supported(power_path::fma_scalar) ? " fma_scalar" : "");
  std::atomic<int> failures{0};
  std::vector<tally> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back(
        [&, i] { soak(seed, i, blocks_per_thread, failures, results[std::size_t(i)]); });
  }
  for (std::thread& th : pool) th.join();

  tally total;
  for (const tally& t : results) total.add(t);
  std::uint64_t all = 0, bad = 0, refused = 0;
  double worst = 0;
  for (int f = 0; f < FAMILIES; ++f) {
    std::printf(
        "  %-34s %12" PRIu64 " inputs, %" PRIu64
        " mismatches, %.2f%% refused, "
        "platform pow's largest error %.4f ulp (at %a)\n",
        FAMILY_NAME[f], total.inputs[f], total.mismatches[f],
        100.0 * double(total.refused[f]) / double(std::max<std::uint64_t>(1, total.inputs[f])),
        total.worst_error_ulp[f], total.worst_base[f]);
    all += total.inputs[f];
    bad += total.mismatches[f];
    refused += total.refused[f];
    worst = std::max(worst, total.worst_error_ulp[f]);
  }
  std::printf("total: %" PRIu64 " inputs, %" PRIu64
              " mismatches, %.2f%% refused, largest "
              "platform error %.4f ulp\n",
              all, bad, 100.0 * double(refused) / double(all), worst);
  return bad == 0 ? 0 : 1;
}
