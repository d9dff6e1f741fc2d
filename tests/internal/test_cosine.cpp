// The block cosine against the platform cos, bit for bit.
//
// Every way of computing the block (the dispatcher, the AVX2 form, the
// scalar fused-multiply-add form) must return the platform cos's own bits
// for every argument: uniform arguments over the whole fast range, the
// edges of every table cell and their neighbours, arguments near k pi/2
// (the zeros of cos and its extrema), where |cos x| crosses a power of two,
// arguments whose cosine lies within a small fraction of an ulp of a
// rounding midpoint (found with quad precision), and the special values.
// The reference is std::cos called here, in the same process, so it is the
// very function the library calls.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "geometry/cosine.h"
#include "geometry/cosine_paths.h"
#include "geometry/cosine_table.h"
#include "support/block_routes.h"

namespace {

using sphkern::geometry::cosine_path;
using sphkern::geometry::LARGEST_FAST_COS_ARG;
using sphkern::geometry::SMALLEST_FAST_COS_ARG;

// pi in quad precision (the macro with a Q literal needs GNU extensions).
__float128 half_turn() { return acosq(__float128(-1)); }

using sphkern_test::bits_of;
using sphkern_test::from_bits;
using sphkern_test::hex;
using sphkern_test::path_of;
using sphkern_test::route;
using sphkern_test::route_name;

bool route_runs_here(route r) {
  return r == route::dispatcher || sphkern::geometry::cosine_path_supported(path_of(r));
}

void run_route(route r, const double* arg, double* out, int count) {
  if (r == route::dispatcher) return sphkern::geometry::cos_block(arg, out, count);
  sphkern::geometry::cos_block_on(path_of(r), arg, out, count);
}

double platform_cos(double x) { return std::cos(x); }

// Counts the results whose bits differ from the platform cos's.
struct mismatch_log : sphkern_test::mismatch_log {
  explicit mismatch_log(std::string what)
      : sphkern_test::mismatch_log(std::move(what), platform_cos, "cos", "") {}
};

void expect_platform_bits(route r, const std::vector<double>& args, mismatch_log& log) {
  sphkern_test::expect_platform_bits(run_route, r, args, log);
}

// x and its n neighbours on each side, for both signs.
void push_around(std::vector<double>& v, double x, int n) {
  double up = x, down = x;
  v.push_back(x);
  v.push_back(-x);
  for (int k = 0; k < n; ++k) {
    up = std::nextafter(up, INFINITY);
    down = std::nextafter(down, -INFINITY);
    for (double w : {up, down, -up, -down}) v.push_back(w);
  }
}

// The edges j/128 +- 1/256 of every table cell and its centre j/128, with
// their neighbours: where the cell changes and where d is 0.
std::vector<double> cell_edges() {
  std::vector<double> v;
  for (int j = 0; j <= sphkern::geometry::COSINE_TABLE_LAST + 1; ++j) {
    push_around(v, (j + 0.5) / 128.0, 3);
    push_around(v, j / 128.0, 2);
  }
  return v;
}

// k pi/2 for k = 0 .. 9 (past the fast range), the zeros of cos and its
// extrema, at distances from 1 ulp to 2^-10.
std::vector<double> near_multiples_of_half_pi() {
  std::vector<double> v;
  for (int k = 0; k <= 9; ++k) {
    const double x = static_cast<double>(k * half_turn() / 2);
    push_around(v, x, 20);
    for (int e = -40; e <= -10; ++e) {
      push_around(v, x + std::ldexp(1.0, e), 1);
      push_around(v, x - std::ldexp(1.0, e), 1);
    }
  }
  return v;
}

// Arguments where |cos x| crosses a power of two 2^-e (the bottom of a
// binade, where the ulp halves), e = 0 .. 10, in every period of the fast
// range.
std::vector<double> binade_bottoms() {
  std::vector<double> v;
  for (int e = 0; e <= 10; ++e) {
    for (double value : {std::ldexp(1.0, -e), -std::ldexp(1.0, -e)}) {
      const __float128 a = acosq(value);
      for (int period = -2; period <= 2; ++period) {
        for (__float128 x : {a + period * 2 * half_turn(), -a + period * 2 * half_turn()}) {
          if (fabsq(x) <= LARGEST_FAST_COS_ARG + 1) push_around(v, static_cast<double>(x), 40);
        }
      }
    }
  }
  return v;
}

// The distance of cos x from the nearest rounding midpoint, in ulp of the
// double nearest cos x, from cos x in quad precision.
double ulps_from_midpoint(double x) {
  const __float128 c = cosq(static_cast<__float128>(x));
  const double nearest = static_cast<double>(c);
  if (nearest == 0.0) return 1.0;
  const double ulp = std::ldexp(1.0, std::ilogb(nearest) - 52);
  const __float128 offset = (c - nearest) / ulp;  // in [-0.5, 0.5]
  return 0.5 - static_cast<double>(fabsq(offset));
}

// Arguments whose cosine lies within `within` ulp of a midpoint (or, with
// `from` > 0, between `from` and `within` ulp: the band's edge).  Two
// constructions: small x, where 1 - cos x = 2 sin^2(x/2) can be solved for
// a midpoint 1 - N 2^-54 (N odd) in quad precision, and random x over the
// fast range sifted by their distance.
std::vector<double> near_midpoints(std::uint64_t seed, int wanted, double from, double within) {
  std::mt19937_64 rng(seed);
  std::vector<double> v;
  if (from == 0.0) {
    // cos x = 1 - N 2^-54 for x = 2 asin(sqrt(N 2^-55)), N odd, x up to 2^-5.
    std::uniform_real_distribution<double> log_x(std::log(0x1p-26), std::log(0x1p-5));
    for (int k = 0; k < wanted / 2; ++k) {
      const double x = std::exp(log_x(rng));
      const __float128 m = 1 - cosq(static_cast<__float128>(x));
      const __float128 n = 2 * floorq(m * __float128(0x1p53)) + 1;  // odd: a midpoint
      const double root = static_cast<double>(2 * asinq(sqrtq(n * __float128(0x1p-55))));
      if (ulps_from_midpoint(root) <= within) v.push_back(k % 2 ? root : -root);
    }
  }
  std::uniform_real_distribution<double> u(-LARGEST_FAST_COS_ARG, LARGEST_FAST_COS_ARG);
  while (static_cast<int>(v.size()) < wanted) {
    const double x = u(rng);
    const double distance = ulps_from_midpoint(x);
    if (distance >= from && distance <= within) v.push_back(x);
  }
  return v;
}

std::vector<double> special_args() {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<double> v = {0.0,
                           -0.0,
                           tiny,
                           -tiny,
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           inf,
                           -inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::signaling_NaN(),
                           from_bits(0x7ff8000000000123u),
                           from_bits(0xfff0000000000001u),
                           1e-300,
                           1e-20,
                           1e-9,
                           1.5e-8,
                           1.0,
                           2.0,
                           3.0,
                           6.283185307179586,
                           6.2831859588623047,
                           12.566370614359172,
                           1e6,
                           1e22,
                           1e300};
  for (double edge : {SMALLEST_FAST_COS_ARG, LARGEST_FAST_COS_ARG}) push_around(v, edge, 3);
  for (int e = -1074; e <= 1023; e += 7) push_around(v, std::ldexp(1.0, e), 1);
  return v;
}

class cosine_route : public ::testing::TestWithParam<route> {
 protected:
  void SetUp() override {
    if (!route_runs_here(GetParam())) GTEST_SKIP() << "this build or CPU lacks the path";
  }
  std::string label(const char* what) const { return route_name(GetParam()) + ", " + what; }
};

TEST_P(cosine_route, uniform_over_the_fast_range) {
  constexpr int SLICE = 1 << 16;
  constexpr long TOTAL = 10'000'000;
  mismatch_log log(label("10^7 uniform on [-12.5, 12.5], seed 20261222"));
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> u(-LARGEST_FAST_COS_ARG, LARGEST_FAST_COS_ARG);
  std::vector<double> args(SLICE);
  for (long done = 0; done < TOTAL; done += SLICE) {
    args.resize(static_cast<std::size_t>(std::min<long>(SLICE, TOTAL - done)));
    for (double& x : args) x = u(rng);
    expect_platform_bits(GetParam(), args, log);
  }
}

TEST_P(cosine_route, constructed_arguments) {
  const struct {
    const char* what;
    std::vector<double> args;
  } families[] = {
      {"table cell edges and centres", cell_edges()},
      {"near k pi/2", near_multiples_of_half_pi()},
      {"|cos x| at powers of two", binade_bottoms()},
      {"within 0.002 ulp of a midpoint", near_midpoints(5, 4000, 0.0, 0.002)},
      {"0.045 to 0.055 ulp from a midpoint", near_midpoints(6, 4000, 0.045, 0.055)},
      {"specials", special_args()},
  };
  for (const auto& f : families) {
    mismatch_log log(label(f.what));
    expect_platform_bits(GetParam(), f.args, log);
  }
}

// Arguments for the block tests: uniform ones with specials and near-
// midpoint ones sprinkled among them, so that refused lanes fall at every
// position of a group and of the tail.
std::vector<double> mixed_args(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-7.0, 7.0);
  const std::vector<double> specials = special_args();
  const std::vector<double> midpoints = near_midpoints(seed, 64, 0.0, 0.002);
  std::vector<double> v(count);
  for (double& x : v) {
    switch (rng() % 8) {
      case 0:
        x = specials[rng() % specials.size()];
        break;
      case 1:
        x = midpoints[rng() % midpoints.size()];
        break;
      default:
        x = u(rng);
        break;
    }
  }
  return v;
}

