// The design and covariance routines against their literal references, bit
// for bit on every argument and guard cell.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <limits>
#include <random>

#include "reference/reference.h"
#include "sphkern.h"
#include "support/guarded.h"
#include "support/sphere_cases.h"

namespace sphkern_test {
namespace {

// Each test builds a randomised set of arguments, copies it, passes one copy to the library
// routine and the other to its reference, then compares the two copies argument by argument. The
// copy must be made before either call, because the routines write into the arrays they are given.
// The two design routines share one case type and one sweep, while the covariance routine has its
// own case type, a sweep over sizes and a separate run on special longitudes. Each case is seeded
// with its own number, which is printed in the failure trace.
const std::int32_t kCounts[] = {-3, 0, 1, 2, 3, 5, 9, 40, 300};
const std::int32_t kLevelCounts[] = {-1, 0, 1, 4};

// Negative dimensions are clamped before multiplying, since a product of two negatives would look
// like a real size: -3 by -3 gives room(0), not room(9). The product is formed in 64 bits.
std::size_t matrix_room(std::int64_t rows, std::int64_t cols) {
  const std::int64_t r = rows > 0 ? rows : 0, c = cols > 0 ? cols : 0;
  return room(r * c);
}

// Widened before multiplying so the product cannot overflow. The limit is 12000 cells, so 40 by
// 300 still runs, and of the pairs drawn from kCounts only 300 by 300 (90000) is dropped.
bool too_large(std::int32_t a, std::int32_t b) { return std::int64_t{a} * b > 40 * 300; }

// Scalars are one-cell arrays because the routines take every argument by pointer, and this way
// they are compared like the matrices. The sweep relies on a copied case having cells of its own.
struct design_case {
  guarded<double> x, kern, cosw, clat, clon, olat, olon, h, lambda;
  guarded<std::int32_t> lev, p, q, m;
};

// The draws from rng come in a fixed order, so a seed always rebuilds the same case; reordering or
// adding a fill changes what every recorded seed stands for.
design_case make_design_case(std::int32_t p, std::int32_t q, std::int32_t m, bool ridge,
                             std::mt19937_64& rng) {
  design_case c;
  // The ridge matrix has p more rows than the plain one: with p=5 and q=9 it gets 14 rows instead
  // of 9.
  const std::int64_t x_rows = ridge ? std::int64_t{q} + p : q;
  c.x = guarded<double>(matrix_room(x_rows, p));
  c.kern = guarded<double>(matrix_room(p, q));
  c.cosw = guarded<double>(matrix_room(p, q));
  // Arrays start with random contents, so a cell that one side writes and the other leaves alone
  // shows up as a difference.
  fill_random(c.x, rng);
  fill_random(c.kern, rng);
  fill_random(c.cosw, rng);
  auto centers = random_radian_points(p, rng);
  auto obs = random_radian_points(q, rng);
  c.clat = centers.lat;
  c.clon = centers.lon;
  c.olat = obs.lat;
  c.olon = obs.lon;
  c.h = random_level_table(m, rng);
  c.lev = random_levels(p, m, 0.2, rng);
  c.lambda = guarded<double>(1);
  fill_random(c.lambda, rng);
  c.p = guarded<std::int32_t>(1);
  c.q = guarded<std::int32_t>(1);
  c.m = guarded<std::int32_t>(1);
  // The counts are filled first and set afterwards; the other way round, the random fill would
  // overwrite the sizes that the arrays were built for.
  fill_random(c.p, rng);
  fill_random(c.q, rng);
  fill_random(c.m, rng);
  c.p[0] = p;
  c.q[0] = q;
  c.m[0] = m;
  return c;
}

// Inputs are compared as well as results, so a stray write to an input by only one side is caught.
// The checks are EXPECTs, so one failure lists every argument that differs.
void expect_design_agrees(const design_case& fast, const design_case& ref) {
  EXPECT_TRUE(cells_agree("x", fast.x, ref.x));
  EXPECT_TRUE(cells_agree("kern", fast.kern, ref.kern));
  EXPECT_TRUE(cells_agree("cosw", fast.cosw, ref.cosw));
  EXPECT_TRUE(cells_agree("clat", fast.clat, ref.clat));
  EXPECT_TRUE(cells_agree("clon", fast.clon, ref.clon));
  EXPECT_TRUE(cells_agree("olat", fast.olat, ref.olat));
  EXPECT_TRUE(cells_agree("olon", fast.olon, ref.olon));
  EXPECT_TRUE(cells_agree("lev", fast.lev, ref.lev));
  EXPECT_TRUE(cells_agree("h", fast.h, ref.h));
  EXPECT_TRUE(cells_agree("lambda", fast.lambda, ref.lambda));
  EXPECT_TRUE(cells_agree("p", fast.p, ref.p));
  EXPECT_TRUE(cells_agree("q", fast.q, ref.q));
  EXPECT_TRUE(cells_agree("m", fast.m, ref.m));
}

// The design routines' signature, shared by ls_ (which ignores lambda) and
// ridge_, so that one sweep drives either against its reference.
using design_routine = void (*)(design_case&);

void run_ls(design_case& c) {
  ls_(c.x.data(), c.kern.data(), c.clat.data(), c.clon.data(), c.olat.data(), c.olon.data(),
      c.cosw.data(), c.lev.data(), c.h.data(), c.p.data(), c.q.data(), c.m.data());
}
void run_ref_ls(design_case& c) {
  sphkern_ref::ls(c.x.data(), c.kern.data(), c.clat.data(), c.clon.data(), c.olat.data(),
                  c.olon.data(), c.cosw.data(), c.lev.data(), c.h.data(), c.p.data(), c.q.data(),
                  c.m.data());
}
void run_ridge(design_case& c) {
  ridge_(c.x.data(), c.kern.data(), c.clat.data(), c.clon.data(), c.olat.data(), c.olon.data(),
         c.cosw.data(), c.lev.data(), c.h.data(), c.p.data(), c.q.data(), c.m.data(),
         c.lambda.data());
}
void run_ref_ridge(design_case& c) {
  sphkern_ref::ridge(c.x.data(), c.kern.data(), c.clat.data(), c.clon.data(), c.olat.data(),
                     c.olon.data(), c.cosw.data(), c.lev.data(), c.h.data(), c.p.data(), c.q.data(),
                     c.m.data(), c.lambda.data());
}

void sweep_design(bool ridge, design_routine fast_routine, design_routine reference,
                  std::uint64_t seed) {
  for (std::int32_t p : kCounts)
    for (std::int32_t q : kCounts)
      for (std::int32_t m : kLevelCounts) {
        // Skipping comes before the seed is advanced, so seeds number only the cases that run.
        if (too_large(p, q)) continue;
        // The increment comes first, so the traced seed is the one that built the case: a sweep
        // started at 0x15 uses 0x16 for its first case.
        std::mt19937_64 rng(++seed);
        SCOPED_TRACE(::testing::Message()
                     << "p=" << p << " q=" << q << " m=" << m << " seed=" << seed);
        design_case fast = make_design_case(p, q, m, ridge, rng);
        design_case ref = fast;
        fast_routine(fast);
        reference(ref);
        expect_design_agrees(fast, ref);
      }
}

TEST(DesignDifferential, LsAgreesWithReferenceBitForBit) {
  sweep_design(false, run_ls, run_ref_ls, 0x15u);
}

TEST(DesignDifferential, RidgeAgreesWithReferenceBitForBit) {
  sweep_design(true, run_ridge, run_ref_ridge, 0x2100u);
}

struct covariance_case {
  guarded<double> cv, cvu, cosw, dfac, kern, lat, lon, h, hrow, hscan;
  guarded<std::int32_t> lev, n, m;
};

// The four matrices are n by n, and outside is handed to random_levels, where the design cases use
// a fixed 0.2.
covariance_case make_covariance_case(std::int32_t n, std::int32_t m, double outside,
                                     std::mt19937_64& rng) {
  covariance_case c;
  for (guarded<double>* g : {&c.cv, &c.cvu, &c.cosw, &c.kern}) {
    *g = guarded<double>(matrix_room(n, n));
    fill_random(*g, rng);
  }
  // These are single cells passed by pointer; random starting values expose a write made by only
  // one side.
  for (guarded<double>* g : {&c.dfac, &c.hrow, &c.hscan}) {
    *g = guarded<double>(1);
    fill_random(*g, rng);
  }
  auto pts = random_radian_points(n, rng);
  c.lat = pts.lat;
  c.lon = pts.lon;
  c.h = random_level_table(m, rng);
  c.lev = random_levels(n, m, outside, rng);
  c.n = guarded<std::int32_t>(1);
  c.m = guarded<std::int32_t>(1);
  fill_random(c.n, rng);
  fill_random(c.m, rng);
  c.n[0] = n;
  c.m[0] = m;
  return c;
}

void run_cov(covariance_case& c) {
  cov_(c.cv.data(), c.cvu.data(), c.cosw.data(), c.dfac.data(), c.kern.data(), c.lat.data(),
       c.lon.data(), c.h.data(), c.hrow.data(), c.hscan.data(), c.lev.data(), c.n.data(),
       c.m.data());
}

void run_ref_cov(covariance_case& c) {
  sphkern_ref::cov(c.cv.data(), c.cvu.data(), c.cosw.data(), c.dfac.data(), c.kern.data(),
                   c.lat.data(), c.lon.data(), c.h.data(), c.hrow.data(), c.hscan.data(),
                   c.lev.data(), c.n.data(), c.m.data());
}

// Longitudes whose differences test every sign and special: equal values
// and zeros of both signs (the sign of a zero difference depends on the
// rounding mode), infinities, and in the last row block only, NaNs of both
// signs (which NaN a subtraction returns depends on its operand order).  In
// all four rounding modes.
TEST(CovarianceDifferential, CovAgreesWithReferenceOnSpecialLongitudesInEveryRounding) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double specials[] = {0.0, -0.0, inf, -inf, 1.0, -1.0, 0.1, 3.0};
  const double last_block_specials[] = {nan, -nan, 0.0, -0.0};
  std::uint64_t seed = 0xc05u;
  for (int rounding : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    // 300 rows leave a partial block after row 255, which is where the NaNs go.
    const std::int32_t n = 300;
    std::mt19937_64 rng(++seed);
    SCOPED_TRACE(::testing::Message() << "rounding " << rounding << " seed=" << seed);
    covariance_case fast = make_covariance_case(n, 3, 0.0, rng);
    // Every third longitude is replaced and the others stay random. Index 24 gets specials[0]
    // again, as index 0 did, which gives equal pairs; the first index past the boundary is 258,
    // where 86 % 4 = 2 picks 0.0, and the first NaN lands at 264.
    for (int i = 0; i < n; i += 3) {
      const bool last_block = i >= 256;
      fast.lon[i] = last_block ? last_block_specials[(i / 3) % 4] : specials[(i / 3) % 8];
    }
    covariance_case ref = fast;
    // The case is built before the mode changes and compared after it is restored, so only the two
    // routine calls run under the tested rounding. If the mode cannot be set, the test stops
    // before calling either.
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(rounding), 0);
    run_cov(fast);
    run_ref_cov(ref);
    std::fesetround(saved);
    EXPECT_TRUE(cells_agree("cv", fast.cv, ref.cv));
    EXPECT_TRUE(cells_agree("cvu", fast.cvu, ref.cvu));
    EXPECT_TRUE(cells_agree("cosw", fast.cosw, ref.cosw));
    EXPECT_TRUE(cells_agree("kern", fast.kern, ref.kern));
  }
}

