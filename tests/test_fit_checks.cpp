// Independent checks of the design and covariance matrices: closed forms in
// long double, symmetries, and the observable single-element stores.  None
// of them goes through the literal reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sphkern.h"
#include "support/guarded.h"

namespace sphkern_test {
namespace {

constexpr double kPiS = 3.1415929794311523;
constexpr double kSqrt2S = 1.414214015007019;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// (1 - h)^3 / (1 - 2 h t + h^2)^(3/2) in long double.
long double kernel_closed_form(long double h, long double t) {
  return powl(1.0L - h, 3) / powl(1.0L - 2.0L * h * t + h * h, 1.5L);
}

struct design_run {
  std::int32_t p, q, m;
  std::vector<double> x, kern, cosw, clat, clon, olat, olon, h;
  std::vector<std::int32_t> lev;
  double lambda = 0.0;

  design_run(std::int32_t p_, std::int32_t q_, std::int32_t m_, bool ridge, double fill)
      : p(p_), q(q_), m(m_) {
    const std::size_t P = std::size_t(std::max(p, 1)), Q = std::size_t(std::max(q, 1));
    x.assign((Q + (ridge ? P : 0)) * P + 4, fill);
    kern.assign(P * Q + 4, fill);
    cosw.assign(P * Q + 4, fill);
    clat.assign(P, 0.3);
    clon.assign(P, 0.2);
    olat.assign(Q, -0.4);
    olon.assign(Q, 1.1);
    h.assign(std::size_t(std::max(m, 1)), 0.5);
    lev.assign(P, 1);
  }
  void ls() {
    ls_(x.data(), kern.data(), clat.data(), clon.data(), olat.data(), olon.data(), cosw.data(),
        lev.data(), h.data(), &p, &q, &m);
  }
  void ridge() {
    ridge_(x.data(), kern.data(), clat.data(), clon.data(), olat.data(), olon.data(), cosw.data(),
           lev.data(), h.data(), &p, &q, &m, &lambda);
  }
};

std::size_t count_not(const std::vector<double>& v, double fill) {
  std::size_t n = 0;
  for (double e : v) n += !same_bits(e, fill);
  return n;
}

TEST(DesignChecks, KernelMatchesClosedFormInLongDouble) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  const double hs[] = {0.0, 0.1, 0.5, 0.8, 0.9};
  for (double hv : hs) {
    design_run r(1, 200, 1, false, 0.0);
    r.h[0] = hv;
    r.clat[0] = u(rng);
    r.clon[0] = u(rng);
    for (int j = 0; j < r.q; ++j) {
      r.olat[std::size_t(j)] = u(rng);
      r.olon[std::size_t(j)] = 2.0 * u(rng);
    }
    r.ls();
    for (int j = 0; j < r.q; ++j) {
      const double t = r.cosw[std::size_t(j)];
      const double exact = double(kernel_closed_form(hv, t));
      // pow and the division round once each; the base 1 - 2 h t + h^2 is
      // formed from terms up to 1 + 2 h |t| + h^2 in size, so its rounding
      // is amplified by that over the base, and 1.5 times more by the power.
      const long double base = 1.0L - 2.0L * hv * t + (long double)hv * hv;
      const double allowed = 4.0 + 3.0 * double((1.0L + 2.0L * hv * fabsl(t) + hv * hv) / base);
      EXPECT_LE(double(ulp_distance(r.x[std::size_t(j)], exact)), allowed)
          << "h=" << hv << " t=" << t;
    }
  }
}

TEST(DesignChecks, ParameterZeroGivesExactlyOneAndSamePlaceGivesOne) {
  design_run zero(3, 5, 1, false, 7.0);
  zero.h[0] = 0.0;
  zero.olat = {0.1, -1.2, 1.5, 0.0, -0.7};
  zero.ls();
  for (std::size_t k = 0; k < 15; ++k) EXPECT_EQ(zero.x[k], 1.0);

  for (double hv : {0.0, 0.3, 0.6, 0.9}) {
    design_run same(1, 1, 1, false, 0.0);
    same.h[0] = hv;
    same.olat[0] = same.clat[0];
    same.olon[0] = same.clon[0];
    same.ls();
    EXPECT_NEAR(same.x[0], 1.0, 1e-13) << "h=" << hv;
  }
}

TEST(DesignChecks, SingleElementStoresWithEmptyCounts) {
  const double fill = 5.25;
  {  // p <= 0: only x(1, 1).
    design_run r(0, 3, 1, false, fill);
    r.ls();
    EXPECT_EQ(r.x[0], 0.0);
    EXPECT_EQ(count_not(r.x, fill), 1u);
    EXPECT_EQ(count_not(r.kern, fill) + count_not(r.cosw, fill), 0u);
  }
  for (std::int32_t q : {0, -2}) {  // p >= 1, q <= 0: the three (1, 1) elements.
    design_run r(3, q, 1, false, fill);
    r.ls();
    EXPECT_EQ(r.x[0], 0.0);
    EXPECT_EQ(r.kern[0], 0.0);
    EXPECT_EQ(r.cosw[0], 0.0);
    EXPECT_EQ(count_not(r.x, fill) + count_not(r.kern, fill) + count_not(r.cosw, fill), 3u);
  }
  {  // p = 2, q = 1: the second center's pass resets (1, 1) of the work matrices.
    design_run r(2, 1, 1, false, fill);
    r.ls();
    EXPECT_EQ(r.cosw[0], 0.0);
    EXPECT_EQ(r.kern[0], 0.0);
    // x(1, 1) still holds center 1's kernel value, from the cosine of
    // (0.3, 0.2) and (-0.4, 1.1) evaluated here in long double.
    const long double t = sinl(0.3L) * sinl(-0.4L) + cosl(0.3L) * cosl(-0.4L) * cosl(0.2L - 1.1L);
    EXPECT_NEAR(r.x[0], double(kernel_closed_form(0.5L, t)), 1e-14);
  }
}

TEST(DesignChecks, WithoutLevelsXReceivesTheWorkMatrixTransposed) {
  design_run r(3, 2, 0, false, -1.0);
  for (std::size_t k = 0; k < 6; ++k) r.kern[k] = double(10 + k);  // kern(i, j) at (i-1)+(j-1)*3
  r.ls();
  EXPECT_EQ(r.x[0], 0.0);  // x(1, 1) copies kern(1, 1) just after its reset
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 2; ++j) {
      if (i == 1 && j == 1) continue;
      EXPECT_EQ(r.x[std::size_t((j - 1) + (i - 1) * 2)], double(10 + (i - 1) + (j - 1) * 3));
    }
}

