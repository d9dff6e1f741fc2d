// Long soak of the block cosine against the platform cos, bit for bit, on
// many threads.  Not part of the test run: build the target
// sphkern_cos_soak and run it by hand.
//
//   sphkern_cos_soak [arguments [threads [seed]]]     default 10^9 arguments
//
// Arguments come in six families, in equal shares: uniform on [-2 pi, 2 pi]
// and on the whole fast range [-12.5, 12.5], longitude differences as the
// selection routines form them from degrees, random bit patterns (every
// double, NaNs and infinities included), arguments near k pi/2, and
// arguments within 0.002 ulp of a rounding midpoint (small x solved for a
// midpoint in quad precision).  Each block goes through the AVX2 path and
// the scalar path (those this CPU has); every result is compared with the
// platform cos.  The soak also reports how many arguments the rounding test
// refused and the largest error of the platform cos it saw on every 64th
// argument, measured against a quad-precision cosine.
#include <quadmath.h>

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

#include "geometry/cosine.h"
#include "geometry/cosine_paths.h"
#include "support/bits.h"

namespace {

using sphkern::geometry::cosine_path;

constexpr int FAMILIES = 6;
const char* const FAMILY_NAME[FAMILIES] = {
    "uniform [-2pi, 2pi]", "uniform [-12.5, 12.5]", "longitude differences (deg)",
    "random bit patterns", "near k pi/2",           "within 0.002 ulp of a midpoint"};

constexpr int BLOCK = 4096;
constexpr int ERROR_SAMPLE = 64;

struct tally {
  std::uint64_t args[FAMILIES] = {};
  std::uint64_t mismatches[FAMILIES] = {};
  std::uint64_t refused[FAMILIES] = {};
  double worst_error_ulp[FAMILIES] = {};
  double worst_arg[FAMILIES] = {};

  void add(const tally& o) {
    for (int f = 0; f < FAMILIES; ++f) {
      args[f] += o.args[f];
      mismatches[f] += o.mismatches[f];
      refused[f] += o.refused[f];
      if (o.worst_error_ulp[f] > worst_error_ulp[f]) {
        worst_error_ulp[f] = o.worst_error_ulp[f];
        worst_arg[f] = o.worst_arg[f];
      }
    }
  }
};

// pi in quad precision (the macro with a Q literal needs GNU extensions).
__float128 half_turn() { return acosq(__float128(-1)); }

using sphkern_test::bits_of;
using sphkern_test::from_bits;

// The error of the platform's c = cos(x) in ulp of c, against cos x in quad
// precision (arguments up to 2^20 only, where cosq is quick).
double platform_error_ulp(double x, double c) {
  if (!(std::fabs(x) <= 0x1p20) || c == 0.0) return 0.0;
  const __float128 exact = cosq(static_cast<__float128>(x));
  const double ulp = std::ldexp(1.0, std::ilogb(c) - 52);
  return static_cast<double>(fabsq(static_cast<__float128>(c) - exact)) / ulp;
}

void fill(int family, std::mt19937_64& rng, double* x, int n) {
  switch (family) {
    case 0: {
      std::uniform_real_distribution<double> u(-6.283185307179586, 6.283185307179586);
      for (int k = 0; k < n; ++k) x[k] = u(rng);
      break;
    }
    case 1: {
      std::uniform_real_distribution<double> u(-12.5, 12.5);
      for (int k = 0; k < n; ++k) x[k] = u(rng);
      break;
    }
    case 2: {
      // (lon_b PI_S) / 180 - (lon_a PI_S) / 180 for longitudes in degrees.
      std::uniform_real_distribution<double> lon(-180.0, 180.0);
      const double pi_s = 3.1415929794311523;
      for (int k = 0; k < n; ++k) x[k] = (lon(rng) * pi_s) / 180.0 - (lon(rng) * pi_s) / 180.0;
      break;
    }
    case 3: {
      for (int k = 0; k < n; ++k) x[k] = from_bits(rng());
      break;
    }
    case 4: {
      std::uniform_int_distribution<int> half_turns(0, 8);
      std::uniform_real_distribution<double> log_offset(std::log(0x1p-50), std::log(0x1p-6));
      for (int k = 0; k < n; ++k) {
        const double base = static_cast<double>(half_turns(rng) * half_turn() / 2);
        const double offset = std::exp(log_offset(rng));
        x[k] = (rng() & 1 ? base + offset : base - offset) * (rng() & 2 ? 1.0 : -1.0);
      }
      break;
    }
    default: {
      // cos x = 1 - N 2^-54 exactly halfway, N odd, for x = 2 asin(sqrt(N 2^-55)).
      std::uniform_real_distribution<double> log_x(std::log(0x1p-26), std::log(0x1p-9));
      for (int k = 0; k < n; ++k) {
        const __float128 m = 1 - cosq(static_cast<__float128>(std::exp(log_x(rng))));
        const __float128 odd = 2 * floorq(m * __float128(0x1p53)) + 1;
        const double root = static_cast<double>(2 * asinq(sqrtq(odd * __float128(0x1p-55))));
        x[k] = rng() & 1 ? root : -root;
      }
      break;
    }
  }
}

void soak(std::uint64_t seed, int thread, std::uint64_t blocks, std::atomic<int>& failures,
          tally& result) {
  std::mt19937_64 rng(seed * 1000003u + std::uint64_t(thread));
  std::vector<double> x(BLOCK), want(BLOCK), got(BLOCK);
  std::vector<cosine_path> paths;
  for (cosine_path p : {cosine_path::avx2_fma, cosine_path::fma_scalar})
    if (sphkern::geometry::cosine_path_supported(p)) paths.push_back(p);
  const bool can_test_rounding = sphkern::geometry::cosine_path_supported(cosine_path::fma_scalar);

  tally t;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const int family = int(block % FAMILIES);
    fill(family, rng, x.data(), BLOCK);
    for (int k = 0; k < BLOCK; ++k) want[k] = std::cos(x[k]);
    t.args[family] += BLOCK;
    for (cosine_path path : paths) {
      sphkern::geometry::cos_block_on(path, x.data(), got.data(), BLOCK);
      for (int k = 0; k < BLOCK; ++k) {
        if (bits_of(got[k]) == bits_of(want[k])) continue;
        ++t.mismatches[family];
        if (failures.fetch_add(1) < 20)
          std::printf("MISMATCH path %d: cos(%a) = %a, got %a\n", int(path), x[k], want[k], got[k]);
      }
    }
    for (int k = 0; k < BLOCK; ++k) {
      double r;
      if (can_test_rounding) t.refused[family] += !sphkern::geometry::cosine_if_proven(x[k], &r);
      if (k % ERROR_SAMPLE != 0) continue;
      const double err = platform_error_ulp(x[k], want[k]);
      if (err > t.worst_error_ulp[family]) {
        t.worst_error_ulp[family] = err;
        t.worst_arg[family] = x[k];
      }
    }
  }
  result = t;
}

}  // namespace

