// Checks of the field routine that do not share the literal reference's
// reading: closed forms of the kernel, an independent angle formula, and the
// stores of the empty cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "sphkern.h"
#include "support/guarded.h"

namespace sphkern_test {
namespace {

constexpr double UNTOUCHED = 12345.5;  // what every output holds before a call
const double NaN = std::numeric_limits<double>::quiet_NaN();

// One call of the routine on plain vectors.  The level table sits after a
// NaN cell, so a read before its start would turn the sums into NaN.
struct field_call {
  std::int32_t nlon = 0, nlat = 0, nc = 0, lhi = 0, llo = 0;
  std::vector<double> glat, glon, clat, clon, coef, h;
  std::vector<std::int32_t> lev, wt;

  std::vector<double> fld, wsum, cphi, phi, wphi, cosw, h_cells;
  double fldlast = UNTOUCHED, wsumlast = UNTOUCHED, clast = UNTOUCHED;

  void add_center(double lat, double lon, double c, std::int32_t level, std::int32_t w) {
    clat.push_back(lat);
    clon.push_back(lon);
    coef.push_back(c);
    lev.push_back(level);
    wt.push_back(w);
    nc = std::int32_t(clat.size());
  }

  void run() {
    nlon = std::int32_t(glon.size());
    nlat = std::int32_t(glat.size());
    run_with_counts(nlon, nlat, nc);
  }

  // Counts given apart from the arrays (which keep room for one element).
  void run_with_counts(std::int32_t lon_count, std::int32_t lat_count, std::int32_t centers) {
    nlon = lon_count;
    nlat = lat_count;
    nc = centers;
    // Room for the whole grid of glon x glat even when the counts say less,
    // so that cells the routine must leave alone are there to look at.
    const std::size_t grid =
        room(std::max<std::int64_t>(std::int64_t{nlon > 0 ? nlon : 0} * (nlat > 0 ? nlat : 0),
                                    std::int64_t(glon.size() * glat.size())));
    const std::size_t work = room(std::int64_t(clat.size()));
    fld.assign(grid, UNTOUCHED);
    wsum.assign(grid, UNTOUCHED);
    phi.assign(work, UNTOUCHED);
    cosw.assign(work, UNTOUCHED);
    cphi.assign(work, 0.0);  // zero-filled, as callers pass them
    wphi.assign(work, 0.0);
    h_cells.assign(1, NaN);
    h_cells.insert(h_cells.end(), h.begin(), h.end());
    for (auto* v : {&glat, &glon, &clat, &clon, &coef})
      if (v->empty()) v->push_back(0.0);
    for (auto* v : {&lev, &wt})
      if (v->empty()) v->push_back(1);
    sbf_(fld.data(), wsum.data(), &fldlast, cphi.data(), &wsumlast, phi.data(), wphi.data(),
         glat.data(), glon.data(), clat.data(), clon.data(), cosw.data(), coef.data(), &clast,
         lev.data(), wt.data(), h_cells.data() + 1, &nlon, &nlat, &nc, &lhi, &llo);
  }

