// The block power against the platform pow(x, 1.5), bit for bit.
//
// Every way of computing the block (the dispatcher, the AVX2 form, the
// scalar fused-multiply-add form) must return the platform pow's own bits
// for every input: random kernel bases, random doubles of every magnitude,
// the exact midpoints x = j^2 4^b where x^1.5 = j^3 8^b lies halfway between
// two doubles and their neighbours, and the special values.  The reference
// is std::pow called here, in the same process, so it is the very function
// the library calls.
#include <gtest/gtest.h>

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

#include "geometry/power.h"
#include "geometry/power_paths.h"
#include "support/block_routes.h"

namespace {

using sphkern::geometry::power_path;

using sphkern_test::bits_of;
using sphkern_test::from_bits;
using sphkern_test::hex;
using sphkern_test::path_of;
using sphkern_test::route;
using sphkern_test::route_name;

// The dispatcher is checked as well as the paths it chooses from, each
// called directly.
bool route_runs_here(route r) {
  return r == route::dispatcher || sphkern::geometry::power_path_supported(path_of(r));
}

void run_route(route r, const double* base, double* out, int count) {
  if (r == route::dispatcher) return sphkern::geometry::pow_three_halves_block(base, out, count);
  sphkern::geometry::pow_three_halves_block_on(path_of(r), base, out, count);
}

double platform_three_halves(double x) { return std::pow(x, 1.5); }

// Counts the elements whose bits differ from the platform pow's, and
// reports the first few.
struct mismatch_log : sphkern_test::mismatch_log {
  explicit mismatch_log(std::string what)
      : sphkern_test::mismatch_log(std::move(what), platform_three_halves, "pow", ", 1.5") {}
};

// Runs the route over the inputs as one block and checks every result.
void expect_platform_bits(route r, const std::vector<double>& inputs, mismatch_log& log) {
  sphkern_test::expect_platform_bits(run_route, r, inputs, log);
}

class power_route : public ::testing::TestWithParam<route> {
 protected:
  void SetUp() override {
    if (!route_runs_here(GetParam())) GTEST_SKIP() << "this build or CPU lacks the path";
  }
  std::string label(const char* what) const { return route_name(GetParam()) + ", " + what; }
};

// Inputs are made in slices so that memory stays small; each slice is one
// block for the route.
constexpr int SLICE = 1 << 16;

template <class Draw>
void sweep(route r, std::uint64_t seed, long total, Draw draw, mismatch_log& log) {
  std::mt19937_64 rng(seed);
  std::vector<double> inputs(SLICE);
  for (long done = 0; done < total; done += SLICE) {
    inputs.resize(static_cast<std::size_t>(std::min<long>(SLICE, total - done)));
    for (double& x : inputs) x = draw(rng);
    expect_platform_bits(r, inputs, log);
  }
}

TEST_P(power_route, kernel_range_uniform_and_log_uniform) {
  // The kernels' bases (1 - h)^2 .. (1 + h)^2 lie in (0, 4].
  constexpr std::uint64_t seed = 20261222;
  mismatch_log uniform_log(label("uniform on [1e-6, 4], seed 20261222"));
  std::uniform_real_distribution<double> uniform(1e-6, 4.0);
  sweep(
      GetParam(), seed, 5'000'000, [&](std::mt19937_64& g) { return uniform(g); }, uniform_log);

  mismatch_log log_uniform_log(label("log-uniform on [1e-6, 4], seed 20261223"));
  std::uniform_real_distribution<double> exponent(std::log(1e-6), std::log(4.0));
  sweep(
      GetParam(), seed + 1, 5'000'000, [&](std::mt19937_64& g) { return std::exp(exponent(g)); },
      log_uniform_log);
}

TEST_P(power_route, every_positive_double_log_uniform) {
  // Uniform over the bit patterns of the positive finite doubles, which is
  // log-uniform over their values, subnormals included.
  mismatch_log log(label("log-uniform over all positive doubles, seed 77"));
  std::uniform_int_distribution<std::uint64_t> pattern(1, 0x7fefffffffffffffu);
  sweep(
      GetParam(), 77, 1'000'000, [&](std::mt19937_64& g) { return from_bits(pattern(g)); }, log);
}

// The odd j whose cube needs exactly 54 bits: j^3 8^b is then exactly halfway
// between two doubles, x = j^2 4^b is a double (j^2 < 2^37), and the
// platform pow sees a tie it must break by its own rounding.
std::vector<double> midpoint_roots() {
  std::vector<double> roots;
  for (std::uint64_t j = 208065; j < (1u << 18); j += 2) {  // 208064^3 < 2^53 <= 208065^3
    roots.push_back(static_cast<double>(j));
  }
  return roots;
}

// Exponents b: every one that puts x into the kernels' range [6e-7, 4], and
// others out to both ends of the fast range [2^-600, 2^680] and past them.
std::vector<int> midpoint_exponents() {
  std::vector<int> b;
  for (int k = -28; k <= -16; ++k) b.push_back(k);
  for (int k : {-319, -318, -317, -300, -200, -100, -50, -1, 0, 1, 50, 100, 200, 300, 322, 323})
    b.push_back(k);
  return b;
}

TEST_P(power_route, exact_midpoints_and_their_neighbours) {
  const std::vector<double> roots = midpoint_roots();
  ASSERT_EQ(roots.size(), 27040u);
  mismatch_log log(label("x = j^2 4^b with j^3 of 54 bits, and its neighbours"));
  std::vector<double> inputs;
  for (int b : midpoint_exponents()) {
    inputs.clear();
    for (double j : roots) {
      const double x = std::ldexp(j * j, 2 * b);  // j * j is exact
      inputs.push_back(x);
      inputs.push_back(std::nextafter(x, 0.0));
      inputs.push_back(std::nextafter(x, INFINITY));
    }
    expect_platform_bits(GetParam(), inputs, log);
  }
}

// Bases near 2^(2E/3), whose x^1.5 lies next to the power of two 2^E where
// the spacing of the doubles halves.  For E not a multiple of 3 the
// significand is that of 2^(1/3) or 2^(2/3), and x^1.5 comes within a
// fraction of an ulp of 2^E.
std::vector<double> near_cube_roots_of_powers_of_two() {
  const double significand[3] = {1.0, std::exp2(1.0 / 3.0), std::exp2(2.0 / 3.0)};
  std::vector<double> v;
  for (int e = -900; e <= 1020; ++e) {
    // 2e/3 = q + f/3 with f in {0, 1, 2}.
    const int q = (2 * e >= 0) ? (2 * e) / 3 : -((-2 * e + 2) / 3);
    const int f = 2 * e - 3 * q;
    double x = std::ldexp(significand[f], q);
    for (int k = 0; k < 3; ++k) x = std::nextafter(x, 0.0);
    for (int k = 0; k < 7; ++k, x = std::nextafter(x, INFINITY)) v.push_back(x);
  }
  return v;
}

std::vector<double> special_inputs() {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double smallest_normal = std::numeric_limits<double>::min();
  const double largest = std::numeric_limits<double>::max();
  std::vector<double> v = {0.0,
                           -0.0,
                           tiny,
                           -tiny,
                           smallest_normal - tiny,
                           smallest_normal,
                           -smallest_normal,
                           largest,
                           -largest,
                           inf,
                           -inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::signaling_NaN(),
                           from_bits(0x7ff8000000000123u),
                           from_bits(0xfff0000000000001u),
                           -1.0,
                           -4.0,
                           -0.5,
                           -1e-300,
                           1.0,
                           4.0,
                           0.25,
                           2.0,
                           0.5,
                           16.0,
                           9.0,
                           2.25,
                           1e-300,
                           1e300,
                           1e-6,
                           3.999999999999999};
  // The ends of the fast range and around them.
  for (double edge : {0x1p-600, 0x1p680}) {
    v.push_back(edge);
    v.push_back(std::nextafter(edge, 0.0));
    v.push_back(std::nextafter(edge, inf));
  }
  // Powers of two: at even exponents x^1.5 is a power of two itself, where
  // the ulp changes; their neighbours land just beside one.
  for (int e = -1074; e <= 1023; e += 1) {
    const double x = std::ldexp(1.0, e);
    v.push_back(x);
    v.push_back(std::nextafter(x, 0.0));
    v.push_back(std::nextafter(x, inf));
  }
  for (double x : near_cube_roots_of_powers_of_two()) v.push_back(x);
  return v;
}

TEST_P(power_route, special_values) {
  mismatch_log log(label("specials"));
  expect_platform_bits(GetParam(), special_inputs(), log);
}

// Bases for the block tests: kernel bases with specials and bases near
// midpoints sprinkled among them, so that refused lanes fall at every
// position of a group and of the tail.
std::vector<double> mixed_bases(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(1e-6, 4.0);
  const std::vector<double> specials = special_inputs();
  std::vector<double> v(count);
  for (std::size_t k = 0; k < count; ++k) {
    switch (rng() % 8) {
      case 0:
        v[k] = specials[rng() % specials.size()];
        break;
      case 1: {
        const double j = double(208065 + 2 * (rng() % 27000));
        v[k] = std::ldexp(j * j, -36);
        break;
      }
      default:
        v[k] = u(rng);
        break;
    }
  }
  return v;
}

TEST_P(power_route, blocks_of_every_length_at_every_offset_in_place_and_apart) {
  constexpr int LONGEST = 300;
  mismatch_log log(label("blocks"));
  sphkern_test::expect_blocks_of_every_length(run_route, GetParam(), mixed_bases(LONGEST + 4, 5),
                                              LONGEST, log);
}

// The fast paths compute on every lane before they know which lanes they
// keep; they must not raise a floating-point exception that the platform
// pow would not (inf - inf on an infinite base, the square root of a
// negative one), since a host may test the flags after a call.
TEST_P(power_route, raises_no_exception_the_platform_pow_does_not) {
  sphkern_test::expect_no_exception_beyond_platform(run_route, GetParam(), special_inputs(),
                                                    platform_three_halves);
}

INSTANTIATE_TEST_SUITE_P(all_routes, power_route,
                         ::testing::Values(route::dispatcher, route::avx2_fma, route::fma_scalar),
                         [](const auto& info) { return route_name(info.param); });

// The rounding test on its own.  It must refuse every exact midpoint (a
// tie the platform pow breaks its own way) and keep about nine bases in ten
// (the band is 0.05 ulp on either side of a midpoint): a test that refused
// everything would be exact but slow, one that refused nothing would be
// wrong near ties.
class rounding_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sphkern::geometry::power_path_supported(power_path::fma_scalar))
      GTEST_SKIP() << "this build or CPU lacks the fast paths";
  }
};

