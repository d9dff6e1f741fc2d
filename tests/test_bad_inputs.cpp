// What the routines do with inputs a careful caller would not pass: NaN and
// infinite coordinates, parameters and ridge values; negative, zero and
// one-element counts; levels that name no entry of the table.  Nothing is
// validated, so the promises are these: no crash, no store outside the
// cells the routine names as written (every array sits between guard cells
// and every input is compared byte for byte afterwards), NaN carried through
// the formulas to exactly the results that depend on it, and, where the
// routine defines it, the stated effect of an out-of-table level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "reference/field.h"
#include "reference/reference.h"
#include "reference/select.h"
#include "sphkern.h"
#include "support/guarded.h"
#include "support/sphere_cases.h"

namespace sphkern_test {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::int32_t INT32_MIN_ = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t INT32_MAX_ = std::numeric_limits<std::int32_t>::max();

// Every cell of `after` (guards included) has the bits of `before`, except
// the 0-based elements listed in `written`.
template <class T>
::testing::AssertionResult only_written(const char* name, const guarded<T>& before,
                                        const guarded<T>& after,
                                        const std::set<long long>& written) {
  for (std::size_t c = 0; c < before.cells().size(); ++c) {
    const long long k = static_cast<long long>(c) - static_cast<long long>(GUARD);
    if (written.count(k)) continue;
    if (!same_bits(before.cells()[c], after.cells()[c]))
      return ::testing::AssertionFailure()
             << name << " element " << k + 1 << " (1-based) was written: " << before.cells()[c]
             << " -> " << after.cells()[c];
  }
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult unchanged(const char* name, const guarded<T>& before,
                                     const guarded<T>& after) {
  return only_written(name, before, after, {});
}

// Against the reference: the same bits, or NaN on both sides.  Which NaN
// comes out where two NaNs of different sign meet (an input's +NaN and the
// -NaN of sin(inf)) is the operand order the compiler picked for a + or a *,
// so only NaN-ness is part of the result.
::testing::AssertionResult agrees(const char* name, const guarded<double>& fast,
                                  const guarded<double>& ref) {
  for (std::size_t c = 0; c < fast.cells().size(); ++c) {
    const double a = fast.cells()[c], b = ref.cells()[c];
    if (same_bits(a, b) || (std::isnan(a) && std::isnan(b))) continue;
    return ::testing::AssertionFailure()
           << name << " element " << static_cast<long long>(c) - static_cast<long long>(GUARD) + 1
           << ": fast " << a << ", reference " << b;
  }
  return ::testing::AssertionSuccess();
}

std::set<long long> all_cells(std::size_t count) {
  std::set<long long> s;
  for (std::size_t k = 0; k < count; ++k) s.insert(static_cast<long long>(k));
  return s;
}

guarded<std::int32_t> scalar_int(std::int32_t v) {
  guarded<std::int32_t> g(1);
  g.cells().assign(g.cells().size(), -77);
  g[0] = v;
  return g;
}

// ---------------------------------------------------------------------------
// The design matrices.

struct design {
  std::int32_t p, q, m;
  guarded<double> x, kern, cosw, clat, clon, olat, olon, h, lambda;
  guarded<std::int32_t> lev, P, Q, M;

  design(std::int32_t p_, std::int32_t q_, std::int32_t m_, bool ridge, std::uint64_t seed)
      : p(p_), q(q_), m(m_) {
    std::mt19937_64 rng(seed);
    const std::int64_t rows = ridge ? std::int64_t{q} + p : q;
    auto cells = [](std::int64_t r, std::int64_t c) {
      return room((r > 0 ? r : 0) * (c > 0 ? c : 0));
    };
    x = guarded<double>(cells(rows, p));
    kern = guarded<double>(cells(p, q));
    cosw = guarded<double>(cells(p, q));
    lambda = guarded<double>(1);
    for (guarded<double>* g : {&x, &kern, &cosw, &lambda}) fill_random(*g, rng);
    auto c = random_radian_points(p, rng);
    auto o = random_radian_points(q, rng);
    clat = c.lat, clon = c.lon, olat = o.lat, olon = o.lon;
    h = random_level_table(m, rng);
    lev = random_levels(p, m, 0.0, rng);
    P = scalar_int(p), Q = scalar_int(q), M = scalar_int(m);
  }
  std::size_t x_at(std::int64_t j, std::int64_t i) const {  // x(j, i), 1-based
    return std::size_t((j - 1) + (i - 1) * x_rows());
  }
  std::size_t work_at(std::int64_t i, std::int64_t j) const {  // kern(i, j), cosw(i, j)
    return std::size_t((i - 1) + (j - 1) * std::int64_t{p});
  }
  std::int64_t x_rows() const { return ridge_rows ? std::int64_t{q} + p : q; }
  bool ridge_rows = false;
};

void run_ls(design& d) {
  ls_(d.x.data(), d.kern.data(), d.clat.data(), d.clon.data(), d.olat.data(), d.olon.data(),
      d.cosw.data(), d.lev.data(), d.h.data(), d.P.data(), d.Q.data(), d.M.data());
}
void run_ridge(design& d) {
  ridge_(d.x.data(), d.kern.data(), d.clat.data(), d.clon.data(), d.olat.data(), d.olon.data(),
         d.cosw.data(), d.lev.data(), d.h.data(), d.P.data(), d.Q.data(), d.M.data(),
         d.lambda.data());
}
void run_ref_ls(design& d) {
  sphkern_ref::ls(d.x.data(), d.kern.data(), d.clat.data(), d.clon.data(), d.olat.data(),
                  d.olon.data(), d.cosw.data(), d.lev.data(), d.h.data(), d.P.data(), d.Q.data(),
                  d.M.data());
}

void expect_design_inputs_unchanged(const design& before, const design& after) {
  EXPECT_TRUE(unchanged("clat", before.clat, after.clat));
  EXPECT_TRUE(unchanged("clon", before.clon, after.clon));
  EXPECT_TRUE(unchanged("olat", before.olat, after.olat));
  EXPECT_TRUE(unchanged("olon", before.olon, after.olon));
  EXPECT_TRUE(unchanged("h", before.h, after.h));
  EXPECT_TRUE(unchanged("lev", before.lev, after.lev));
  EXPECT_TRUE(unchanged("lambda", before.lambda, after.lambda));
  EXPECT_TRUE(unchanged("p", before.P, after.P));
  EXPECT_TRUE(unchanged("q", before.Q, after.Q));
  EXPECT_TRUE(unchanged("m", before.M, after.M));
}

// A non-finite value in one center's coordinate, one observation's, or one
// level's parameter makes NaN of exactly the kernel values that use it:
// sin and cos of an infinity are NaN, and NaN passes through every
// operation of the cosine and the kernel.
TEST(BadInputs, NonFiniteDesignInputsMakeNaNOfExactlyTheValuesThatUseThem) {
  enum slot { CENTER_LAT, CENTER_LON, OBS_LAT, OBS_LON, PARAMETER };
  const slot slots[] = {CENTER_LAT, CENTER_LON, OBS_LAT, OBS_LON, PARAMETER};
  const double values[] = {NaN, -NaN, INF, -INF};
  const std::int32_t p = 4, q = 5, m = 3, bad = 2;  // bad center / observation / level
  std::uint64_t seed = 0xbad0;
  for (slot s : slots)
    for (double v : values) {
      SCOPED_TRACE(::testing::Message() << "slot " << s << " value " << v);
      design d(p, q, m, false, ++seed);
      for (std::int32_t i = 1; i <= p; ++i) d.lev[i - 1] = i <= m ? i : 1;  // every level in table
      d.h[0] = 0.25, d.h[1] = 0.5, d.h[2] = 0.75;
      if (s == CENTER_LAT) d.clat[bad - 1] = v;
      if (s == CENTER_LON) d.clon[bad - 1] = v;
      if (s == OBS_LAT) d.olat[bad - 1] = v;
      if (s == OBS_LON) d.olon[bad - 1] = v;
      if (s == PARAMETER) d.h[bad - 1] = v;
      const design before = d;
      design ref = d;
      run_ls(d);
      run_ref_ls(ref);
      expect_design_inputs_unchanged(before, d);
      EXPECT_TRUE(agrees("x", d.x, ref.x));
      EXPECT_TRUE(agrees("kern", d.kern, ref.kern));
      EXPECT_TRUE(agrees("cosw", d.cosw, ref.cosw));
      for (std::int32_t i = 1; i <= p; ++i)
        for (std::int32_t j = 1; j <= q; ++j) {
          const bool uses_bad = s == OBS_LAT || s == OBS_LON ? j == bad
                                : s == PARAMETER             ? d.lev[i - 1] == bad
                                                             : i == bad;
          const bool cosine_bad = s != PARAMETER && uses_bad;
          EXPECT_EQ(std::isnan(d.x[d.x_at(j, i)]), uses_bad) << "x(" << j << ", " << i << ")";
          if (i > 1 || j > 1 || p == 1)
            EXPECT_EQ(std::isnan(d.cosw[d.work_at(i, j)]), cosine_bad)
                << "cosw(" << i << ", " << j << ")";
        }
    }
}

// A level outside 1..m writes no kernel value: the center's column of x
// receives what kern held, and x(1, 1) the 0 that center 1's pass put in
// kern(1, 1).  With m <= 0 this holds for every center.
TEST(BadInputs, LevelsOutsideTheTableCopyWhatKernHeld) {
  const std::int32_t outside[] = {0, -1, 4, INT32_MIN_, INT32_MAX_};
  const std::int32_t level_counts[] = {3, 0, -2};
  std::uint64_t seed = 0x1e0;
  for (std::int32_t m : level_counts) {
    design d(5, 4, m, false, ++seed);
    for (std::int32_t i = 1; i <= 5; ++i) d.lev[i - 1] = outside[i - 1];
    const design before = d;
    run_ls(d);
    expect_design_inputs_unchanged(before, d);
    for (std::int32_t i = 1; i <= 5; ++i)
      for (std::int32_t j = 1; j <= 4; ++j) {
        const bool reset = i == 1 && j == 1;
        const double prior = reset ? 0.0 : before.kern[before.work_at(i, j)];
        EXPECT_TRUE(same_bits(d.x[d.x_at(j, i)], prior))
            << "m " << m << " x(" << j << ", " << i << ")";
        EXPECT_TRUE(same_bits(d.kern[d.work_at(i, j)], prior)) << "m " << m;
      }
  }
}

// The ridge value is stored as given, NaN payload and sign included.
TEST(BadInputs, RidgeStoresANonFiniteLambdaAsGiven) {
  const double lambdas[] = {NaN, -NaN, INF, -INF, std::numeric_limits<double>::denorm_min()};
  for (double lambda : lambdas) {
    design d(3, 2, 2, true, 0x71d);
    d.ridge_rows = true;
    d.lambda[0] = lambda;
    const design before = d;
    run_ridge(d);
    expect_design_inputs_unchanged(before, d);
    for (std::int32_t i = 1; i <= 3; ++i)
      EXPECT_TRUE(same_bits(d.x[d.x_at(2 + i, i)], lambda)) << "x(q + " << i << ", " << i << ")";
  }
}

// ---------------------------------------------------------------------------
// The covariance.

struct covariance {
  std::int32_t n, m;
  guarded<double> cv, cvu, cosw, dfac, kern, lat, lon, h, hrow, hscan;
  guarded<std::int32_t> lev, N, M;

  covariance(std::int32_t n_, std::int32_t m_, std::uint64_t seed) : n(n_), m(m_) {
    std::mt19937_64 rng(seed);
    const std::size_t nn = room(std::int64_t{n > 0 ? n : 0} * (n > 0 ? n : 0));
    for (guarded<double>* g : {&cv, &cvu, &cosw, &kern}) *g = guarded<double>(nn);
    for (guarded<double>* g : {&dfac, &hrow, &hscan}) *g = guarded<double>(1);
    for (guarded<double>* g : {&cv, &cvu, &cosw, &kern, &dfac, &hrow, &hscan}) fill_random(*g, rng);
    auto pts = random_radian_points(n, rng);
    lat = pts.lat, lon = pts.lon;
    h = random_level_table(m, rng);
    lev = random_levels(n, m, 0.0, rng);
    N = scalar_int(n), M = scalar_int(m);
  }
  std::size_t at(std::int64_t i, std::int64_t j) const {
    return std::size_t((i - 1) + (j - 1) * std::int64_t{n});
  }
};

void run_cov(covariance& c) {
  cov_(c.cv.data(), c.cvu.data(), c.cosw.data(), c.dfac.data(), c.kern.data(), c.lat.data(),
       c.lon.data(), c.h.data(), c.hrow.data(), c.hscan.data(), c.lev.data(), c.N.data(),
       c.M.data());
}
void run_ref_cov(covariance& c) {
  sphkern_ref::cov(c.cv.data(), c.cvu.data(), c.cosw.data(), c.dfac.data(), c.kern.data(),
                   c.lat.data(), c.lon.data(), c.h.data(), c.hrow.data(), c.hscan.data(),
                   c.lev.data(), c.N.data(), c.M.data());
}

void expect_covariance_inputs_unchanged(const covariance& before, const covariance& after) {
  EXPECT_TRUE(unchanged("lat", before.lat, after.lat));
  EXPECT_TRUE(unchanged("lon", before.lon, after.lon));
  EXPECT_TRUE(unchanged("h", before.h, after.h));
  EXPECT_TRUE(unchanged("lev", before.lev, after.lev));
  EXPECT_TRUE(unchanged("n", before.N, after.N));
  EXPECT_TRUE(unchanged("m", before.M, after.M));
}

void expect_covariance_agrees(const covariance& fast, const covariance& ref) {
  EXPECT_TRUE(agrees("cv", fast.cv, ref.cv));
  EXPECT_TRUE(agrees("cvu", fast.cvu, ref.cvu));
  EXPECT_TRUE(agrees("cosw", fast.cosw, ref.cosw));
  EXPECT_TRUE(agrees("kern", fast.kern, ref.kern));
  EXPECT_TRUE(agrees("dfac", fast.dfac, ref.dfac));
  EXPECT_TRUE(agrees("hrow", fast.hrow, ref.hrow));
  EXPECT_TRUE(agrees("hscan", fast.hscan, ref.hscan));
}

// A non-finite coordinate or parameter of point b makes NaN of row b and
// column b of the covariance, in both triangles, and of nothing else.
TEST(BadInputs, NonFinitePointPoisonsItsRowAndColumnOfTheCovariance) {
  const double values[] = {NaN, INF, -INF};
  const std::int32_t n = 5, m = 2, b = 3;
  std::uint64_t seed = 0xc0bad;
  for (int slot = 0; slot < 3; ++slot)
    for (double v : values) {
      SCOPED_TRACE(::testing::Message() << "slot " << slot << " value " << v);
      covariance c(n, m, ++seed);
      c.h[0] = 0.3, c.h[1] = 0.6;
      for (std::int32_t i = 1; i <= n; ++i) c.lev[i - 1] = i == b ? 2 : 1;
      if (slot == 0) c.lat[b - 1] = v;
      if (slot == 1) c.lon[b - 1] = v;
      if (slot == 2) c.h[1] = v;  // only point b has level 2
      const covariance before = c;
      covariance ref = c;
      run_cov(c);
      run_ref_cov(ref);
      expect_covariance_inputs_unchanged(before, c);
      expect_covariance_agrees(c, ref);
      for (std::int32_t i = 1; i <= n; ++i)
        for (std::int32_t j = 1; j <= n; ++j)
          EXPECT_EQ(std::isnan(c.cv[c.at(i, j)]), i == b || j == b)
              << "cv(" << i << ", " << j << ")";
    }
}

// A row point whose level names no table entry has no parameter: its row
// of the upper triangle is NaN (instead of a read outside the table), and a
// column point without a level keeps what kern held there.
TEST(BadInputs, CovariancePointWithoutALevel) {
  const std::int32_t n = 4, m = 2;
  for (std::int32_t bad : {0, -5, 3, INT32_MIN_, INT32_MAX_}) {
    covariance c(n, m, 0x1e7e1 + std::uint64_t(bad & 0xff));
    c.h[0] = 0.2, c.h[1] = 0.4;
    for (std::int32_t i = 1; i <= n; ++i) c.lev[i - 1] = i == n ? bad : 1 + i % 2;
    const covariance before = c;
    covariance ref = c;
    run_cov(c);
    run_ref_cov(ref);
    expect_covariance_inputs_unchanged(before, c);
    expect_covariance_agrees(c, ref);
    EXPECT_TRUE(std::isnan(c.hrow[0])) << "level " << bad;
    for (std::int32_t i = 1; i < n; ++i)  // column n: kern(i, n) as the caller left it
      EXPECT_TRUE(same_bits(c.kern[c.at(i, n)], before.kern[before.at(i, n)])) << i;
  }
}

// ---------------------------------------------------------------------------
// Counts: negative, zero and one.  Only the listed single-element stores
// happen; every other cell, guards included, keeps its bits.

TEST(BadInputs, DegenerateDesignCountsWriteOnlyTheListedCells) {
  struct counts_case {
    std::int32_t p, q, m;
    bool ridge;
    std::set<long long> x, work;  // 0-based cells written
  };
  const std::set<long long> first{0}, none{};
  const counts_case cases[] = {
      {0, 4, 2, false, first, none},
      {-3, 4, 2, false, first, none},
      {INT32_MIN_, 0, 0, false, first, none},
      {2, 0, 2, false, first, first},
      {2, -1, 2, false, first, first},
      {0, 3, 1, true, first, none},
      {-1, 2, 1, true, first, none},
      {3, -2, 1, true, first, first},
      {3, INT32_MIN_, 1, true, first, first},
      // q = 0 with p >= 1: x is p x p and its diagonal takes lambda.
      {3, 0, 1, true, {0, 4, 8}, first},
  };
  std::uint64_t seed = 0xdec0;
  for (const counts_case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "p " << k.p << " q " << k.q << " ridge " << k.ridge);
    design d(k.p, k.q, k.m, k.ridge, ++seed);
    const design before = d;
    if (k.ridge) run_ridge(d);
    else run_ls(d);
    expect_design_inputs_unchanged(before, d);
    EXPECT_TRUE(only_written("x", before.x, d.x, k.x));
    EXPECT_TRUE(only_written("kern", before.kern, d.kern, k.work));
    EXPECT_TRUE(only_written("cosw", before.cosw, d.cosw, k.work));
  }
}

TEST(BadInputs, OneCenterOneObservation) {
  design d(1, 1, 1, true, 0x111);
  d.ridge_rows = true;
  d.lev[0] = 1;
  const design before = d;
  design ref = d;
  run_ridge(d);
  sphkern_ref::ridge(ref.x.data(), ref.kern.data(), ref.clat.data(), ref.clon.data(),
                     ref.olat.data(), ref.olon.data(), ref.cosw.data(), ref.lev.data(),
                     ref.h.data(), ref.P.data(), ref.Q.data(), ref.M.data(), ref.lambda.data());
  expect_design_inputs_unchanged(before, d);
  EXPECT_TRUE(only_written("x", before.x, d.x, {0, 1}));
  EXPECT_TRUE(agrees("x", d.x, ref.x));
  EXPECT_TRUE(same_bits(d.x[1], before.lambda[0]));
  EXPECT_TRUE(same_bits(d.x[0], d.kern[0]));
}

TEST(BadInputs, DegenerateCovarianceCountsWriteOnlyTheFirstCells) {
  for (std::int32_t n : {0, -1, INT32_MIN_}) {
    covariance c(n, 2, 0xd0 + std::uint64_t(n & 0xff));
    const covariance before = c;
    run_cov(c);
    expect_covariance_inputs_unchanged(before, c);
    EXPECT_TRUE(only_written("cv", before.cv, c.cv, {0}));
    EXPECT_TRUE(only_written("cvu", before.cvu, c.cvu, {0}));
    EXPECT_TRUE(only_written("cosw", before.cosw, c.cosw, {0}));
    EXPECT_TRUE(unchanged("kern", before.kern, c.kern));
    EXPECT_TRUE(unchanged("dfac", before.dfac, c.dfac));
    EXPECT_TRUE(unchanged("hrow", before.hrow, c.hrow));
    EXPECT_TRUE(unchanged("hscan", before.hscan, c.hscan));
  }
  // One point: its diagonal cell and the scalars.
  covariance c(1, 2, 0xd1);
  const covariance before = c;
  run_cov(c);
  EXPECT_TRUE(only_written("cv", before.cv, c.cv, {0}));
  EXPECT_TRUE(only_written("kern", before.kern, c.kern, {0}));
  EXPECT_TRUE(std::isfinite(c.cv[0]));
}

// ---------------------------------------------------------------------------
// The field.

struct field {
  std::int32_t nlon, nlat, nc;
  guarded<double> fld, wsum, fldlast, cphi, wsumlast, phi, wphi, glat, glon, clat, clon, cosw, coef,
      clast, h;
  guarded<std::int32_t> lev, wt, NLON, NLAT, NC, LHI, LLO;

