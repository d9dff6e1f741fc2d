// Both mechanisms of the earlier passes, the candidate scan and the spatial
// index, forced on every case, against the literal references bit for bit.
// Small counts, radii of every kind and odd coordinates reach the index
// here, where the routines' own choice would take the scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "select/index.h"
#include "select/select.h"
#include "support/select_cases.h"

namespace sphkern_test {
namespace {

using sphkern::select::strategy;

// Runs one routine on the case's own arrays through non-owning views, so whatever it writes lands
// in c, where cases_agree can compare it with a reference run. The strategy is passed along
// explicitly, which lets a test force a mechanism that the routine might not choose itself.
void run_with(routine r, select_case& c, strategy how) {
  using sphkern::point_list;
  using sphkern::vector_view;
  // The counts go on exactly as the case holds them, without clamping, so the routines themselves
  // have to cope with the -1 and 0 that the tests supply.
  const std::int32_t n = c.n[0], nb = c.nb[0];
  const point_list pts(c.pts.data(), n), bnd(c.bnd.data(), nb);
  const vector_view<double> cosw(c.cosw.data(), n), dist(c.dist.data(), n);
  const vector_view<std::int32_t> mark(c.mark.data(), n);
  // Clearing takes neither dmin nor inear, so seselc builds its own argument pack and returns
  // early; the two marking routines share the one below.
  if (r == routine::seselc) {
    sphkern::select::clear_within({pts, bnd, cosw, dist, mark, c.bcolat.data(), c.blon.data(),
                                   c.radius[0], n, nb, c.code[0], how});
    return;
  }
  const sphkern::select::marking_arguments a{pts,
                                             bnd,
                                             cosw,
                                             dist,
                                             c.dmin.data(),
                                             mark,
                                             c.bcolat.data(),
                                             c.blon.data(),
                                             c.radius[0],
                                             c.inear.data(),
                                             n,
                                             nb,
                                             c.code[0],
                                             how};
  if (r == routine::disboun) sphkern::select::mark_nearest(a);
  else sphkern::select::mark_nearest_unmarked(a);
}

// The order matters: the large-layout test picks a routine by index, so reordering changes what
// each seed tests.
const routine kRoutines[] = {routine::disboun, routine::sedisboun, routine::seselc};
const strategy kStrategies[] = {strategy::candidate_scan, strategy::spatial_index};

// Picks a distance that really occurs between a boundary point and a data point of the case. Used
// as a radius, it puts at least one pair exactly on the limit, where a wrong comparison or a
// last-bit difference shows. Up to 50 random pairs are tried for one below 0.3; failing that, or
// with no points, the result is 0.05.
double some_distance(const select_case& c, std::mt19937_64& rng) {
  const std::int32_t n = c.count(), nb = c.bcount();
  // This also keeps the remainders below from dividing by zero.
  if (n <= 0 || nb <= 0) return 0.05;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // get_point is given indices from 1 to the count, hence the 1 added to each remainder.
    const double d = computed_distance(get_point(c.bnd, nb, std::int32_t(1 + rng() % nb)),
                                       get_point(c.pts, n, std::int32_t(1 + rng() % n)));
    if (!std::isnan(d) && d < 0.3) return d;
  }
  return 0.05;
}

TEST(SelectStrategies, BothMechanismsAgreeWithTheReference) {
  const std::int32_t counts[] = {-1, 0, 1, 2, 3, 9, 60, 700};
  const std::int32_t bcounts[] = {0, 1, 2, 3, 17};
  const double inf = std::numeric_limits<double>::infinity();
  std::uint64_t seed = 0x1de7u;
  for (routine r : kRoutines)
    for (strategy how : kStrategies)
      for (std::int32_t n : counts)
        for (std::int32_t nb : bcounts)
          for (std::int32_t code : {0, 5})
            for (int kind = 0; kind < 11; ++kind) {
              // Each of the 5280 cases has its own seed, the one printed in the trace, so a
              // failing case's generator can be rebuilt from the message.
              std::mt19937_64 rng(++seed);
              const double spreads[] = {0.5, 3.0, 30.0};
              select_case fast = make_select_case(n, nb, code, spreads[seed % 3], rng);
              const double exact = some_distance(fast, rng);
              // The last entry moves one double away from the computed distance, its side chosen
              // by the seed's parity. With 11 kinds per pass and two codes, code 0 steps down
              // (first at seed 0x1de7 + 11, even) and code 5 steps up.
              const double radii[] = {-0.0,
                                      0.0,
                                      1e-9,
                                      0.01,
                                      0.05,
                                      0.5,
                                      1.7,
                                      inf,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      exact,
                                      std::nextafter(exact, (seed & 1) ? inf : -inf)};
              fast.radius[0] = radii[kind];
              SCOPED_TRACE(::testing::Message()
                           << name_of(r) << (how == strategy::spatial_index ? " index" : " scan")
                           << " n=" << n << " nb=" << nb << " code=" << code
                           << " radius=" << fast.radius[0] << " seed=" << seed);
              // Copied once the radius is set and before either run, because both work in place
              // and must start from identical input.
              select_case ref = fast;
              run_with(r, fast, how);
              run_reference(r, ref);
              ASSERT_TRUE(cases_agree(fast, ref));
            }
}

}  // namespace
}  // namespace sphkern_test