TEST_F(rounding_test, refuses_every_exact_midpoint) {
  int kept = 0;
  for (int b : midpoint_exponents()) {
    for (double j : midpoint_roots()) {
      double r;
      kept += sphkern::geometry::three_halves_if_proven(std::ldexp(j * j, 2 * b), &r);
    }
  }
  EXPECT_EQ(kept, 0);
}

TEST_F(rounding_test, keeps_about_nine_in_ten_kernel_bases) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> exponent(std::log(1e-6), std::log(4.0));
  constexpr int N = 200'000;
  int kept = 0;
  for (int k = 0; k < N; ++k) {
    double r;
    const double x = std::exp(exponent(rng));
    if (sphkern::geometry::three_halves_if_proven(x, &r)) {
      ++kept;
      ASSERT_EQ(bits_of(r), bits_of(std::pow(x, 1.5))) << hex(x);
    }
  }
  EXPECT_NEAR(double(kept) / N, 0.9, 0.01);
}

TEST_F(rounding_test, never_keeps_a_power_of_two) {
  // Where R is a power of two the ulp below R is half the ulp above, so the
  // distance argument does not hold.  Beside the powers of 4, R is a power
  // of two only for bases near 2^(2E/3).
  int kept_powers = 0, powers = 0;
  for (double x : near_cube_roots_of_powers_of_two()) {
    int e;
    double r = 0;
    const bool kept = sphkern::geometry::three_halves_if_proven(x, &r);
    const bool near_power = std::frexp(std::pow(x, 1.5), &e) == 0.5;
    kept_powers += kept && std::frexp(r, &e) == 0.5;
    powers += near_power && std::frexp(x, &e) != 0.5;
  }
  EXPECT_EQ(kept_powers, 0);
  EXPECT_GT(powers, 0) << "the set should reach a power of two away from the powers of 4";
}

