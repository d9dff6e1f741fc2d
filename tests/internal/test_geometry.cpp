// The shared arithmetic on its own: constants, angle cosines and the level
// kernel, against independent evaluations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "geometry/kernel.h"
#include "geometry/longitude.h"
#include "geometry/sphere.h"

namespace {

using namespace sphkern::geometry;

TEST(Geometry, ConstantsAreTheWidenedSinglePrecisionValues) {
  EXPECT_EQ(PI_S, double(3.141593f));
  EXPECT_EQ(SQRT2_S, double(1.414214f));
  EXPECT_GT(PI_S, M_PI);  // by about 3.3e-7, which shows in cosangd below
}

TEST(Geometry, CosangOfAPointWithItselfAndItsAntipode) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> lat(-1.5, 1.5), lon(-6.0, 6.0);
  for (int k = 0; k < 1000; ++k) {
    const double a = lat(rng), b = lon(rng);
    EXPECT_NEAR(cosang(a, b, a, b), 1.0, 3e-16);
    EXPECT_NEAR(cosang(a, b, -a, b + M_PI), -1.0, 3e-16);
  }
}

TEST(Geometry, CosangdSeesThatPiSExceedsPi) {
  // Two points on the equator 90 degrees apart: the cosine would be 0 with
  // pi; with PI_S it is cos(PI_S / 2), about -(PI_S - pi) / 2.
  const double t = cosangd(0.0, 0.0, 0.0, 90.0);
  const long double half = (long double)PI_S / 2;
  const long double expected = cosl(half) * cosl(half) + sinl(half) * sinl(half) * cosl(half);
  EXPECT_NEAR(t, -1.63e-7, 0.01e-7);
  EXPECT_NEAR(t, double(expected), 1e-15);
}

// cosangd against the dot product of the two unit vectors, built in long
// double from the same colatitudes and longitudes.
TEST(Geometry, CosangdIsTheDotProductOfTheUnitVectors) {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> lat(-90.0, 90.0), lon(-360.0, 360.0);
  auto unit = [](double lat_deg, double lon_deg, long double v[3]) {
    const long double theta = colatitude_rad(lat_deg), phi = longitude_rad(lon_deg);
    v[0] = sinl(theta) * cosl(phi);
    v[1] = sinl(theta) * sinl(phi);
    v[2] = cosl(theta);
  };
  for (int k = 0; k < 1000; ++k) {
    const double la = lat(rng), oa = lon(rng), lb = lat(rng), ob = lon(rng);
    long double a[3], b[3];
    unit(la, oa, a);
    unit(lb, ob, b);
    const long double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    EXPECT_NEAR(cosangd(la, oa, lb, ob), double(dot), 1e-15);
  }
}

TEST(Geometry, LevelKernel) {
  for (double t : {-1.0, -0.3, 0.0, 0.5, 1.0}) EXPECT_EQ(sbfker(0.0, t), 1.0);
  for (double h : {0.1, 0.5, 0.9}) {
    EXPECT_NEAR(sbfker(h, 1.0), 1.0, 64 * 1e-16 / ((1 - h) * (1 - h)));
  }
  // Near h = 1 the base cancels and the value drifts from 1 by roughly
  // 1e-16 / (1 - h)^2, but stays finite and positive.
  const double near_one = sbfker(1.0 - 1e-5, 1.0);
  EXPECT_GT(near_one, 0.0);
  EXPECT_LT(std::fabs(near_one - 1.0), 1e-4);
}

// The library forms a latitude's sine and cosine together, which the
// compiler may merge into one sincos call; the results must be those of sin
// and cos called on their own.
TEST(Geometry, MergedSineAndCosineAreTheSeparateCalls) {
  double (*volatile sine)(double) = std::sin;
  double (*volatile cosine)(double) = std::cos;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  for (int k = 0; k < 200000; ++k) {
    const double x = u(rng);
    const trig_pair tp = trig_of(x);
    ASSERT_EQ(tp.sin, sine(x)) << x;
    ASSERT_EQ(tp.cos, cosine(x)) << x;
  }
}

// The block's west-to-east order is a permutation with NaN longitudes last,
// built the same whether it grows point by point or at once; the cosines
// are the platform cos's bits whichever order the calls go in, in place or
// not.
TEST(Geometry, LongitudeCosinesInAnyOrderAreThePlatformCos) {
  constexpr int N = 200;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  double (*volatile cosine)(double) = std::cos;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-7.0, 7.0);
  double lon[N];
  for (int k = 0; k < N; ++k) lon[k] = u(rng);
  lon[3] = nan;
  lon[4] = lon[5];
  lon[7] = -inf;
  lon[8] = inf;
  lon[N - 1] = nan;

  longitude_order<N> grown;
  for (int count = 1; count <= N; ++count) grown.extend_through(lon, count);
  longitude_order<N> at_once;
  at_once.extend_through(lon, N);
  ASSERT_TRUE(std::equal(grown.order(), grown.order() + N, at_once.order()));
  int sorted[N];
  std::copy(at_once.order(), at_once.order() + N, sorted);
  std::sort(sorted, sorted + N);
  for (int k = 0; k < N; ++k) ASSERT_EQ(sorted[k], k);
  const int* order = at_once.order();
  for (int n = 1; n < N - 2; ++n) ASSERT_LE(lon[order[n - 1]], lon[order[n]]) << n;
  EXPECT_TRUE(std::isnan(lon[order[N - 2]]) && std::isnan(lon[order[N - 1]]));

  double dlon[N];
  for (int k = 0; k < N; ++k) dlon[k] = 0.75 - lon[k];
  double ordered[N];
  double in_index_order[N];
  double in_place[N];
  longitude_cosines(dlon, order, N, ordered);
  longitude_cosines(dlon, nullptr, N, in_index_order);
  std::copy(dlon, dlon + N, in_place);
  longitude_cosines(in_place, order, N, in_place);
  for (int k = 0; k < N; ++k) {
    const double expected = cosine(dlon[k]);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(ordered[k]) && std::isnan(in_index_order[k]) &&
                  std::isnan(in_place[k]))
          << k;
      continue;
    }
    EXPECT_EQ(ordered[k], expected) << k;
    EXPECT_EQ(in_index_order[k], expected) << k;
    EXPECT_EQ(in_place[k], expected) << k;
  }
}

TEST(Geometry, LevelLookupIsARangeCheck) {
  EXPECT_FALSE(level_in_table(0, 3));
  EXPECT_TRUE(level_in_table(1, 3));
  EXPECT_TRUE(level_in_table(3, 3));
  EXPECT_FALSE(level_in_table(4, 3));
  EXPECT_FALSE(level_in_table(1, 0));
  EXPECT_FALSE(level_in_table(-2147483647 - 1, 5));
}

}  // namespace