namespace sphkern_test {
namespace {

// Radii for large cases: tiny, small, ordinary, just below and above the
// radius where the routines stop considering the index, none, and exactly
// a computed distance with its neighbours.
double large_case_radius(int kind, const select_case& c, std::mt19937_64& rng) {
  const double inf = std::numeric_limits<double>::infinity();
  const double exact = some_distance(c, rng);
  switch (kind) {
    case 0:
      return 1e-7;
    case 1:
      return 0.004;
    case 2:
      return 0.05;
    case 3:
      return std::nextafter(1.0 - sphkern::select::point_index::MARGIN, 0.0);
    case 4:
      return 1.0 - sphkern::select::point_index::MARGIN;
    case 5:
      return std::numeric_limits<double>::quiet_NaN();
    case 6:
      return 0.0;
    case 7:
      return exact;
    case 8:
      return std::nextafter(exact, -inf);
    default:
      return std::nextafter(exact, inf);
  }
}

TEST(SelectStrategies, LargeLayoutsAgreeWithTheReference) {
  const layout layouts[] = {layout::uniform, layout::clustered, layout::polar,
                            layout::antimeridian};
  const strategy all[] = {strategy::candidate_scan, strategy::spatial_index, strategy::automatic};
  const std::int32_t counts[] = {700, 3000, 12000};
  const std::int32_t bcounts[] = {2, 5, 24};
  for (std::uint64_t seed = 1; seed <= 160; ++seed) {
    // Multiplying by an odd constant is one-to-one modulo 2^64, so the 160 generator seeds stay
    // distinct.
    std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ULL);
    // Layout and routine depend on the seed modulo 12, so any 12 consecutive seeds cover all 12
    // pairs: seed 7 gives layouts[3] with kRoutines[1]. Code 0 comes every fifth seed, and as 5
    // and 12 share no factor, it reaches every pair within 60 seeds.
    const layout kind = layouts[seed % 4];
    const routine r = kRoutines[(seed / 4) % 3];
    const std::int32_t n = counts[rng() % 3], nb = bcounts[rng() % 3];
    const std::int32_t code = (seed % 5 == 0) ? 0 : 5;
    const double spreads[] = {0.3, 2.0, 6.0};
    select_case base = make_layout_case(kind, n, nb, code, spreads[rng() % 3], rng);
    base.radius[0] = large_case_radius(int(rng() % 10), base, rng);
    // One reference run serves all three strategies, since each starts from a fresh copy of base.
    select_case ref = base;
    run_reference(r, ref);
    for (strategy how : all) {
      SCOPED_TRACE(::testing::Message()
                   << name_of(r) << " layout " << int(kind) << " strategy " << int(how)
                   << " n=" << n << " nb=" << nb << " code=" << code << " radius=" << base.radius[0]
                   << " seed=" << seed);
      select_case fast = base;
      run_with(r, fast, how);
      ASSERT_TRUE(cases_agree(fast, ref));
    }
  }
}

// Marking and clearing in turn on one mark vector, each call through the
// index, against the same chain of references.
TEST(SelectStrategies, IndexedChainsAgree) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed + 4242);
    const std::int32_t n = 5000;
    const routine steps[] = {routine::disboun, routine::sedisboun, routine::sedisboun,
                             routine::seselc, routine::seselc};
    // The two clearing steps use codes 3 and 4 again, the codes of the first two marking steps, so
    // they can meet marks made earlier in the chain.
    const std::int32_t codes[] = {3, 4, 0, 3, 4};
    select_case fast = make_layout_case(layout(seed % 4), n, 20, 3, 2.0, rng);
    fill_marks(fast.mark, 3, 0.9, 0.0, rng);
    for (int s = 0; s < 5; ++s) {
      // Each step draws a new boundary of 1 to 30 points and new remaining arrays; the per-point
      // arrays are then replaced by those of the chain. They fit because n is the same throughout.
      select_case next =
          make_layout_case(layout(seed % 4), n, 1 + int(rng() % 30), codes[s], 2.0, rng);
      next.pts = fast.pts;
      next.cosw = fast.cosw;
      next.dist = fast.dist;
      next.mark = fast.mark;
      const double radii[] = {0.0, 0.01, 0.05, 0.2};
      next.radius[0] = radii[rng() % 4];
      fast = next;
      // The reference starts from the marks the indexed run left in the previous step. Those were
      // already asserted equal to the reference's, so this is still the reference's own chain, and
      // a failure points to the step that caused it.
      select_case ref = next;
      SCOPED_TRACE(::testing::Message()
                   << "seed=" << seed << " step " << s << " " << name_of(steps[s]));
      run_with(steps[s], fast, strategy::spatial_index);
      run_reference(steps[s], ref);
      ASSERT_TRUE(cases_agree(fast, ref));
    }
  }
}

}  // namespace
}  // namespace sphkern_test