TEST(RidgeChecks, DiagonalBlockAndItsBoundaries) {
  const double fill = 3.5;
  {  // p > q: every diagonal element of the ridge block, off-diagonal untouched.
    design_run r(4, 2, 1, true, fill);
    r.lambda = 0.125;
    r.ridge();
    const std::size_t ld = 6;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t k = 0; k < 4; ++k) {
        const double v = r.x[(2 + i) + k * ld];
        if (i == k) EXPECT_EQ(v, 0.125);
        else EXPECT_EQ(v, fill);
      }
  }
  {  // q = 0: x is p x p and ends with lambda on its diagonal, x(1, 1) included.
    design_run r(3, 0, 1, true, fill);
    r.lambda = -2.0;
    r.ridge();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.x[i + i * 3], -2.0);
    EXPECT_EQ(r.kern[0], 0.0);
    EXPECT_EQ(r.cosw[0], 0.0);
    EXPECT_EQ(count_not(r.x, fill), 3u);
  }
  {  // q < 0: no ridge element.
    design_run r(3, -1, 1, true, fill);
    r.lambda = 9.0;
    r.ridge();
    EXPECT_EQ(r.x[0], 0.0);
    EXPECT_EQ(count_not(r.x, fill), 1u);
  }
  {  // p = q = 1: x(1, 1) the kernel, x(2, 1) lambda, stored unchanged.
    design_run r(1, 1, 1, true, fill);
    r.lambda = 1e-300;
    r.ridge();
    EXPECT_GT(r.x[0], 0.0);
    EXPECT_EQ(r.x[1], 1e-300);
  }
}

struct covariance_run {
  std::int32_t n, m;
  std::vector<double> cv, cvu, cosw, kern, lat, lon, h;
  std::vector<std::int32_t> lev;
  double dfac = 11.0, hrow = 12.0, hscan = 13.0;

  covariance_run(std::int32_t n_, std::int32_t m_, double fill) : n(n_), m(m_) {
    const std::size_t N = std::size_t(std::max(n, 1));
    for (auto* a : {&cv, &cvu, &cosw, &kern}) a->assign(N * N, fill);
    lat.assign(N, 0.0);
    lon.assign(N, 0.0);
    h.assign(std::size_t(std::max(m, 1)), 0.4);
    lev.assign(N, 1);
  }
  void run() {
    cov_(cv.data(), cvu.data(), cosw.data(), &dfac, kern.data(), lat.data(), lon.data(), h.data(),
         &hrow, &hscan, lev.data(), &n, &m);
  }
  double& at(std::vector<double>& a, int i, int j) { return a[std::size_t((i - 1) + (j - 1) * n)]; }
};

// (1 + P)(1 - P)(1 - g)^2 (1 - r)^2 / ((1 + g)(1 + r)(1 - 2 P t + P^2)^(3/2)).
long double paired_closed_form(long double g, long double r, long double t) {
  const long double P = g * r;
  return (1 + P) * (1 - P) * (1 - g) * (1 - g) * (1 - r) * (1 - r) /
         ((1 + g) * (1 + r) * powl(1 - 2 * P * t + P * P, 1.5L));
}

