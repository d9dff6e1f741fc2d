// The field routine against its literal reference, bit for bit on every
// argument and guard cell.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "reference/field.h"
#include "sphkern.h"
#include "support/guarded.h"
#include "support/sphere_cases.h"

namespace sphkern_test {
namespace {

// How the caller leaves cphi and wphi: zero-filled with +0.0 as documented,
// zero-filled with zeros of either sign (as arithmetic that left -0.0 fills
// them), holding arbitrary finite values and signed zeros (which out-of-band
// centers then add), or holding NaN and infinities too.
enum class work_entries { zeroed, signed_zeros, arbitrary, special };

struct band {
  std::int32_t llo, lhi;
};

struct field_case {
  guarded<double> fld, wsum, fldlast, cphi, wsumlast, phi, wphi, glat, glon, clat, clon, cosw, coef,
      clast, h;
  guarded<std::int32_t> lev, wt, nlon, nlat, nc, lhi, llo;
};

guarded<std::int32_t> count_cell(std::int32_t v, std::mt19937_64& rng) {
  guarded<std::int32_t> c(1);
  fill_random(c, rng);
  c[0] = v;
  return c;
}

guarded<double> scalar_cell(std::mt19937_64& rng) {
  guarded<double> c(1);
  fill_random(c, rng);
  return c;
}

// Levels around and outside the band: below 1, in the band, beside it, and
// the extremes of the type.
guarded<std::int32_t> levels_about(std::int32_t nc, std::int32_t m, std::mt19937_64& rng) {
  guarded<std::int32_t> lev(room(nc));
  fill_random(lev, rng);
  std::uniform_int_distribution<std::int32_t> near(-2, m + 2);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t k = 0; k < lev.size(); ++k) {
    const double pick = u(rng);
    if (pick < 0.05) lev[k] = std::numeric_limits<std::int32_t>::min();
    else if (pick < 0.08) lev[k] = std::numeric_limits<std::int32_t>::max();
    else lev[k] = near(rng);
  }
  return lev;
}

// Weights with 0 and negatives common.
guarded<std::int32_t> weights(std::int32_t nc, std::mt19937_64& rng) {
  guarded<std::int32_t> wt(room(nc));
  fill_random(wt, rng);
  std::uniform_int_distribution<std::int32_t> small(-3, 3);
  for (std::size_t k = 0; k < wt.size(); ++k) {
    if (k % 3 == 0) wt[k] = small(rng);
  }
  return wt;
}

// Coefficients with 0, negatives and an occasional extreme.
guarded<double> coefficients(std::int32_t nc, std::mt19937_64& rng) {
  guarded<double> coef(room(nc));
  fill_random(coef, rng);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t k = 0; k < coef.size(); ++k) {
    const double pick = u(rng);
    if (pick < 0.08) coef[k] = 0.0;
    else if (pick < 0.1) coef[k] = -0.0;
    else if (pick < 0.12) coef[k] = 1e300;
  }
  return coef;
}

void arbitrary_entries(guarded<double>& v, work_entries entries, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t k = 0; k < v.size(); ++k) {
    const double pick = u(rng);
    if (entries == work_entries::signed_zeros) {
      v[k] = pick < 0.5 ? -0.0 : 0.0;
      continue;
    }
    if (pick < 0.3) v[k] = 0.0;
    else if (pick < 0.4) v[k] = -0.0;
    else if (pick < 0.6) v[k] = 9.0 * (u(rng) - 0.5);
    else if (entries == work_entries::special && pick < 0.65)
      v[k] = std::numeric_limits<double>::quiet_NaN();
    else if (entries == work_entries::special && pick < 0.7)
      v[k] = -std::numeric_limits<double>::infinity();
    else v[k] = 0.0;
  }
}

// Some centers sit exactly on grid points.
void centers_on_grid(field_case& c, std::int32_t nlon, std::int32_t nlat, std::int32_t nc,
                     std::mt19937_64& rng) {
  if (nlon < 1 || nlat < 1) return;
  std::uniform_int_distribution<std::int32_t> i(0, nlon - 1), j(0, nlat - 1);
  for (std::int32_t k = 0; k < nc; k += 4) {
    c.clon[std::size_t(k)] = c.glon[std::size_t(i(rng))];
    c.clat[std::size_t(k)] = c.glat[std::size_t(j(rng))];
  }
}