  // The band (1, 3] of a 4-level table; every center in band unless a test
  // says otherwise.
  field(std::int32_t nlon_, std::int32_t nlat_, std::int32_t nc_, std::uint64_t seed)
      : nlon(nlon_), nlat(nlat_), nc(nc_) {
    std::mt19937_64 rng(seed);
    const auto n = [](std::int32_t c) -> std::int64_t { return c > 0 ? c : 0; };
    fld = guarded<double>(room(n(nlon) * n(nlat)));
    wsum = guarded<double>(room(n(nlon) * n(nlat)));
    for (guarded<double>* g : {&fldlast, &wsumlast, &clast}) *g = guarded<double>(1);
    for (guarded<double>* g : {&cphi, &phi, &wphi, &cosw, &coef}) *g = guarded<double>(room(nc));
    for (guarded<double>* g :
         {&fld, &wsum, &fldlast, &wsumlast, &clast, &cphi, &phi, &wphi, &cosw, &coef})
      fill_random(*g, rng);
    for (std::size_t k = 0; k < cphi.size(); ++k) cphi[k] = wphi[k] = 0.0;  // as the caller must
    auto grid_lat = random_radian_points(nlat, rng), grid_lon = random_radian_points(nlon, rng);
    auto centers = random_radian_points(nc, rng);
    glat = grid_lat.lat, glon = grid_lon.lon, clat = centers.lat, clon = centers.lon;
    h = random_level_table(4, rng);
    lev = guarded<std::int32_t>(room(nc));
    wt = guarded<std::int32_t>(room(nc));
    fill_random(lev, rng);
    fill_random(wt, rng);
    for (std::size_t k = 0; k < lev.size(); ++k) lev[k] = 2 + std::int32_t(k % 2);
    NLON = scalar_int(nlon), NLAT = scalar_int(nlat), NC = scalar_int(nc);
    LHI = scalar_int(3), LLO = scalar_int(1);
  }
  std::size_t at(std::int64_t i, std::int64_t j) const {
    return std::size_t((i - 1) + (j - 1) * std::int64_t{nlon});
  }
};

template <class Routine>
void run_field(Routine routine, field& f) {
  routine(f.fld.data(), f.wsum.data(), f.fldlast.data(), f.cphi.data(), f.wsumlast.data(),
          f.phi.data(), f.wphi.data(), f.glat.data(), f.glon.data(), f.clat.data(), f.clon.data(),
          f.cosw.data(), f.coef.data(), f.clast.data(), f.lev.data(), f.wt.data(), f.h.data(),
          f.NLON.data(), f.NLAT.data(), f.NC.data(), f.LHI.data(), f.LLO.data());
}

void expect_field_inputs_unchanged(const field& before, const field& after) {
  EXPECT_TRUE(unchanged("glat", before.glat, after.glat));
  EXPECT_TRUE(unchanged("glon", before.glon, after.glon));
  EXPECT_TRUE(unchanged("clat", before.clat, after.clat));
  EXPECT_TRUE(unchanged("clon", before.clon, after.clon));
  EXPECT_TRUE(unchanged("coef", before.coef, after.coef));
  EXPECT_TRUE(unchanged("h", before.h, after.h));
  EXPECT_TRUE(unchanged("lev", before.lev, after.lev));
  EXPECT_TRUE(unchanged("wt", before.wt, after.wt));
  for (auto [name, b, a] : {std::tuple{"nlon", &before.NLON, &after.NLON},
                            {"nlat", &before.NLAT, &after.NLAT},
                            {"nc", &before.NC, &after.NC},
                            {"lhi", &before.LHI, &after.LHI},
                            {"llo", &before.LLO, &after.LLO}})
    EXPECT_TRUE(unchanged(name, *b, *a));
}

void expect_field_agrees(const field& f, const field& r) {
  EXPECT_TRUE(agrees("fld", f.fld, r.fld));
  EXPECT_TRUE(agrees("wsum", f.wsum, r.wsum));
  EXPECT_TRUE(agrees("fldlast", f.fldlast, r.fldlast));
  EXPECT_TRUE(agrees("wsumlast", f.wsumlast, r.wsumlast));
  EXPECT_TRUE(agrees("cphi", f.cphi, r.cphi));
  EXPECT_TRUE(agrees("phi", f.phi, r.phi));
  EXPECT_TRUE(agrees("wphi", f.wphi, r.wphi));
  EXPECT_TRUE(agrees("cosw", f.cosw, r.cosw));
  EXPECT_TRUE(agrees("clast", f.clast, r.clast));
}

// A non-finite value reaches exactly the sums that add it: a center's
// coordinate or parameter every grid point's field and weight sum, its
// coefficient only the field, a grid latitude only that latitude's points.
TEST(BadInputs, NonFiniteFieldInputsReachExactlyTheSumsThatAddThem) {
  enum slot { CENTER_LAT, CENTER_LON, PARAMETER, COEFFICIENT, GRID_LAT, GRID_LON };
  const std::int32_t nlon = 3, nlat = 4, nc = 5, bad = 2;
  std::uint64_t seed = 0xf1e1d;
  for (slot s : {CENTER_LAT, CENTER_LON, PARAMETER, COEFFICIENT, GRID_LAT, GRID_LON})
    for (double v : {NaN, INF, -INF}) {
      SCOPED_TRACE(::testing::Message() << "slot " << s << " value " << v);
      field f(nlon, nlat, nc, ++seed);
      for (std::int32_t k = 0; k < nc; ++k) f.lev[k] = 2;
      f.h[1] = 0.4;
      if (s == CENTER_LAT) f.clat[bad - 1] = v;
      if (s == CENTER_LON) f.clon[bad - 1] = v;
      if (s == PARAMETER) f.h[1] = v;
      if (s == COEFFICIENT) f.coef[bad - 1] = v;
      if (s == GRID_LAT) f.glat[bad - 1] = v;
      if (s == GRID_LON) f.glon[bad - 1] = v;
      const field before = f;
      field ref = f;
      run_field(sbf_, f);
      run_field(sphkern_ref::sbf, ref);
      expect_field_inputs_unchanged(before, f);
      expect_field_agrees(f, ref);
      for (std::int32_t i = 1; i <= nlon; ++i)
        for (std::int32_t j = 1; j <= nlat; ++j) {
          const bool grid_bad = (s == GRID_LAT && j == bad) || (s == GRID_LON && i == bad);
          const bool center_bad = s == CENTER_LAT || s == CENTER_LON || s == PARAMETER;
          // An infinite coefficient times a positive basis value is an
          // infinity, not a NaN.
          const bool field_not_finite = grid_bad || center_bad || s == COEFFICIENT;
          EXPECT_EQ(!std::isfinite(f.fld[f.at(i, j)]), field_not_finite) << i << ", " << j;
          EXPECT_EQ(std::isnan(f.wsum[f.at(i, j)]), grid_bad || center_bad) << i << ", " << j;
        }
    }
}

// Centers out of band, with levels anywhere (below 1 whatever llo is, above
// the band, the extremes), add the zeros their work entries hold, and the
// work entries of such centers are never written (entry 1 excepted, reset at
// every grid point); an empty band leaves clast alone.
TEST(BadInputs, FieldCentersOutsideTheBandAddNothingAndWriteNothing) {
  struct band_case {
    std::int32_t lhi, llo;
  };
  const band_case bands[] = {{3, 1}, {3, 3}, {2, 5}, {3, -4}, {3, INT32_MIN_}, {0, -1}};
  const std::int32_t outside[] = {0, -1, 4, INT32_MIN_, INT32_MAX_};
  std::uint64_t seed = 0xba4d;
  for (const band_case& b : bands) {
    SCOPED_TRACE(::testing::Message() << "band (" << b.llo << ", " << b.lhi << "]");
    field f(2, 3, 5, ++seed);
    for (std::int32_t k = 0; k < 5; ++k) f.lev[k] = outside[k];
    f.LHI[0] = b.lhi, f.LLO[0] = b.llo;
    const field before = f;
    field ref = f;
    run_field(sbf_, f);
    run_field(sphkern_ref::sbf, ref);
    expect_field_inputs_unchanged(before, f);
    expect_field_agrees(f, ref);
    for (std::size_t c = 0; c < 6; ++c) {
      EXPECT_TRUE(same_bits(f.fld[c], 0.0)) << c;
      EXPECT_TRUE(same_bits(f.wsum[c], 0.0)) << c;
    }
    EXPECT_TRUE(only_written("phi", before.phi, f.phi, {0}));
    EXPECT_TRUE(only_written("cphi", before.cphi, f.cphi, {0}));
    EXPECT_TRUE(unchanged("clast", before.clast, f.clast));
  }
}

// Weights at the ends of the 32-bit range convert to double exactly.
TEST(BadInputs, ExtremeFieldWeights) {
  field f(1, 1, 2, 0x3e1);
  f.h[1] = 0.0;  // basis value exactly 1
  f.lev[0] = f.lev[1] = 2;
  f.wt[0] = INT32_MIN_, f.wt[1] = INT32_MAX_;
  run_field(sbf_, f);
  EXPECT_EQ(f.wphi[0], -2147483648.0);
  EXPECT_EQ(f.wphi[1], 2147483647.0);
  EXPECT_EQ(f.wsum[0], -2147483648.0 + 2147483647.0);
}

TEST(BadInputs, DegenerateFieldCountsWriteOnlyTheListedCells) {
  struct counts_case {
    std::int32_t nlon, nlat, nc;
  };
  const counts_case cases[] = {{0, 3, 2}, {3, -1, 2}, {INT32_MIN_, 2, 2},
                               {2, 2, 0}, {2, 3, -4}, {1, 1, INT32_MIN_}};
  std::uint64_t seed = 0xf0;
  for (const counts_case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.nlon << " x " << k.nlat << ", nc " << k.nc);
    field f(k.nlon, k.nlat, k.nc, ++seed);
    const field before = f;
    run_field(sbf_, f);
    expect_field_inputs_unchanged(before, f);
    if (k.nlon <= 0 || k.nlat <= 0) {
      EXPECT_TRUE(only_written("fld", before.fld, f.fld, {0}));
      EXPECT_TRUE(only_written("wsum", before.wsum, f.wsum, {0}));
      for (auto [name, b, a] : {std::tuple{"fldlast", &before.fldlast, &f.fldlast},
                                {"wsumlast", &before.wsumlast, &f.wsumlast},
                                {"clast", &before.clast, &f.clast},
                                {"cphi", &before.cphi, &f.cphi},
                                {"phi", &before.phi, &f.phi},
                                {"wphi", &before.wphi, &f.wphi},
                                {"cosw", &before.cosw, &f.cosw}})
        EXPECT_TRUE(unchanged(name, *b, *a));
    } else {  // no centers: every sum 0, the first work entries reset
      for (std::size_t c = 0; c < f.fld.size(); ++c) EXPECT_TRUE(same_bits(f.fld[c], 0.0));
      EXPECT_TRUE(only_written("fld", before.fld, f.fld, all_cells(f.fld.size())));
      EXPECT_TRUE(same_bits(f.fldlast[0], 0.0));
      EXPECT_TRUE(same_bits(f.wsumlast[0], 0.0));
      for (auto [name, b, a] : {std::tuple{"cphi", &before.cphi, &f.cphi},
                                {"phi", &before.phi, &f.phi},
                                {"wphi", &before.wphi, &f.wphi},
                                {"cosw", &before.cosw, &f.cosw}}) {
        EXPECT_TRUE(only_written(name, *b, *a, {0}));
        EXPECT_TRUE(same_bits((*a)[0], 0.0)) << name;
      }
      EXPECT_TRUE(unchanged("clast", before.clast, f.clast));
    }
  }
}

