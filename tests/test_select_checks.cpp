// Checks of the selection routines that do not lean on the literal
// reference: an independent distance formula, the relation between marking
// and clearing, claims by successive boundary points, ties, and the two
// mends (no mark without a qualifying point; a point at the boundary
// point's own position is at distance 0).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sphkern.h"
#include "support/guarded.h"
#include "support/select_cases.h"

namespace sphkern_test {
namespace {

constexpr double PI_S = 3.1415929794311523;

// A call's arguments in plain vectors, the point lists column-major.
struct call {
  std::vector<double> pts, bnd, cosw, dist;
  std::vector<std::int32_t> mark;
  double dmin = -7.0, bcolat = -7.0, blon = -7.0, radius = 0.0;
  std::int32_t inear = -7, n = 0, nb = 0, code = 1;

  call(const std::vector<degrees>& data, const std::vector<degrees>& boundary, double r,
       std::int32_t c)
      : radius(r), n(std::int32_t(data.size())), nb(std::int32_t(boundary.size())), code(c) {
    pts = list_of(data);
    bnd = list_of(boundary);
    cosw.assign(room(n), -5.0);
    dist.assign(room(n), -5.0);
    mark.assign(room(n), 0);
  }
  static std::vector<double> list_of(const std::vector<degrees>& p) {
    std::vector<double> l(room(2 * std::int64_t(p.size())), 0.0);
    for (std::size_t i = 0; i < p.size(); ++i) {
      l[i] = p[i].lat;
      l[i + p.size()] = p[i].lon;
    }
    return l;
  }
  void disboun() {
    disboun_(pts.data(), bnd.data(), cosw.data(), dist.data(), &dmin, mark.data(), &bcolat, &blon,
             &radius, &inear, &n, &nb, &code);
  }
  void sedisboun() {
    sedisboun_(pts.data(), bnd.data(), cosw.data(), dist.data(), &dmin, mark.data(), &bcolat, &blon,
               &radius, &inear, &n, &nb, &code);
  }
  void seselc() {
    seselc_(pts.data(), bnd.data(), cosw.data(), dist.data(), mark.data(), &bcolat, &blon, &radius,
            &n, &nb, &code);
  }
};

// Haversine great-circle distance in long double, on the library's own
// radian coordinates: colatitude (90 - lat) * PI_S / 180, so latitude
// pi/2 minus that, and longitude lon * PI_S / 180.
long double haversine(degrees a, degrees b) {
  const long double k = static_cast<long double>(PI_S) / 180.0L;
  const long double half_pi = std::acos(-1.0L) / 2.0L;
  const long double phi_a = half_pi - (90.0L - a.lat) * k;
  const long double phi_b = half_pi - (90.0L - b.lat) * k;
  const long double dphi = phi_b - phi_a, dlam = (b.lon - a.lon) * k;
  const long double s1 = std::sin(dphi / 2.0L), s2 = std::sin(dlam / 2.0L);
  const long double h = s1 * s1 + std::cos(phi_a) * std::cos(phi_b) * s2 * s2;
  return 2.0L * std::asin(std::sqrt(h));
}

TEST(SelectChecks, DistanceAcrossTheAntimeridianMatchesHaversine) {
  const degrees b{10.0, 170.0}, p{10.0, -170.0};
  const long double expected = haversine(b, p);
  EXPECT_NEAR(double(expected), 0.3437, 1e-4);  // about 19.7 degrees, from 340 of longitude
  call m({p}, {b}, 1.0, 3);
  m.disboun();
  EXPECT_NEAR(m.dist[0], double(expected), 1e-12);
  EXPECT_EQ(m.mark[0], 3);
  EXPECT_EQ(m.inear, 1);
  EXPECT_EQ(m.dmin, m.dist[0]);
  call c({p}, {b}, 1.0, 3);
  c.mark[0] = 3;
  c.seselc();  // the negated-longitude form gives the same distance
  EXPECT_EQ(c.dist[0], m.dist[0]);
  EXPECT_EQ(c.mark[0], 0);
}

TEST(SelectChecks, SweepOfDistancesMatchesHaversine) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 2000; ++k) {
    const degrees b{std::asin(2 * u(rng) - 1) * 57.29577951308232, (u(rng) - 0.5) * 1080.0};
    const degrees p{std::asin(2 * u(rng) - 1) * 57.29577951308232, (u(rng) - 0.5) * 1080.0};
    call m({p}, {b}, 4.0, 1);
    m.disboun();
    // acos of a cosine with rounding error e is off by about e / sin(d).
    const double tol = 1e-15 / std::max(std::sin(m.dist[0]), 1e-8) + 1e-13;
    ASSERT_NEAR(m.dist[0], double(haversine(b, p)), tol) << k;
  }
}

TEST(SelectChecks, ClearingWithTheMarkingRadiusClearsEveryMarkSet) {
  for (double radius : {0.0, 1e-7, 0.02, 0.05, 0.3}) {
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
      std::mt19937_64 rng(seed);
      std::vector<degrees> boundary;
      for (int i = 0; i < 40; ++i) boundary.push_back(random_boundary_point(rng));
      // Points at the latitudes where a point's cosine with itself rounds
      // above 1 as well: only the clamp lets radius 0 reach them.
      boundary.push_back({-18.0, 30.0});
      boundary.push_back({-67.0, -100.0});
      guarded<double> list(list_room(600));
      fill_data_points(list, 600, boundary, 3.0, rng);
      std::vector<degrees> data;
      for (int j = 1; j <= 600; ++j) data.push_back(get_point(list, 600, j));
      data.push_back({-18.0, 30.0});
      data.push_back({-67.0, -100.0 + 360.0});
      call m(data, boundary, radius, 6);
      for (std::size_t j = 0; j < m.mark.size(); ++j) m.mark[j] = std::int32_t(j % 3);
      m.disboun();
      std::vector<std::int32_t> expected = m.mark;
      int marked = 0;
      for (std::int32_t& v : expected)
        if (v == 6) v = 0, ++marked;
      EXPECT_GT(marked, 0);
      m.seselc();
      for (std::size_t j = 0; j < m.mark.size(); ++j)
        ASSERT_EQ(m.mark[j], expected[j]) << "radius " << radius << " seed " << seed << " j " << j;
    }
  }
}