TEST(CovarianceChecks, SymmetricAgainstClosedFormAndLevelSwapInvariant) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  covariance_run r(40, 3, -4.0);
  r.h = {0.2, 0.55, 0.8};
  for (int i = 0; i < r.n; ++i) {
    r.lat[std::size_t(i)] = u(rng);
    r.lon[std::size_t(i)] = 2.0 * u(rng);
    r.lev[std::size_t(i)] = 1 + i % 3;
  }
  covariance_run swapped = r;
  std::swap(swapped.lev[0], swapped.lev[1]);  // points 1 and 2: levels 1 and 2 trade places
  r.run();
  swapped.run();
  for (int i = 1; i <= r.n; ++i)
    for (int j = 1; j <= r.n; ++j) {
      EXPECT_TRUE(same_bits(r.at(r.cv, i, j), r.at(r.cv, j, i)));
      if (j < i) {  // below the diagonal: untouched
        EXPECT_EQ(r.at(r.cvu, i, j), -4.0);
        EXPECT_EQ(r.at(r.cosw, i, j), -4.0);
        EXPECT_EQ(r.at(r.kern, i, j), -4.0);
        continue;
      }
      const double g = r.h[std::size_t(r.lev[std::size_t(j - 1)] - 1)];
      const double rr = r.h[std::size_t(r.lev[std::size_t(i - 1)] - 1)];
      const double exact = double(paired_closed_form(g, rr, r.at(r.cosw, i, j)));
      EXPECT_LE(ulp_distance(r.at(r.kern, i, j), exact), 32) << i << "," << j;
    }
  // Swapping two points' levels changes the order of the pair factor's
  // divisions only: their covariance agrees to rounding.
  EXPECT_NEAR(r.at(r.cv, 1, 2), swapped.at(swapped.cv, 1, 2), 1e-14 * std::fabs(r.at(r.cv, 1, 2)));
  EXPECT_EQ(r.hrow, r.h[std::size_t(r.lev.back() - 1)]);
  EXPECT_EQ(r.hscan, r.h[2]);
}

TEST(CovarianceChecks, ZeroParametersAndSinglePoint) {
  covariance_run zero(2, 1, 0.0);
  zero.h[0] = 0.0;
  zero.lat = {0.3, -1.0};
  zero.lon = {0.0, 2.5};
  zero.run();
  const double unit = ((4.0 * 1.0) * kPiS) * kSqrt2S;
  for (double v : zero.cv) EXPECT_EQ(v, unit);

  covariance_run one(1, 1, 0.0);
  one.h[0] = 0.6;
  one.lat[0] = 0.7;
  one.run();
  EXPECT_NEAR(one.cosw[0], 1.0, 4e-16);
  EXPECT_EQ(one.cv[0], ((4.0 * one.kern[0]) * kPiS) * kSqrt2S);
  EXPECT_EQ(one.cvu[0], one.cv[0]);
}

TEST(CovarianceChecks, EmptyCountWritesOnlyTheThreeFirstElements) {
  covariance_run r(0, 2, 8.0);
  r.run();
  EXPECT_EQ(r.cv[0], 0.0);
  EXPECT_EQ(r.cosw[0], 0.0);
  EXPECT_EQ(r.cvu[0], 0.0);
  EXPECT_EQ(r.kern[0], 8.0);
  EXPECT_EQ(r.dfac, 11.0);
  EXPECT_EQ(r.hrow, 12.0);
  EXPECT_EQ(r.hscan, 13.0);
}

// A row point whose level names no table entry: nothing outside h is read,
// its covariances and hrow are NaN; with no levels at all hscan and dfac
// keep the caller's values.
TEST(CovarianceChecks, LevelsOutsideTheTableReadNothingOutsideIt) {
  covariance_run r(3, 2, 1.0);
  r.h = {0.3, 0.6};
  r.lat = {0.1, 0.2, 0.3};
  r.lev = {1, 2, 3};  // point 3 outside
  r.run();
  EXPECT_TRUE(std::isnan(r.hrow));
  EXPECT_TRUE(std::isnan(r.dfac));
  EXPECT_EQ(r.hscan, 0.6);
  EXPECT_FALSE(std::isnan(r.at(r.cv, 1, 2)));
  // Column 3 carries no level: its kernel keeps the caller's 1.0.
  EXPECT_EQ(r.at(r.kern, 1, 3), 1.0);
  EXPECT_EQ(r.at(r.cv, 1, 3), ((4.0 * 1.0) * kPiS) * kSqrt2S);

  covariance_run none(2, 0, 1.0);
  none.run();
  EXPECT_TRUE(std::isnan(none.hrow));
  EXPECT_EQ(none.hscan, 13.0);
  EXPECT_EQ(none.dfac, 11.0);
  EXPECT_EQ(none.kern[0], 1.0);
}

}  // namespace
}  // namespace sphkern_test