// ---------------------------------------------------------------------------
// The selection routines.

struct selection {
  std::int32_t n, nb;
  guarded<double> pts, bnd, cosw, dist, dmin, bcolat, blon, radius;
  guarded<std::int32_t> mark, inear, N, NB, code;

  selection(std::int32_t n_, std::int32_t nb_, double r, std::int32_t c, std::uint64_t seed)
      : n(n_), nb(nb_) {
    std::mt19937_64 rng(seed);
    pts = guarded<double>(2 * room(n));
    bnd = guarded<double>(2 * room(nb));
    cosw = guarded<double>(room(n));
    dist = guarded<double>(room(n));
    for (guarded<double>* g : {&dmin, &bcolat, &blon, &radius}) *g = guarded<double>(1);
    for (guarded<double>* g : {&pts, &bnd, &cosw, &dist, &dmin, &bcolat, &blon, &radius})
      fill_random(*g, rng);
    std::uniform_real_distribution<double> lat(-60.0, 60.0), lon(-180.0, 180.0);
    for (std::size_t k = 0; k < room(n); ++k) pts[k] = lat(rng), pts[room(n) + k] = lon(rng);
    for (std::size_t k = 0; k < room(nb); ++k) bnd[k] = lat(rng), bnd[room(nb) + k] = lon(rng);
    radius[0] = r;
    mark = guarded<std::int32_t>(room(n));
    inear = guarded<std::int32_t>(1);
    fill_random(mark, rng);
    fill_random(inear, rng);
    for (std::size_t k = 0; k < mark.size(); ++k) mark[k] = k % 3 == 0 ? c : 0;
    N = scalar_int(n), NB = scalar_int(nb), code = scalar_int(c);
  }
};

