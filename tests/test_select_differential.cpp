// The selection routines against their literal references, bit for bit on
// every argument and guard cell: marks, work vectors and scalars.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "support/guarded.h"
#include "support/select_cases.h"

namespace sphkern_test {
namespace {

const std::int32_t kCounts[] = {-2, 0, 1, 2, 3, 7, 40, 300};
const std::int32_t kBoundaryCounts[] = {-1, 0, 1, 2, 5, 30};
const std::int32_t kCodes[] = {0, 5};
const routine kRoutines[] = {routine::disboun, routine::sedisboun, routine::seselc};

// Radii of every kind that matters: none qualifying, only distance 0,
// tiny, ordinary, the whole sphere, NaN, and exactly a computed distance of
// the case with its two neighbours.
enum class radius_kind {
  negative,
  minus_zero,
  zero,
  tiny,
  ordinary,
  wide,
  pi_s,
  infinite,
  nan,
  exact,
  exact_below,
  exact_above
};
const radius_kind kRadii[] = {
    radius_kind::negative, radius_kind::minus_zero,  radius_kind::zero,
    radius_kind::tiny,     radius_kind::ordinary,    radius_kind::wide,
    radius_kind::pi_s,     radius_kind::infinite,    radius_kind::nan,
    radius_kind::exact,    radius_kind::exact_below, radius_kind::exact_above};

// A computed distance between some boundary point and some data point of
// the case (not NaN), or 0.05 when there is none.
double some_computed_distance(const select_case& c, std::mt19937_64& rng) {
  const std::int32_t n = c.count(), nb = c.bcount();
  if (n <= 0 || nb <= 0) return 0.05;
  std::uniform_int_distribution<std::int32_t> pick_j(1, n), pick_i(1, nb);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const double d =
        computed_distance(get_point(c.bnd, nb, pick_i(rng)), get_point(c.pts, n, pick_j(rng)));
    if (!std::isnan(d) && d < 0.3) return d;
  }
  return 0.05;
}

double radius_of(radius_kind kind, const select_case& c, std::mt19937_64& rng) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (kind) {
    case radius_kind::negative:
      return -0.5;
    case radius_kind::minus_zero:
      return -0.0;
    case radius_kind::zero:
      return 0.0;
    case radius_kind::tiny:
      return 2e-8;
    case radius_kind::ordinary:
      return 0.05;
    case radius_kind::wide:
      return 1.2;
    case radius_kind::pi_s:
      return 3.1415929794311523;
    case radius_kind::infinite:
      return inf;
    case radius_kind::nan:
      return std::numeric_limits<double>::quiet_NaN();
    case radius_kind::exact:
      return some_computed_distance(c, rng);
    case radius_kind::exact_below:
      return std::nextafter(some_computed_distance(c, rng), -inf);
    case radius_kind::exact_above:
      return std::nextafter(some_computed_distance(c, rng), inf);
  }
  return 0.0;
}

TEST(SelectDifferential, EveryRoutineAgreesWithItsReferenceBitForBit) {
  std::uint64_t seed = 0x5e1ec7u;
  int radius_index = 0;
  for (routine r : kRoutines)
    for (std::int32_t n : kCounts)
      for (std::int32_t nb : kBoundaryCounts)
        for (std::int32_t code : kCodes)
          for (radius_kind kind : kRadii) {
            std::mt19937_64 rng(++seed);
            // Spread of data points around boundary points, in degrees: from
            // well inside the ordinary radius (2.9 degrees) to far outside.
            const double spreads[] = {0.5, 3.0, 20.0};
            const double spread = spreads[++radius_index % 3];
            select_case fast = make_select_case(n, nb, code, spread, rng);
            fast.radius[0] = radius_of(kind, fast, rng);
            SCOPED_TRACE(::testing::Message() << name_of(r) << " n=" << n << " nb=" << nb
                                              << " code=" << code << " radius=" << fast.radius[0]
                                              << " spread=" << spread << " seed=" << seed);
            select_case ref = fast;
            run_fast(r, fast);
            run_reference(r, ref);
            ASSERT_TRUE(cases_agree(fast, ref));
          }
}