TEST_F(rounding_test, keeps_exact_powers_that_are_doubles) {
  // j^3 of at most 53 bits: x^1.5 is a double, at distance 0 from R, and is
  // kept unless it is a power of two.
  for (std::uint64_t j = 3; j < 208064; j += 1002) {
    const double x = double(j) * double(j);
    double r = 0;
    ASSERT_TRUE(sphkern::geometry::three_halves_if_proven(x, &r)) << j;
    ASSERT_EQ(r, double(j * j * j));
  }
}

// The dispatcher takes the fastest path this CPU has, and the platform path
// whenever the floating-point environment is not the default one.
TEST(power_dispatch, takes_the_fastest_path_the_cpu_has) {
  using sphkern::geometry::power_path_for_call;
  if (!sphkern::geometry::fast_power_in_build()) {
    EXPECT_EQ(power_path_for_call(), power_path::platform);
  } else if (sphkern::geometry::cpu_runs_avx2_fma_by_cpuid()) {
    EXPECT_EQ(power_path_for_call(), power_path::avx2_fma);
  } else if (sphkern::geometry::cpu_runs_fma_by_cpuid()) {
    EXPECT_EQ(power_path_for_call(), power_path::fma_scalar);
  } else {
    EXPECT_EQ(power_path_for_call(), power_path::platform);
  }
}