template <class Routine>
void run_marking(Routine routine, selection& s) {
  routine(s.pts.data(), s.bnd.data(), s.cosw.data(), s.dist.data(), s.dmin.data(), s.mark.data(),
          s.bcolat.data(), s.blon.data(), s.radius.data(), s.inear.data(), s.N.data(), s.NB.data(),
          s.code.data());
}
template <class Routine>
void run_clearing(Routine routine, selection& s) {
  routine(s.pts.data(), s.bnd.data(), s.cosw.data(), s.dist.data(), s.mark.data(), s.bcolat.data(),
          s.blon.data(), s.radius.data(), s.N.data(), s.NB.data(), s.code.data());
}

void expect_selection_inputs_unchanged(const selection& before, const selection& after) {
  EXPECT_TRUE(unchanged("pts", before.pts, after.pts));
  EXPECT_TRUE(unchanged("bnd", before.bnd, after.bnd));
  EXPECT_TRUE(unchanged("radius", before.radius, after.radius));
  EXPECT_TRUE(unchanged("n", before.N, after.N));
  EXPECT_TRUE(unchanged("nb", before.NB, after.NB));
  EXPECT_TRUE(unchanged("code", before.code, after.code));
}

void expect_selection_agrees(const selection& f, const selection& r) {
  EXPECT_TRUE(agrees("cosw", f.cosw, r.cosw));
  EXPECT_TRUE(agrees("dist", f.dist, r.dist));
  EXPECT_TRUE(agrees("dmin", f.dmin, r.dmin));
  EXPECT_TRUE(agrees("bcolat", f.bcolat, r.bcolat));
  EXPECT_TRUE(agrees("blon", f.blon, r.blon));
  EXPECT_TRUE(cells_agree("mark", f.mark, r.mark));
  EXPECT_TRUE(cells_agree("inear", f.inear, r.inear));
}