TEST_P(cosine_route, blocks_of_every_length_at_every_offset_in_place_and_apart) {
  constexpr int LONGEST = 300;  // past two chunks of 128
  mismatch_log log(label("blocks"));
  sphkern_test::expect_blocks_of_every_length(run_route, GetParam(), mixed_args(LONGEST + 4, 5),
                                              LONGEST, log);
}

// The differences form: cos(a - b[k]) with the difference formed inside,
// against the platform cos of the difference formed here, for every length
// past one chunk, apart and in place, with specials among the b[k].
TEST_P(cosine_route, differences_give_the_platform_cos_of_each_difference) {
  constexpr int LONGEST = 300;
  const std::vector<double> b_source = mixed_args(LONGEST, 11);
  std::vector<double> specials = special_args();
  mismatch_log log(label("differences"));
  const cosine_path path = [&] {
    switch (GetParam()) {
      case route::avx2_fma:
        return cosine_path::avx2_fma;
      case route::fma_scalar:
        return cosine_path::fma_scalar;
      case route::dispatcher:
        break;
    }
    return sphkern::geometry::cosine_path_for_call();
  }();
  for (double a : {0.0, 1.25, -3.0, 6.5, std::numeric_limits<double>::infinity()}) {
    for (int count = 0; count <= LONGEST; count += (count < 20 ? 1 : 37)) {
      for (bool in_place : {false, true}) {
        std::vector<double> b(b_source.begin(), b_source.begin() + count);
        for (int k = 0; k < count && k < int(specials.size()); k += 5)
          b[std::size_t(k)] = specials[std::size_t(k)];
        const std::vector<double> b_given = b;
        std::vector<double> out(std::size_t(count), -1.0);
        double* target = in_place ? b.data() : out.data();
        sphkern::geometry::cos_differences_on(path, a, b.data(), target, count);
        for (int k = 0; k < count; ++k) {
          const double x = a - b_given[std::size_t(k)];
          log.check(x, target[k]);
        }
      }
    }
  }
}