TEST(CovarianceDifferential, CovAgreesWithReferenceBitForBit) {
  std::uint64_t seed = 0xc0u;
  const std::int32_t level_counts[] = {-1, 0, 1, 3, 9, 300};
  const double outside_shares[] = {0.0, 0.15};
  for (std::int32_t n : kCounts)
    for (std::int32_t m : level_counts)
      for (double outside : outside_shares) {
        // Only the largest pairing, n and m both 300, is left out; each is still run at 300 with
        // the smaller values of the other.
        if (n >= 300 && m >= 300) continue;
        std::mt19937_64 rng(++seed);
        SCOPED_TRACE(::testing::Message()
                     << "n=" << n << " m=" << m << " outside=" << outside << " seed=" << seed);
        covariance_case fast = make_covariance_case(n, m, outside, rng);
        covariance_case ref = fast;
        run_cov(fast);
        run_ref_cov(ref);
        EXPECT_TRUE(cells_agree("cv", fast.cv, ref.cv));
        EXPECT_TRUE(cells_agree("cvu", fast.cvu, ref.cvu));
        EXPECT_TRUE(cells_agree("cosw", fast.cosw, ref.cosw));
        EXPECT_TRUE(cells_agree("kern", fast.kern, ref.kern));
        EXPECT_TRUE(cells_agree("dfac", fast.dfac, ref.dfac));
        EXPECT_TRUE(cells_agree("hrow", fast.hrow, ref.hrow));
        EXPECT_TRUE(cells_agree("hscan", fast.hscan, ref.hscan));
        EXPECT_TRUE(cells_agree("lat", fast.lat, ref.lat));
        EXPECT_TRUE(cells_agree("lon", fast.lon, ref.lon));
        EXPECT_TRUE(cells_agree("h", fast.h, ref.h));
        EXPECT_TRUE(cells_agree("lev", fast.lev, ref.lev));
        EXPECT_TRUE(cells_agree("n", fast.n, ref.n));
        EXPECT_TRUE(cells_agree("m", fast.m, ref.m));
      }
}

}  // namespace
}  // namespace sphkern_test
