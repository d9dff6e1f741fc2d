// Field and weight sums over a band of levels on a longitude x latitude grid.
//
// At grid point (i, j) the field is the sum, over the centers k = 1..nc in
// that order and starting from +0.0, of cphi(k), and the weight sum that of
// wphi(k); an in-band center's entries are coef(k) * phi and wt(k) * phi,
// phi being its level kernel at the cosine between grid point and center.
// The order of the additions fixes the bits of both sums, so everything
// below keeps it while arranging the work around the one pow per
// (grid point, in-band center):
//   - in-band centers are gathered, in center order, into blocks whose
//     latitude sines and cosines and kernel constants are formed once;
//   - cos(glon(i) - clon(k)) depends on the grid longitude and the center
//     only, so it is formed once per (i, k) and reused down all latitudes;
//   - the grid latitudes' sines and cosines are formed once per block and
//     tile of latitudes, not per grid point;
//   - between blocks each grid point's running sums live in fld and wsum,
//     so every grid point still adds its terms one center after another;
//   - a few latitudes advance together, their independent sums overlapping.
// Centers outside the band cost no kernel at all (see add_all_centers).
// Only the last grid point's work values are observable, so they are
// formed once at the end rather than at every grid point.
#include <algorithm>
#include <cmath>

#include "field/field.h"
#include "frame/view.h"
#include "geometry/kernel.h"
#include "geometry/longitude.h"
#include "geometry/power.h"
#include "geometry/sphere.h"

namespace sphkern::field {
namespace {

using geometry::level_kernel;
using geometry::trig_pair;

constexpr int BLOCK_CENTERS = 128;  // in-band centers gathered per block
constexpr int LATITUDE_TILE = 256;  // grid latitudes whose trig is kept at once
constexpr int LATITUDE_GROUP = 4;   // latitudes whose sums advance together

// The band llo < level <= lhi.  A level below 1 is never in band, whatever
// llo is: it names no entry of the level table, and h(level) would lie
// before the table's start.
struct level_band {
  std::int32_t lhi;
  std::int32_t llo;

  bool contains(std::int32_t level) const {
    return geometry::level_in_table(level, lhi) && level > llo;
  }
};

// The grid and its running sums.
struct grid {
  vector_view<const double> glat;
  vector_view<const double> glon;
  index_t nlon;
  index_t nlat;
  matrix_view<double> fld;
  matrix_view<double> wsum;
};

// In-band centers in center order, with everything that does not depend on
// the grid point formed once: one array per quantity, so that the loops over
// a block's centers run over contiguous memory.
struct center_block {
  int size = 0;
  double sin_lat[BLOCK_CENTERS];
  double cos_lat[BLOCK_CENTERS];
  double lon[BLOCK_CENTERS];
  double coef[BLOCK_CENTERS];
  double weight[BLOCK_CENTERS];  // the integer weight as a double, which is exact
  level_kernel kernel[BLOCK_CENTERS];

  bool full() const { return size == BLOCK_CENTERS; }