field_case make_field_case(std::int32_t nlon, std::int32_t nlat, std::int32_t nc, std::int32_t m,
                           band b, work_entries entries, std::mt19937_64& rng) {
  field_case c;
  const std::int64_t cells = std::int64_t{nlon > 0 ? nlon : 0} * (nlat > 0 ? nlat : 0);
  for (guarded<double>* g : {&c.fld, &c.wsum}) {
    *g = guarded<double>(room(cells));
    fill_random(*g, rng);
  }
  for (guarded<double>* g : {&c.phi, &c.cosw}) {
    *g = guarded<double>(room(nc));
    fill_random(*g, rng);
  }
  for (guarded<double>* g : {&c.cphi, &c.wphi}) {
    *g = guarded<double>(room(nc));
    fill_random(*g, rng);
    for (std::size_t k = 0; k < g->size(); ++k) (*g)[k] = 0.0;
    if (entries != work_entries::zeroed) arbitrary_entries(*g, entries, rng);
  }
  c.fldlast = scalar_cell(rng);
  c.wsumlast = scalar_cell(rng);
  c.clast = scalar_cell(rng);
  c.glat = random_radian_points(nlat, rng).lat;
  c.glon = random_radian_points(nlon, rng).lon;
  auto centers = random_radian_points(nc, rng);
  c.clat = centers.lat;
  c.clon = centers.lon;
  centers_on_grid(c, nlon, nlat, nc, rng);
  c.coef = coefficients(nc, rng);
  c.h = random_level_table(m, rng);
  c.lev = levels_about(nc, m, rng);
  c.wt = weights(nc, rng);
  c.nlon = count_cell(nlon, rng);
  c.nlat = count_cell(nlat, rng);
  c.nc = count_cell(nc, rng);
  c.lhi = count_cell(b.lhi, rng);
  c.llo = count_cell(b.llo, rng);
  return c;
}

void run_fast(field_case& c) {
  sbf_(c.fld.data(), c.wsum.data(), c.fldlast.data(), c.cphi.data(), c.wsumlast.data(),
       c.phi.data(), c.wphi.data(), c.glat.data(), c.glon.data(), c.clat.data(), c.clon.data(),
       c.cosw.data(), c.coef.data(), c.clast.data(), c.lev.data(), c.wt.data(), c.h.data(),
       c.nlon.data(), c.nlat.data(), c.nc.data(), c.lhi.data(), c.llo.data());
}

void run_reference(field_case& c) {
  sphkern_ref::sbf(c.fld.data(), c.wsum.data(), c.fldlast.data(), c.cphi.data(), c.wsumlast.data(),
                   c.phi.data(), c.wphi.data(), c.glat.data(), c.glon.data(), c.clat.data(),
                   c.clon.data(), c.cosw.data(), c.coef.data(), c.clast.data(), c.lev.data(),
                   c.wt.data(), c.h.data(), c.nlon.data(), c.nlat.data(), c.nc.data(), c.lhi.data(),
                   c.llo.data());
}

void expect_field_agrees(const field_case& fast, const field_case& ref) {
  EXPECT_TRUE(cells_agree("fld", fast.fld, ref.fld));
  EXPECT_TRUE(cells_agree("wsum", fast.wsum, ref.wsum));
  EXPECT_TRUE(cells_agree("fldlast", fast.fldlast, ref.fldlast));
  EXPECT_TRUE(cells_agree("cphi", fast.cphi, ref.cphi));
  EXPECT_TRUE(cells_agree("wsumlast", fast.wsumlast, ref.wsumlast));
  EXPECT_TRUE(cells_agree("phi", fast.phi, ref.phi));
  EXPECT_TRUE(cells_agree("wphi", fast.wphi, ref.wphi));
  EXPECT_TRUE(cells_agree("glat", fast.glat, ref.glat));
  EXPECT_TRUE(cells_agree("glon", fast.glon, ref.glon));
  EXPECT_TRUE(cells_agree("clat", fast.clat, ref.clat));
  EXPECT_TRUE(cells_agree("clon", fast.clon, ref.clon));
  EXPECT_TRUE(cells_agree("cosw", fast.cosw, ref.cosw));
  EXPECT_TRUE(cells_agree("coef", fast.coef, ref.coef));
  EXPECT_TRUE(cells_agree("clast", fast.clast, ref.clast));
  EXPECT_TRUE(cells_agree("lev", fast.lev, ref.lev));
  EXPECT_TRUE(cells_agree("wt", fast.wt, ref.wt));
  EXPECT_TRUE(cells_agree("h", fast.h, ref.h));
  EXPECT_TRUE(cells_agree("nlon", fast.nlon, ref.nlon));
  EXPECT_TRUE(cells_agree("nlat", fast.nlat, ref.nlat));
  EXPECT_TRUE(cells_agree("nc", fast.nc, ref.nc));
  EXPECT_TRUE(cells_agree("lhi", fast.lhi, ref.lhi));
  EXPECT_TRUE(cells_agree("llo", fast.llo, ref.llo));
}