TEST(SelectChecks, SecondBoundaryPointClaimsTheNextNearest) {
  // Boundary points B1 and B2 both have p1 nearest, then p2, then p3.
  const degrees p3{25.0, 40.0}, p1{20.5, 40.0}, p2{21.0, 40.0};
  const std::vector<degrees> data{p3, p1, p2};
  const std::vector<degrees> boundary{{20.0, 40.0}, {20.1, 40.0}};
  call s(data, boundary, 0.2, 9);
  s.sedisboun();
  EXPECT_EQ(s.mark, (std::vector<std::int32_t>{0, 9, 9}));
  EXPECT_EQ(s.inear, 3);
  EXPECT_NEAR(s.dmin, 0.9 * PI_S / 180.0, 1e-9);
  // Only p3 and p2 competed in the last pass; p1's entries are from the
  // pass that claimed it.
  EXPECT_NEAR(s.dist[1], 0.5 * PI_S / 180.0, 1e-9);

  call d(data, boundary, 0.2, 9);
  d.disboun();  // every point competes: both boundary points mark p1
  EXPECT_EQ(d.mark, (std::vector<std::int32_t>{0, 9, 0}));
  EXPECT_EQ(d.inear, 2);

  call z(data, boundary, 0.2, 0);  // code 0: the claimed point competes again
  z.mark = {0, 0, 0};
  z.sedisboun();
  EXPECT_EQ(z.inear, 2);
}

TEST(SelectChecks, EqualDistancesGoToTheLaterPoint) {
  // Mirror images about longitude 0 are at exactly equal distances.
  for (bool swapped : {false, true}) {
    const degrees east{30.0, 1.0}, west{30.0, -1.0};
    call m({swapped ? west : east, swapped ? east : west, {30.0, 5.0}}, {{30.5, 0.0}}, 0.1, 4);
    m.disboun();
    ASSERT_EQ(m.dist[0], m.dist[1]);
    EXPECT_EQ(m.inear, 2);
    EXPECT_EQ(m.mark, (std::vector<std::int32_t>{0, 4, 0}));
  }
}

TEST(SelectChecks, NoQualifyingPointMarksNothing) {
  // Far points, no points, a NaN radius: marks and their neighbours stay.
  struct situation {
    std::vector<degrees> data;
    double radius;
  };
  const situation cases[] = {
      {{{0.0, 0.0}, {10.0, 10.0}}, 1e-3},
      {{}, 1.0},
      {{{45.0, 45.0}, {45.0, 45.0}}, std::numeric_limits<double>::quiet_NaN()}};
  for (const situation& s : cases) {
    for (int r = 0; r < 2; ++r) {
      guarded<std::int32_t> mark(room(std::int64_t(s.data.size())));
      for (std::int32_t& v : mark.cells()) v = 0;
      call m(s.data, {{45.0, 45.0}, {-45.0, 100.0}, {45.0, 45.0}}, s.radius, 2);
      if (r == 0)
        disboun_(m.pts.data(), m.bnd.data(), m.cosw.data(), m.dist.data(), &m.dmin, mark.data(),
                 &m.bcolat, &m.blon, &m.radius, &m.inear, &m.n, &m.nb, &m.code);
      else
        sedisboun_(m.pts.data(), m.bnd.data(), m.cosw.data(), m.dist.data(), &m.dmin, mark.data(),
                   &m.bcolat, &m.blon, &m.radius, &m.inear, &m.n, &m.nb, &m.code);
      for (std::int32_t v : mark.cells()) EXPECT_EQ(v, 0);  // guard cells (mark(0)) too
      EXPECT_EQ(m.inear, 0);
      EXPECT_EQ(m.dmin, PI_S);
    }
  }
}

TEST(SelectChecks, PointAtTheBoundaryPointsOwnPositionIsAtDistanceZero) {
  // At latitude -18 the cosine of a point with itself rounds to 1 + 1 ulp.
  const degrees b{-18.0, 30.0};
  call m({b, {-18.0, 30.0 - 720.0}}, {b}, 0.0, 5);
  m.disboun();
  EXPECT_EQ(m.cosw[0], std::nextafter(1.0, 2.0));  // the cosine as computed
  EXPECT_EQ(m.dist[0], 0.0);
  EXPECT_EQ(m.inear, 1);
  EXPECT_EQ(m.mark[0], 5);
  m.seselc();
  EXPECT_EQ(m.mark[0], 0);
}

TEST(SelectChecks, NanCosineStaysNanAndNeverQualifies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  call m({{nan, 10.0}, {10.0, nan}}, {{10.0, 10.0}}, std::numeric_limits<double>::infinity(), 5);
  m.disboun();
  EXPECT_TRUE(std::isnan(m.cosw[0]) && std::isnan(m.cosw[1]));
  EXPECT_TRUE(std::isnan(m.dist[0]) && std::isnan(m.dist[1]));
  EXPECT_EQ(m.mark, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(m.inear, 0);
  m.mark = {5, 5};
  m.seselc();
  EXPECT_EQ(m.mark, (std::vector<std::int32_t>{5, 5}));
}

}  // namespace
}  // namespace sphkern_test