TEST(power_dispatch, loader_record_agrees_with_cpuid) {
  EXPECT_EQ(sphkern::geometry::cpu_runs_avx2_fma_by_loader_record(),
            sphkern::geometry::cpu_runs_avx2_fma_by_cpuid());
  EXPECT_EQ(sphkern::geometry::cpu_runs_fma_by_loader_record(),
            sphkern::geometry::cpu_runs_fma_by_cpuid());
}

TEST(power_dispatch, other_rounding_modes_get_the_platform_bits) {
  const std::vector<double> bases = mixed_bases(5000, 11);
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const power_path path = sphkern::geometry::power_path_for_call();
    std::vector<double> out(bases.size()), want(bases.size());
    sphkern::geometry::pow_three_halves_block(bases.data(), out.data(), int(bases.size()));
    for (std::size_t k = 0; k < bases.size(); ++k) want[k] = std::pow(bases[k], 1.5);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(path, power_path::platform) << "rounding mode " << mode;
    for (std::size_t k = 0; k < bases.size(); ++k)
      ASSERT_EQ(bits_of(out[k]), bits_of(want[k])) << "mode " << mode << ", " << hex(bases[k]);
  }
}

#if defined(__x86_64__)
TEST(power_dispatch, flushing_or_unmasked_exceptions_get_the_platform_path) {
  const unsigned saved = _mm_getcsr();
  constexpr unsigned DENORMALS_ARE_ZERO = 0x0040, FLUSH_TO_ZERO = 0x8000, INVALID_MASK = 0x0080;
  for (unsigned csr : {saved | DENORMALS_ARE_ZERO, saved | FLUSH_TO_ZERO, saved & ~INVALID_MASK}) {
    _mm_setcsr(csr);
    const power_path path = sphkern::geometry::power_path_for_call();
    _mm_setcsr(saved);
    EXPECT_EQ(path, power_path::platform) << std::hex << csr;
  }
}
#endif

}  // namespace