// With a NaN among the caller's entries, a sum can meet two NaNs of
// different sign or payload, and which of them an addition returns depends
// on the operand order a compiler picks for a commutative operation: that is
// not part of any result, so such sums are compared with every NaN made one.
void unify_nans(guarded<double>& v) {
  for (double& x : v.cells())
    if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
}

void unify_sum_nans(field_case& c) {
  for (guarded<double>* g : {&c.fld, &c.wsum, &c.fldlast, &c.wsumlast}) unify_nans(*g);
}

// Both evaluations run in the given rounding mode, which is restored after.
void check_case(std::int32_t nlon, std::int32_t nlat, std::int32_t nc, std::int32_t m, band b,
                work_entries entries, std::uint64_t seed, int rounding = FE_TONEAREST) {
  SCOPED_TRACE(::testing::Message()
               << "nlon=" << nlon << " nlat=" << nlat << " nc=" << nc << " m=" << m
               << " llo=" << b.llo << " lhi=" << b.lhi << " work entries " << int(entries)
               << " rounding " << rounding << " seed=" << seed);
  std::mt19937_64 rng(seed);
  field_case fast = make_field_case(nlon, nlat, nc, m, b, entries, rng);
  field_case ref = fast;
  const int saved = std::fegetround();
  ASSERT_EQ(std::fesetround(rounding), 0);
  run_fast(fast);
  run_reference(ref);
  std::fesetround(saved);
  if (entries == work_entries::special) {
    unify_sum_nans(fast);
    unify_sum_nans(ref);
  }
  expect_field_agrees(fast, ref);
}

const std::int32_t kGridSizes[] = {-2, 0, 1, 2, 5, 13, 37};
const std::int32_t kCenterCounts[] = {-1, 0, 1, 3, 9, 130, 300};

// With a level table of m = 5 entries: empty bands (llo >= lhi, also with
// the extremes of llo), a single level, partial bands, the full table, and
// bands that start below level 1 (where levels 0 and below must stay out).
const band kBands[] = {{3, 3}, {4, 2}, {2147483647, 5}, {0, 0},  {2, 3},
                       {1, 4}, {0, 5}, {-1, 2},         {-3, 5}, {-2147483647 - 1, 3}};

TEST(FieldDifferential, AgreesWithReferenceOnEveryArgument) {
  std::uint64_t seed = 0xf1e1du;
  for (std::int32_t nlon : kGridSizes)
    for (std::int32_t nlat : kGridSizes)
      for (std::int32_t nc : kCenterCounts) {
        if (std::int64_t{nlon} * nlat * nc > 37 * 13 * 300) continue;
        const band b = kBands[seed % (sizeof kBands / sizeof kBands[0])];
        check_case(nlon, nlat, nc, 5, b, work_entries::zeroed, ++seed);
      }
}

TEST(FieldDifferential, EveryBandAgrees) {
  std::uint64_t seed = 0xba0du;
  for (const band& b : kBands)
    for (std::int32_t nc : {1, 9, 300}) check_case(7, 6, nc, 5, b, work_entries::zeroed, ++seed);
}

// Out-of-band centers add what the caller left in their entries; with
// non-zero entries the sums still take them in center order, between the
// in-band terms, and a NaN entry is not mistaken for a zero.
TEST(FieldDifferential, NonZeroOutOfBandEntriesAgree) {
  std::uint64_t seed = 0x0bbu;
  for (const band& b : kBands)
    for (std::int32_t nc : {1, 2, 9, 300}) {
      check_case(5, 9, nc, 5, b, work_entries::arbitrary, ++seed);
      check_case(4, 3, nc, 5, b, work_entries::special, ++seed);
    }
}

// A zero left in an out-of-band center's entries changes no sum only where
// it is +0.0 or the rounding is not downward: rounding down, +0 + (-0) is
// -0, so a sum that is otherwise exactly zero takes the sign of a -0 entry.
// Every rounding mode, with the entries zero-filled by either sign and the
// bands that leave many centers (or all) out of band.
TEST(FieldDifferential, SignedZeroEntriesAgreeInEveryRoundingMode) {
  std::uint64_t seed = 0x5e0u;
  for (int rounding : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO})
    for (const band& b : {band{3, 3}, band{0, 0}, band{2, 3}, band{0, 5}, band{-3, 5}})
      for (std::int32_t nc : {2, 9, 300})
        check_case(4, 5, nc, 5, b, work_entries::signed_zeros, ++seed, rounding);
}

// Grids larger than the routine's latitude tile and blocks of centers.
TEST(FieldDifferential, LargeGridAgrees) {
  check_case(3, 300, 400, 5, {1, 4}, work_entries::zeroed, 0x1a7u);
  check_case(2, 263, 150, 5, {0, 5}, work_entries::arbitrary, 0x1a8u);
}

}  // namespace
}  // namespace sphkern_test