  double field(int i, int j) const { return fld[std::size_t((i - 1) + (j - 1) * nlon)]; }
  double weight(int i, int j) const { return wsum[std::size_t((i - 1) + (j - 1) * nlon)]; }
};

void random_grid(field_call& f, int nlon, int nlat, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int j = 0; j < nlat; ++j) f.glat.push_back(std::asin(2.0 * u(rng) - 1.0));
  for (int i = 0; i < nlon; ++i) f.glon.push_back((u(rng) - 0.5) * 6.283185307179586);
}

// The cosine of the angle between two points from their unit vectors, in
// long double: another formula than the routine's.
long double unit_vector_cosine(double lat_a, double lon_a, double lat_b, double lon_b) {
  auto v = [](double lat, double lon) {
    const long double la = lat, lo = lon;
    return std::vector<long double>{cosl(la) * cosl(lo), cosl(la) * sinl(lo), sinl(la)};
  };
  const auto a = v(lat_a, lon_a), b = v(lat_b, lon_b);
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// (1 - h)^3 / (1 - 2 h t + h^2)^(3/2), written as (1 - h)^3 / ((1 - h)^2 +
// 2 h (1 - t))^(3/2) in long double.
long double closed_form_kernel(long double h, long double t) {
  const long double a = 1.0L - h;
  return (a * a * a) / powl(a * a + 2.0L * h * (1.0L - t), 1.5L);
}

bool all_bits(const std::vector<double>& v, double value) {
  for (double x : v)
    if (!same_bits(x, value)) return false;
  return true;
}

// Parameter 0 makes the kernel the constant 1 (base 1, pow(1, 1.5) = 1), so
// a lone in-band center adds exactly c and w to sums that start from 0;
// out-of-band centers around it add the zeros of their entries.
TEST(FieldChecks, ParameterZeroCenterGivesItsCoefficientAndWeightEverywhere) {
  std::mt19937_64 rng(11);
  const struct {
    double c;
    std::int32_t w;
  } cases[] = {{2.75, 3}, {-0.125, -7}, {1e-300, 1}};
  for (const auto& k : cases) {
    field_call f;
    random_grid(f, 6, 5, rng);
    f.h = {0.0, 0.6, 0.9};
    f.llo = 0;
    f.lhi = 1;
    f.add_center(0.3, 1.0, 5.0, 2, 4);     // out of band (level 2)
    f.add_center(-0.7, 2.0, k.c, 1, k.w);  // the one in-band center
    f.add_center(1.1, -2.5, -9.0, 3, 2);   // out of band (level 3)
    f.run();
    EXPECT_TRUE(all_bits(f.fld, k.c));
    EXPECT_TRUE(all_bits(f.wsum, double(k.w)));
    EXPECT_TRUE(same_bits(f.fldlast, k.c));
    EXPECT_TRUE(same_bits(f.wsumlast, double(k.w)));
    EXPECT_TRUE(same_bits(f.clast, k.c));
    EXPECT_EQ(f.phi[1], 1.0);
  }
}

// At a grid point on the center the cosine is 1 up to rounding and the
// kernel is 1, so the center adds its coefficient and weight times 1.
TEST(FieldChecks, GridPointAtACenterGetsItsCoefficientTimesOne) {
  std::mt19937_64 rng(12);
  for (double h : {0.0, 0.1, 0.5, 0.8}) {
    field_call f;
    random_grid(f, 5, 4, rng);
    f.h = {h};
    f.llo = 0;
    f.lhi = 1;
    const double c = -3.25;
    f.add_center(f.glat[2], f.glon[1], c, 1, 6);
    f.run();
    // Rounding of t by a few units near 1 moves the base by about 2 h eps,
    // the kernel by about 3 h eps / (1 - h)^2.
    const double tolerance = 1e-14 / ((1.0 - h) * (1.0 - h));
    EXPECT_NEAR(f.field(2, 3), c, tolerance * std::fabs(c)) << "h=" << h;
    EXPECT_NEAR(f.weight(2, 3), 6.0, tolerance * 6.0) << "h=" << h;
  }
}

// A weight of 0 adds wt * phi = +0 to the weight sum, which leaves it as it
// was, while the coefficient still adds to the field.
TEST(FieldChecks, WeightZeroCenterAddsToTheFieldOnly) {
  std::mt19937_64 rng(13);
  field_call with, without;
  random_grid(with, 7, 6, rng);
  without.glat = with.glat;
  without.glon = with.glon;
  for (field_call* f : {&with, &without}) {
    f->h = {0.4, 0.7};
    f->llo = 0;
    f->lhi = 2;
    f->add_center(0.2, 0.5, 1.5, 1, 3);
  }
  const double lat_z = -0.4, lon_z = 2.2, c_z = 0.8, h_z = 0.7;
  with.add_center(lat_z, lon_z, c_z, 2, 0);
  with.run();
  without.run();
  EXPECT_EQ(with.wsum, without.wsum);
  for (int i = 1; i <= 7; ++i)
    for (int j = 1; j <= 6; ++j) {
      const long double t = unit_vector_cosine(with.glat[std::size_t(j - 1)],
                                               with.glon[std::size_t(i - 1)], lat_z, lon_z);
      const double added = double(c_z * closed_form_kernel(h_z, t));
      EXPECT_NEAR(with.field(i, j) - without.field(i, j), added,
                  1e-13 * (std::fabs(with.field(i, j)) + std::fabs(added)))
          << "i=" << i << " j=" << j;
    }
}

// Levels below 1 are never in band, even when llo is below 0: they name no
// entry of the level table, which is never read before its start (a NaN
// sits there).  Such centers leave the sums and their own entries alone.
TEST(FieldChecks, LevelsBelowOneAreOutOfBandWhateverLlo) {
  std::mt19937_64 rng(14);
  for (std::int32_t llo : {-1, -5, -2147483647 - 1}) {
    field_call with, without;
    random_grid(with, 4, 3, rng);
    without.glat = with.glat;
    without.glon = with.glon;
    for (field_call* f : {&with, &without}) {
      f->h = {0.3, 0.6};
      f->llo = llo;
      f->lhi = 2;
      f->add_center(0.1, 0.2, 2.0, 2, 1);
    }
    with.add_center(0.5, -1.0, 7.0, 0, 5);
    with.add_center(-0.5, 1.0, 9.0, -1, 2);
    with.add_center(0.9, 3.0, 4.0, -2147483647 - 1, 2);
    with.run();
    without.run();
    SCOPED_TRACE(::testing::Message() << "llo=" << llo);
    EXPECT_EQ(with.fld, without.fld);
    EXPECT_EQ(with.wsum, without.wsum);
    EXPECT_EQ(with.clast, 2.0);  // the last in-band center is center 1
    for (std::size_t k = 1; k < 4; ++k) {
      EXPECT_EQ(with.phi[k], UNTOUCHED);
      EXPECT_EQ(with.cphi[k], 0.0);
      EXPECT_EQ(with.wphi[k], 0.0);
    }
  }
}

// The grid, its counts and the band each emptied in turn: what is written
// and what is left alone.
TEST(FieldChecks, EmptyCasesWriteOnlyTheirStores) {
  std::mt19937_64 rng(15);
  field_call base;
  random_grid(base, 3, 4, rng);
  base.h = {0.5, 0.25};
  base.llo = 0;
  base.lhi = 2;
  base.add_center(0.2, 0.4, 1.25, 1, 2);
  base.add_center(-0.6, 1.4, -2.5, 2, -1);

  // No grid point: fld(1, 1) and wsum(1, 1) only.
  const std::pair<std::int32_t, std::int32_t> empty_grids[] = {
      {0, 4}, {-2, 4}, {3, 0}, {3, -1}, {0, 0}};
  for (auto [nlon, nlat] : empty_grids) {
    field_call f = base;
    f.run_with_counts(nlon, nlat, 2);
    SCOPED_TRACE(::testing::Message() << "nlon=" << nlon << " nlat=" << nlat);
    EXPECT_TRUE(same_bits(f.fld[0], 0.0));
    EXPECT_TRUE(same_bits(f.wsum[0], 0.0));
    for (std::size_t k = 1; k < f.fld.size(); ++k) EXPECT_EQ(f.fld[k], UNTOUCHED);
    EXPECT_EQ(f.fldlast, UNTOUCHED);
    EXPECT_EQ(f.wsumlast, UNTOUCHED);
    EXPECT_EQ(f.clast, UNTOUCHED);
    EXPECT_TRUE(all_bits(f.phi, UNTOUCHED));
    EXPECT_TRUE(all_bits(f.cosw, UNTOUCHED));
  }

  // No centers: every sum +0, element 1 of each work vector reset.
  for (std::int32_t nc : {0, -3}) {
    field_call f = base;
    f.run_with_counts(3, 4, nc);
    SCOPED_TRACE(::testing::Message() << "nc=" << nc);
    EXPECT_TRUE(all_bits(f.fld, 0.0));
    EXPECT_TRUE(all_bits(f.wsum, 0.0));
    EXPECT_TRUE(same_bits(f.fldlast, 0.0));
    EXPECT_TRUE(same_bits(f.wsumlast, 0.0));
    EXPECT_EQ(f.clast, UNTOUCHED);
    EXPECT_TRUE(same_bits(f.phi[0], 0.0) && same_bits(f.cosw[0], 0.0));
    EXPECT_EQ(f.phi[1], UNTOUCHED);
    EXPECT_EQ(f.cosw[1], UNTOUCHED);
  }

  // An empty band: sums +0, clast untouched, cosw the last point's cosines.
  const std::pair<std::int32_t, std::int32_t> empty_bands[] = {{2, 2}, {2, 1}, {2147483647, 2}};
  for (auto [llo, lhi] : empty_bands) {
    field_call f = base;
    f.llo = llo;
    f.lhi = lhi;
    f.run();
    SCOPED_TRACE(::testing::Message() << "llo=" << llo << " lhi=" << lhi);
    EXPECT_TRUE(all_bits(f.fld, 0.0));
    EXPECT_TRUE(all_bits(f.wsum, 0.0));
    EXPECT_EQ(f.clast, UNTOUCHED);
    EXPECT_TRUE(same_bits(f.phi[0], 0.0));
    EXPECT_EQ(f.phi[1], UNTOUCHED);
    for (std::size_t k = 0; k < 2; ++k) {
      const long double t = unit_vector_cosine(f.glat[3], f.glon[2], f.clat[k], f.clon[k]);
      EXPECT_NEAR(f.cosw[k], double(t), 1e-15);
    }
  }
}

// On return the work vectors hold the last grid point's values.
TEST(FieldChecks, WorkVectorsHoldTheLastGridPoint) {
  std::mt19937_64 rng(16);
  field_call f;
  random_grid(f, 4, 5, rng);
  f.h = {0.35, 0.6};
  f.llo = 1;
  f.lhi = 2;
  f.add_center(0.3, 0.1, 1.5, 2, 4);
  f.add_center(-0.2, -0.9, 3.0, 1, 1);  // out of band
  f.add_center(0.8, 2.4, -0.5, 2, -2);
  f.run();
  const double lat = f.glat[4], lon = f.glon[3];
  double field = 0.0, weight = 0.0;
  for (std::size_t k : {0u, 2u}) {
    const long double t = unit_vector_cosine(lat, lon, f.clat[k], f.clon[k]);
    const double phi = double(closed_form_kernel(0.6L, t));
    EXPECT_NEAR(f.cosw[k], double(t), 1e-15);
    EXPECT_NEAR(f.phi[k], phi, 1e-14 * phi);
    EXPECT_TRUE(same_bits(f.cphi[k], f.coef[k] * f.phi[k]));
    EXPECT_TRUE(same_bits(f.wphi[k], double(f.wt[k]) * f.phi[k]));
    field += f.cphi[k];
    weight += f.wphi[k];
  }
  EXPECT_EQ(f.phi[1], UNTOUCHED);
  EXPECT_EQ(f.cphi[1], 0.0);
  EXPECT_TRUE(same_bits(f.fldlast, field));
  EXPECT_TRUE(same_bits(f.wsumlast, weight));
  EXPECT_TRUE(same_bits(f.fldlast, f.field(4, 5)));
  EXPECT_EQ(f.clast, -0.5);
}

}  // namespace
}  // namespace sphkern_test