// One mark vector through a chain of calls: marking with one code, marking
// the unmarked with another, then clearing each code with its own boundary
// points and radius.  Every call of the chain must agree on everything.
TEST(SelectDifferential, ChainsOnOneMarkVectorAgree) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed * 7919u);
    std::uniform_int_distribution<std::int32_t> count(0, 200), bcount(1, 25);
    const std::int32_t n = count(rng);
    const double radii[] = {0.0, 0.01, 0.05, 0.2, 2.0};
    struct step {
      routine r;
      std::int32_t code;
    };
    const step chain[] = {{routine::disboun, 3}, {routine::sedisboun, 4}, {routine::sedisboun, 0},
                          {routine::seselc, 3},  {routine::seselc, 4},    {routine::seselc, 0}};
    select_case fast = make_select_case(n, bcount(rng), 3, 3.0, rng);
    fill_marks(fast.mark, 3, 0.8, 0.1, rng);
    for (const step& s : chain) {
      SCOPED_TRACE(::testing::Message() << "seed=" << seed << " n=" << n << " step " << name_of(s.r)
                                        << " code=" << s.code);
      // Fresh boundary points, counts and radius for each step; the data
      // points, work vectors and marks carry over (both sides agreed on
      // them after the previous step).
      select_case next = make_select_case(n, bcount(rng), s.code, 3.0, rng);
      next.pts = fast.pts;
      next.cosw = fast.cosw;
      next.dist = fast.dist;
      next.mark = fast.mark;
      next.radius[0] = radii[std::size_t(rng() % 5)];
      fast = next;
      select_case ref = next;
      run_fast(s.r, fast);
      run_reference(s.r, ref);
      ASSERT_TRUE(cases_agree(fast, ref));
    }
  }
}

// A larger seeded sweep through the exported routines, up to 10^5 data
// points, where the routines' own choice takes the spatial index for most
// cases: uniform, clustered, polar and antimeridian layouts, radii from
// tiny to past the switch to the scan, exact computed distances.
TEST(SelectDifferential, LargeSweepAgrees) {
  const layout layouts[] = {layout::uniform, layout::clustered, layout::polar,
                            layout::antimeridian};
  struct size {
    std::int32_t n, nb;
  };
  const size sizes[] = {{2000, 40}, {20000, 12}, {100000, 4}};
  const double inf = std::numeric_limits<double>::infinity();
  for (std::uint64_t seed = 1; seed <= 36; ++seed) {
    std::mt19937_64 rng(seed * 1000003u);
    const size sz = sizes[seed % 3];
    const layout kind = layouts[(seed / 3) % 4];
    const routine r = kRoutines[seed % 3 == 0 ? (seed / 12) % 3 : seed % 3];
    const std::int32_t code = seed % 7 == 0 ? 0 : 5;
    select_case fast = make_layout_case(kind, sz.n, sz.nb, code, 1.5, rng);
    const double exact = some_computed_distance(fast, rng);
    const double radii[] = {1e-8,
                            0.003,
                            0.05,
                            0.4,
                            1.2,
                            exact,
                            std::nextafter(exact, -inf),
                            std::nextafter(exact, inf),
                            std::numeric_limits<double>::quiet_NaN()};
    fast.radius[0] = radii[rng() % 9];
    SCOPED_TRACE(::testing::Message()
                 << name_of(r) << " layout " << int(kind) << " n=" << sz.n << " nb=" << sz.nb
                 << " code=" << code << " radius=" << fast.radius[0] << " seed=" << seed);
    select_case ref = fast;
    run_fast(r, fast);
    run_reference(r, ref);
    ASSERT_TRUE(cases_agree(fast, ref));
  }
}

}  // namespace
}  // namespace sphkern_test