  void append(const band_arguments& a, index_t k) {
    const trig_pair lat = geometry::trig_of(a.clat(k));
    sin_lat[size] = lat.sin;
    cos_lat[size] = lat.cos;
    lon[size] = a.clon(k);
    coef[size] = a.coef(k);
    weight[size] = static_cast<double>(a.wt(k));
    kernel[size] = level_kernel(a.h(a.lev(k)));
    ++size;
  }
};

// cos(lon_a - lon_b) with the grid point as a and the center as b, in
// center order.
void center_longitude_cosines(const center_block& block, double grid_lon, double* cos_dlon) {
  for (int s = 0; s < block.size; ++s) cos_dlon[s] = grid_lon - block.lon[s];
  geometry::longitude_cosines(cos_dlon, nullptr, block.size, cos_dlon);
}

// Adds the block's terms to the sums of grid points (i, j) .. (i, j + G - 1),
// whose latitude trig is lat[0 .. G - 1].  Each sum takes the block's
// centers in order; the G sums are independent of one another.
template <int G>
void add_latitudes(const center_block& block, const double* cos_dlon, const trig_pair* lat,
                   index_t i, index_t j, const grid& g) {
  const int n = block.size;
  double power[G * BLOCK_CENTERS];  // latitude l's bases, then powers, at l * n
  // The grid point is the outer point a of the cosine, the center the inner
  // point b: s = sin(clat) sin(glat), c = (cos(clat) cos(glat)) cos(glon - clon).
  for (int l = 0; l < G; ++l) {
    for (int s = 0; s < n; ++s) {
      const trig_pair center_lat{block.sin_lat[s], block.cos_lat[s]};
      const double t = geometry::cosang_parts(lat[l], center_lat, cos_dlon[s]);
      power[l * n + s] = block.kernel[s].base(t);
    }
  }
  geometry::pow_three_halves_block(power, power, G * n);

  double field[G];
  double weight[G];
  for (int l = 0; l < G; ++l) {
    field[l] = g.fld(i, j + l);
    weight[l] = g.wsum(i, j + l);
  }
  for (int s = 0; s < n; ++s) {
    for (int l = 0; l < G; ++l) {
      // The terms are cphi(k) = coef(k) * phi and wphi(k) = wt(k) * phi,
      // each rounded before it is added.
      const double phi = block.kernel[s].from_power(power[l * n + s]);
      field[l] += block.coef[s] * phi;
      weight[l] += block.weight[s] * phi;
    }
  }
  for (int l = 0; l < G; ++l) {
    g.fld(i, j + l) = field[l];
    g.wsum(i, j + l) = weight[l];
  }
}

// Adds the block's terms to every grid sum, then empties the block.
void flush(center_block& block, const grid& g) {
  if (block.size == 0) return;
  trig_pair lat[LATITUDE_TILE];
  double cos_dlon[BLOCK_CENTERS];
  for (index_t first = 1; first <= g.nlat; first += LATITUDE_TILE) {
    const int tile = static_cast<int>(std::min<index_t>(LATITUDE_TILE, g.nlat - first + 1));
    for (int l = 0; l < tile; ++l) lat[l] = geometry::trig_of(g.glat(first + l));
    for (index_t i = 1; i <= g.nlon; ++i) {
      center_longitude_cosines(block, g.glon(i), cos_dlon);
      int l = 0;
      for (; l + LATITUDE_GROUP <= tile; l += LATITUDE_GROUP) {
        add_latitudes<LATITUDE_GROUP>(block, cos_dlon, lat + l, i, first + l, g);
      }
      for (; l < tile; ++l) add_latitudes<1>(block, cos_dlon, lat + l, i, first + l, g);
    }
  }
  block.size = 0;
}

// Adds one center's constant entries to every grid sum.
void add_everywhere(double field_term, double weight_term, const grid& g) {
  for (index_t j = 1; j <= g.nlat; ++j) {
    for (index_t i = 1; i <= g.nlon; ++i) {
      g.fld(i, j) += field_term;
      g.wsum(i, j) += weight_term;
    }
  }
}

// Whether an out-of-band center's entries can change the sums.  They are
// read as the caller left them, except center 1's, which are 0 because every
// grid point resets them just before.  Adding +0.0 never changes a running
// sum that starts at +0.0, in any rounding mode: x + (+0) is x for every x
// other than a zero (infinities and NaN included) and +0 + (+0) is +0.  A
// sum is -0 only when both operands are -0 or, rounding down, when its
// operands cancel or are zeros of opposite sign; from +0.0 on, then, a sum
// reaches -0 only when rounding down, where -0 + (+0) is -0 again.  A -0.0
// entry may change a sum: rounding down, +0 + (-0) is -0.  So only entries whose bits are those of
// +0.0 are skipped; a NaN entry, unequal to everything, is added.
bool is_positive_zero(double x) { return x == 0.0 && !std::signbit(x); }

bool adds_to_sums(const band_arguments& a, index_t k) {
  if (k == 1) return false;
  return !(is_positive_zero(a.cphi(k)) && is_positive_zero(a.wphi(k)));
}

// Every center's terms, in center order.  In-band centers gather into
// blocks; an out-of-band center with non-zero entries closes the block
// before it and is then added on its own, so no sum ever takes a term out of
// turn.
void add_all_centers(const band_arguments& a, const grid& g) {
  const level_band band{a.lhi, a.llo};
  center_block block;
  for (index_t k = 1; k <= a.nc; ++k) {
    if (band.contains(a.lev(k))) {
      block.append(a, k);
      if (block.full()) flush(block, g);
    } else if (adds_to_sums(a, k)) {
      flush(block, g);
      add_everywhere(a.cphi(k), a.wphi(k), g);
    }
  }
  flush(block, g);
}

// cosw, phi, cphi, wphi and clast as the last grid point (nlon, nlat) leaves
// them: the same arithmetic as the sums, so the same bits.
void store_last_point_work(const band_arguments& a) {
  // Every grid point begins by setting element 1 of these four to 0, in this
  // order; callers see the zeros that nothing overwrites (no centers, or
  // center 1 out of band).
  a.cphi(1) = 0.0;
  a.phi(1) = 0.0;
  a.wphi(1) = 0.0;
  a.cosw(1) = 0.0;

  const level_band band{a.lhi, a.llo};
  const trig_pair grid_lat = geometry::trig_of(a.glat(a.nlat));
  const double grid_lon = a.glon(a.nlon);
  double power[BLOCK_CENTERS];
  index_t center[BLOCK_CENTERS];
  for (index_t first = 1; first <= a.nc; first += BLOCK_CENTERS) {
    const int count = static_cast<int>(std::min<index_t>(BLOCK_CENTERS, a.nc - first + 1));
    double cos_dlon[BLOCK_CENTERS];
    for (int q = 0; q < count; ++q) cos_dlon[q] = grid_lon - a.clon(first + q);
    geometry::longitude_cosines(cos_dlon, nullptr, count, cos_dlon);
    int in_band = 0;
    for (int q = 0; q < count; ++q) {
      const index_t k = first + q;
      const double t = geometry::cosang_parts(grid_lat, geometry::trig_of(a.clat(k)), cos_dlon[q]);
      a.cosw(k) = t;
      if (band.contains(a.lev(k))) {
        center[in_band] = k;
        power[in_band] = level_kernel(a.h(a.lev(k))).base(t);
        ++in_band;
      }
    }
    geometry::pow_three_halves_block(power, power, in_band);
    for (int s = 0; s < in_band; ++s) {
      const index_t k = center[s];
      const double phi = level_kernel(a.h(a.lev(k))).from_power(power[s]);
      a.phi(k) = phi;
      a.cphi(k) = a.coef(k) * phi;
      a.wphi(k) = static_cast<double>(a.wt(k)) * phi;
      *a.clast = a.coef(k);
    }
  }
}

}  // namespace

void band_sums(const band_arguments& a) {
  const grid g{a.glat, a.glon, a.nlon, a.nlat, a.fld, a.wsum};
  // Set before any pass; callers see them even when the grid is empty.
  g.fld(1, 1) = 0.0;
  g.wsum(1, 1) = 0.0;
  if (a.nlon < 1 || a.nlat < 1) return;

  // Every grid point's sums start from +0.0.
  for (index_t j = 1; j <= g.nlat; ++j) {
    for (index_t i = 1; i <= g.nlon; ++i) {
      g.fld(i, j) = 0.0;
      g.wsum(i, j) = 0.0;
    }
  }
  add_all_centers(a, g);
  store_last_point_work(a);
  // Each longitude pass ends by storing its last sums; the last pass's stay.
  *a.wsumlast = g.wsum(g.nlon, g.nlat);
  *a.fldlast = g.fld(g.nlon, g.nlat);
}

}  // namespace sphkern::field