// The fast paths compute on every lane before they know which lanes they
// keep; they must raise no floating-point exception that the platform cos
// would not (invalid on an infinity is the platform cos's own).
TEST_P(cosine_route, raises_no_exception_the_platform_cos_does_not) {
  std::vector<double> args = special_args();
  for (double x : cell_edges()) args.push_back(x);
  sphkern_test::expect_no_exception_beyond_platform(run_route, GetParam(), args, platform_cos);
}

INSTANTIATE_TEST_SUITE_P(all_routes, cosine_route,
                         ::testing::Values(route::dispatcher, route::avx2_fma, route::fma_scalar),
                         [](const auto& info) { return route_name(info.param); });

// The rounding test on its own.  It must refuse every argument whose cosine
// lies within the band of a midpoint, every argument in the cells of the
// zeros of cos, and every power of two, and keep about nine arguments in
// ten (the band is 0.05 ulp on either side of a midpoint): a test that
// refused everything would be exact but slow, one that refused too little
// would be wrong near ties.
class cosine_rounding_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sphkern::geometry::cosine_path_supported(cosine_path::fma_scalar))
      GTEST_SKIP() << "this build or CPU lacks the fast paths";
  }
};

TEST_F(cosine_rounding_test, refuses_every_argument_inside_the_band) {
  // The kernel's error is below 2^-11 ulp, so nothing nearer a midpoint
  // than 0.05 - 2^-11 ulp may be kept.
  int kept = 0;
  for (double x : near_midpoints(9, 20000, 0.0, 0.049)) {
    double r;
    kept += sphkern::geometry::cosine_if_proven(x, &r);
  }
  EXPECT_EQ(kept, 0);
}