enum class routine { disboun, sedisboun, seselc };

void run_both(routine which, selection& fast, selection& ref) {
  switch (which) {
    case routine::disboun:
      run_marking(disboun_, fast), run_marking(sphkern_ref::disboun, ref);
      break;
    case routine::sedisboun:
      run_marking(sedisboun_, fast), run_marking(sphkern_ref::sedisboun, ref);
      break;
    case routine::seselc:
      run_clearing(seselc_, fast), run_clearing(sphkern_ref::seselc, ref);
      break;
  }
}

// A NaN radius qualifies nothing; nor does a negative one, every distance
// being at least 0.  No mark changes, and the marking routines end their
// last pass with the single-precision pi and no point.
TEST(BadInputs, ARadiusThatNothingSatisfiesChangesNoMark) {
  for (routine which : {routine::disboun, routine::sedisboun, routine::seselc})
    for (double r : {NaN, -NaN, -1.0, -INF, -0.0 - 1e-300}) {
      SCOPED_TRACE(::testing::Message() << "routine " << int(which) << " radius " << r);
      selection s(9, 3, r, 2, 0x5e1 + std::uint64_t(which));
      const selection before = s;
      selection ref = s;
      run_both(which, s, ref);
      expect_selection_inputs_unchanged(before, s);
      expect_selection_agrees(s, ref);
      EXPECT_TRUE(unchanged("mark", before.mark, s.mark));
      if (which != routine::seselc) {
        EXPECT_EQ(s.dmin[0], sphkern_ref::PI_S);
        EXPECT_EQ(s.inear[0], 0);
      }
    }
}