int main(int argc, char** argv) {
  const double total = argc > 1 ? std::atof(argv[1]) : 1e9;
  const int threads =
      argc > 2 ? std::atoi(argv[2]) : std::max(1, int(std::thread::hardware_concurrency()) / 2);
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const std::uint64_t blocks_per_thread = std::uint64_t(std::ceil(total / BLOCK / threads));

  std::printf(
      "cos soak: %.3g arguments on %d threads, seed %" PRIu64 "; paths:%s%s\n",
      double(blocks_per_thread) * BLOCK * threads, threads, seed,
      sphkern::geometry::cosine_path_supported(cosine_path::avx2_fma) ? " avx2_fma" : "",
      sphkern::geometry::cosine_path_supported(cosine_path::fma_scalar) ? " fma_scalar" : "");
  std::atomic<int> failures{0};
  std::vector<tally> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back(
        [&, i] { soak(seed, i, blocks_per_thread, failures, results[std::size_t(i)]); });
  for (std::thread& th : pool) th.join();

  tally sum;
  for (const tally& t : results) sum.add(t);
  std::uint64_t all = 0, bad = 0, refused = 0;
  double worst = 0;
  for (int f = 0; f < FAMILIES; ++f) {
    std::printf("  %-32s %12" PRIu64 " arguments, %" PRIu64
                " mismatches, %.2f%% refused, "
                "platform cos's largest error %.4f ulp (at %a, 1 in %d sampled)\n",
                FAMILY_NAME[f], sum.args[f], sum.mismatches[f],
                100.0 * double(sum.refused[f]) / double(std::max<std::uint64_t>(1, sum.args[f])),
                sum.worst_error_ulp[f], sum.worst_arg[f], ERROR_SAMPLE);
    all += sum.args[f];
    bad += sum.mismatches[f];
    refused += sum.refused[f];
    worst = std::max(worst, sum.worst_error_ulp[f]);
  }
  std::printf("total: %" PRIu64 " arguments, %" PRIu64
              " mismatches, %.2f%% refused, largest "
              "platform error %.4f ulp\n",
              all, bad, 100.0 * double(refused) / double(all), worst);
  return bad == 0 ? 0 : 1;
}