TEST_F(cosine_rounding_test, keeps_about_nine_in_ten_uniform_arguments) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-6.3, 6.3);
  constexpr int N = 200'000;
  int kept = 0;
  for (int k = 0; k < N; ++k) {
    double r;
    const double x = u(rng);
    if (sphkern::geometry::cosine_if_proven(x, &r)) {
      ++kept;
      ASSERT_EQ(bits_of(r), bits_of(std::cos(x))) << hex(x);
    }
  }
  // 10 % refused by the band, about 1 % more in the cells of the zeros.
  EXPECT_NEAR(double(kept) / N, 0.89, 0.01);
}

TEST_F(cosine_rounding_test, never_keeps_a_power_of_two_or_a_zero_cell) {
  int kept = 0;
  for (double x : binade_bottoms()) {
    double r = 0;
    int e;
    if (sphkern::geometry::cosine_if_proven(x, &r)) kept += std::frexp(r, &e) == 0.5 || r == 0;
  }
  EXPECT_EQ(kept, 0);
  for (int k = 1; k <= 7; k += 2) {
    const double zero = static_cast<double>(k * half_turn() / 2);
    for (double x : {zero, zero + 0x1p-9, zero - 0x1p-9, zero + 0x1p-20}) {
      double r;
      EXPECT_FALSE(sphkern::geometry::cosine_if_proven(x, &r)) << hex(x);
    }
  }
}

TEST(cosine_dispatch, takes_the_fastest_path_the_cpu_has) {
  using sphkern::geometry::cosine_path_for_call;
  if (!sphkern::geometry::fast_cosine_in_build()) {
    EXPECT_EQ(cosine_path_for_call(), cosine_path::platform);
  } else if (sphkern::geometry::cpu_runs_avx2_fma_by_cpuid()) {
    EXPECT_EQ(cosine_path_for_call(), cosine_path::avx2_fma);
  } else if (sphkern::geometry::cpu_runs_fma_by_cpuid()) {
    EXPECT_EQ(cosine_path_for_call(), cosine_path::fma_scalar);
  } else {
    EXPECT_EQ(cosine_path_for_call(), cosine_path::platform);
  }
}

TEST(cosine_dispatch, other_rounding_modes_get_the_platform_bits) {
  const std::vector<double> args = mixed_args(5000, 11);
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const cosine_path path = sphkern::geometry::cosine_path_for_call();
    std::vector<double> out(args.size()), want(args.size());
    sphkern::geometry::cos_block(args.data(), out.data(), int(args.size()));
    for (std::size_t k = 0; k < args.size(); ++k) want[k] = std::cos(args[k]);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(path, cosine_path::platform) << "rounding mode " << mode;
    for (std::size_t k = 0; k < args.size(); ++k)
      ASSERT_EQ(bits_of(out[k]), bits_of(want[k])) << "mode " << mode << ", " << hex(args[k]);
  }
}

#if defined(__x86_64__)
TEST(cosine_dispatch, flushing_or_unmasked_exceptions_get_the_platform_path) {
  const unsigned saved = _mm_getcsr();
  constexpr unsigned DENORMALS_ARE_ZERO = 0x0040, FLUSH_TO_ZERO = 0x8000, INVALID_MASK = 0x0080;
  for (unsigned csr : {saved | DENORMALS_ARE_ZERO, saved | FLUSH_TO_ZERO, saved & ~INVALID_MASK}) {
    _mm_setcsr(csr);
    const cosine_path path = sphkern::geometry::cosine_path_for_call();
    _mm_setcsr(saved);
    EXPECT_EQ(path, cosine_path::platform) << std::hex << csr;
  }
}
#endif

}  // namespace