// A data point with a non-finite coordinate has a NaN distance from every
// boundary point and is never marked or cleared, however large the radius;
// the other points go on as usual.  A boundary point with a non-finite
// coordinate qualifies nothing in its own pass.
TEST(BadInputs, NonFinitePointsNeverQualify) {
  const double values[] = {NaN, INF, -INF};
  for (routine which : {routine::disboun, routine::sedisboun, routine::seselc})
    for (double v : values)
      for (int slot = 0; slot < 4; ++slot) {
        SCOPED_TRACE(::testing::Message()
                     << "routine " << int(which) << " value " << v << " slot " << slot);
        const std::int32_t n = 6, nb = 3, code = which == routine::seselc ? 5 : 0;
        selection s(n, nb, INF, code, 0x9a9 + std::uint64_t(slot));
        const std::size_t bad = 3;  // data point 4 (0-based 3) or boundary point 2
        if (which == routine::seselc) s.mark[bad] = code;
        if (which == routine::sedisboun) s.mark[bad] = 0;
        if (slot == 0) s.pts[bad] = v;
        if (slot == 1) s.pts[n + bad] = v;
        if (slot == 2) s.bnd[1] = v;
        if (slot == 3) s.bnd[nb + 1] = v;
        const selection before = s;
        selection ref = s;
        run_both(which, s, ref);
        expect_selection_inputs_unchanged(before, s);
        expect_selection_agrees(s, ref);
        if (slot < 2) {
          EXPECT_EQ(s.mark[bad], before.mark[bad]) << "a point at NaN distance changed its mark";
          EXPECT_TRUE(std::isnan(s.dist[bad]));
        }
      }
}

// An infinite radius lets every point with a distance qualify: disboun_
// marks, for each boundary point, its nearest data point; seselc_ clears
// every mark of the code.
TEST(BadInputs, AnInfiniteRadiusQualifiesEveryPoint) {
  selection s(8, 4, INF, 3, 0x1f);
  selection ref = s;
  run_both(routine::seselc, s, ref);
  expect_selection_agrees(s, ref);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_NE(s.mark[k], 3) << k;
  selection m(8, 4, INF, 3, 0x2f);
  selection mref = m;
  run_both(routine::disboun, m, mref);
  expect_selection_agrees(m, mref);
  EXPECT_GE(m.inear[0], 1);
}

TEST(BadInputs, DegenerateSelectionCountsWriteOnlyTheListedCells) {
  for (routine which : {routine::disboun, routine::sedisboun, routine::seselc})
    for (std::int32_t nb : {0, -1, INT32_MIN_}) {
      SCOPED_TRACE(::testing::Message() << "routine " << int(which) << " nb " << nb);
      selection s(5, nb, 1.0, 2, 0xde + std::uint64_t(which));
      const selection before = s;
      if (which == routine::seselc) run_clearing(seselc_, s);
      else if (which == routine::disboun) run_marking(disboun_, s);
      else run_marking(sedisboun_, s);
      expect_selection_inputs_unchanged(before, s);
      // Only the scalars are reset; the marks, the work vectors and inear
      // stay as they were.
      EXPECT_TRUE(same_bits(s.bcolat[0], 0.0));
      EXPECT_TRUE(same_bits(s.blon[0], 0.0));
      if (which != routine::seselc) EXPECT_TRUE(same_bits(s.dmin[0], 0.0));
      else EXPECT_TRUE(unchanged("dmin", before.dmin, s.dmin));
      EXPECT_TRUE(unchanged("mark", before.mark, s.mark));
      EXPECT_TRUE(unchanged("cosw", before.cosw, s.cosw));
      EXPECT_TRUE(unchanged("dist", before.dist, s.dist));
      EXPECT_TRUE(unchanged("inear", before.inear, s.inear));
    }
  // No data points: every pass resets cosw(1) and dist(1), nothing is
  // marked, and the last pass reports no point.
  for (routine which : {routine::disboun, routine::sedisboun, routine::seselc})
    for (std::int32_t n : {0, -2, INT32_MIN_}) {
      selection s(n, 3, 1.0, 2, 0xdf);
      const selection before = s;
      selection ref = s;
      run_both(which, s, ref);
      expect_selection_inputs_unchanged(before, s);
      expect_selection_agrees(s, ref);
      EXPECT_TRUE(only_written("cosw", before.cosw, s.cosw, {0}));
      EXPECT_TRUE(only_written("dist", before.dist, s.dist, {0}));
      EXPECT_TRUE(unchanged("mark", before.mark, s.mark));
      if (which != routine::seselc) EXPECT_EQ(s.inear[0], 0);
    }
}

}  // namespace
}  // namespace sphkern_test
