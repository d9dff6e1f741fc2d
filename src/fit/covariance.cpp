// Kernel covariance between points, each with its own level.
//
// For the scanned (column) parameter g and the row parameter r, with
// P = g r, A = (1 - g)(1 - r) and B = 1 - P:
//   pairfac(g, r) = ((((P + 1) (A A)) / (r + 1)) / (g + 1)) / (B B)
//   kernel        = ((B (B B)) pairfac) / pow(P P + (1 - ((r + r) g) t), 1.5)
//   covariance    = ((4 kernel) PI_S) SQRT2_S
// each parenthesis one rounding, in that order.
//
// The upper triangle is walked one column at a time against blocks of rows.
// The matrices are column-major, so the rows i <= j of column j are
// contiguous in cosw, kern, cv and cvu; only the mirrored store cv(j, i) is
// strided.  The rows' latitude trigonometry is formed once per block, a
// column's once per block it meets.  The numerator (B (B B)) pairfac(g, r),
// the only part of the paired kernel that costs divisions, is formed once
// per pair of levels (or, with many levels, once per pair), instead of m
// pair factors per pair as a scan over the levels would cost; the scan's
// only other observable results, h(m) and the pair factor of h(m), are
// stored at the end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fit/fit.h"
#include "fit/streaming.h"
#include "geometry/kernel.h"
#include "geometry/longitude.h"
#include "geometry/sphere.h"

namespace sphkern::fit {
namespace {

using geometry::trig_pair;

// Rows per block.  A column's pass over a block makes ROW_BLOCK platform
// cos calls against two sin/cos calls for the column, and its strided
// stores cv(j, i) stay within ROW_BLOCK cache lines that the next columns
// go on filling.
constexpr int ROW_BLOCK = 256;
// Tables of up to this many levels hold the numerator of every pair of
// levels; with larger tables it is formed per pair.
constexpr int TABLE_LEVELS = 16;

double pairfac(double g, double r) {
  const double P = g * r;
  const double A = (1.0 - g) * (1.0 - r);
  const double B = 1.0 - P;
  return ((((P + 1.0) * (A * A)) / (r + 1.0)) / (g + 1.0)) / (B * B);
}

// The paired kernel's numerator (B (B B)) pairfac(g, r): a function of the
// two parameters alone, so forming it once per pair of parameters gives the
// bits of forming it per pair of points.
double paired_numerator(double g, double r) {
  const double P = g * r;
  const double B = 1.0 - P;
  return (B * (B * B)) * pairfac(g, r);
}

// The power's argument P P + (1 - ((r + r) g) t), with r + r given.
double paired_base(double g, double r, double twice_r, double t) {
  const double P = g * r;
  return P * P + (1.0 - (twice_r * g) * t);
}

double covariance_of(double kernel) {
  return ((4.0 * kernel) * geometry::PI_S) * geometry::SQRT2_S;
}

// A point whose level names no table entry has no parameter; as a row point
// NaN makes its covariances NaN instead of reading outside the table.
double row_parameter(const covariance_inputs& in, index_t i) {
  const std::int32_t level = in.lev(i);
  return geometry::level_in_table(level, in.m) ? in.h(level)
                                               : std::numeric_limits<double>::quiet_NaN();
}

// The numerators of every pair of levels of a small table: numerator[g][s]
// for column level g and row slot s, slot 0 standing for a row without a
// parameter (r NaN) and slot s >= 1 for row level s.
struct level_pair_table {
  // No default member values: filled for the levels in use before any read,
  // and zero-filling the rest would cost stores for nothing.
  double numerator[TABLE_LEVELS + 1][TABLE_LEVELS + 1];

  void build(vector_view<const double> h, std::int32_t m) {
    for (std::int32_t g = 1; g <= m; ++g) {
      numerator[g][0] = paired_numerator(h(g), std::numeric_limits<double>::quiet_NaN());
      for (std::int32_t s = 1; s <= m; ++s) numerator[g][s] = paired_numerator(h(g), h(s));
    }
  }
};

// The table of every level pair pays when the point pairs outnumber its
// entries in use (m column levels by m + 1 row slots); otherwise (few
// points, or many levels) the numerators are formed per pair, one pair
// factor each.  Both give the same bits.  Counted in 64 bits.
bool level_table_pays(const covariance_inputs& in) {
  if (in.m > TABLE_LEVELS) return false;
  const index_t levels = in.m > 0 ? in.m : 0;
  return levels * (levels + 1) <= point_pairs(in.n);
}

// A row's slot in a level_pair_table row: its level, or 0 for a level that
// names no table entry.
int level_slot(std::int32_t level, std::int32_t m) {
  return geometry::level_in_table(level, m) ? level : 0;
}

// Latitude trigonometry, longitude, parameter and numerator slot of a run
// of row points.
struct row_block {
  index_t first = 1;
  index_t last = 0;
  double sin_lat[ROW_BLOCK];
  double cos_lat[ROW_BLOCK];
  double lon[ROW_BLOCK];
  double parameter[ROW_BLOCK];        // r, NaN where the level names no entry
  double twice_parameter[ROW_BLOCK];  // r + r
  int slot[ROW_BLOCK];                // into a level_pair_table row, or the row's own index
  geometry::longitude_order<ROW_BLOCK> west_to_east;

  void load(const covariance_inputs& in, index_t first_row, index_t last_row, bool by_level) {
    first = first_row;
    last = last_row;
    for (index_t i = first; i <= last; ++i) {
      const int k = static_cast<int>(i - first);
      const trig_pair lat = geometry::trig_of(in.lat(i));
      sin_lat[k] = lat.sin;
      cos_lat[k] = lat.cos;
      lon[k] = in.lon(i);
      parameter[k] = row_parameter(in, i);
      twice_parameter[k] = parameter[k] + parameter[k];
      slot[k] = by_level ? level_slot(in.lev(i), in.m) : k;
    }
    west_to_east.clear();
  }

  // Extends the longitude order to rows [0, count) of the block, row by
  // row, as the columns of the block's diagonal tile take one row more each.
  void order_through(int count) { west_to_east.extend_through(lon, count); }
};

// Pointers to the caller's column j from row `first` on, and to row j from
// column `first` on (stride ld), for the stores of one column pass.  Every
// element is written by one pair only (cv(j, j) twice, with one value), so
// the order of the stores among pairs and arrays is free.
struct column_stores {
  double* cosw;
  double* kern;
  double* cv;
  double* cvu;
  double* cv_mirror;  // cv(j, i): element k at cv_mirror[k * ld]
  index_t ld;

  column_stores(const covariance_outputs& out, index_t first, index_t j, int count)
      : cosw(out.cosw.column_run(first, j, count)),
        kern(out.kern.column_run(first, j, count)),
        cv(out.cv.column_run(first, j, count)),
        cvu(out.cvu.column_run(first, j, count)),
        cv_mirror(out.cv.row_run(j, first, count)),
        ld(out.cv.leading_dim()) {}

  // The cache lines at both ends of the four contiguous runs, asked for at
  // the start of the pass: a column pass met up to eight such lines, one
  // after another, at the ends of its copies, and with them asked for first
  // cov_ at n = 3000 ran about 1.3 times faster.
  void prefetch_run_ends(int count) const {
    for (const double* run : {cosw, kern, cv, cvu}) streaming::prefetch_run_ends(run, count);
  }
};

// The longitude cosines of rows [0, count) of the block against column
// point j: cos(lon_a - lon_b), row point i being the outer point a, in the
// order of the rows' longitudes.
void row_longitude_cosines(const row_block& rows, double lon_b, int count, double* cos_dlon) {
  for (int k = 0; k < count; ++k) cos_dlon[k] = rows.lon[k] - lon_b;
  geometry::longitude_cosines(cos_dlon, rows.west_to_east.order(), count, cos_dlon);
}

// Column j, with parameter g, against rows [0, count) of the block: the
// cosines into cosw(i, j), the kernel values into kern(i, j) and the
// covariances into cv(i, j), cv(j, i) and cvu(i, j).  The numerator for
// row k is numerators[rows.slot[k]].
void column_values(const row_block& rows, const double* numerators, double g, trig_pair b,
                   const double* cos_dlon, int count, const column_stores& at) {
  double cosine[ROW_BLOCK];
  double power[ROW_BLOCK];
  for (int k = 0; k < count; ++k) {
    cosine[k] = geometry::cosang_parts({rows.sin_lat[k], rows.cos_lat[k]}, b, cos_dlon[k]);
    power[k] = paired_base(g, rows.parameter[k], rows.twice_parameter[k], cosine[k]);
  }
  streaming::stream_copy(at.cosw, cosine, count);  // callers see the cosines
  geometry::pow_three_halves_block(power, power, count);

  // Each row's numerator, gathered from its slot, over the row's power,
  // and the covariance of that kernel value.
  double kernel[ROW_BLOCK];
  for (int k = 0; k < count; ++k) kernel[k] = numerators[rows.slot[k]];
  double covariance[ROW_BLOCK];
  for (int k = 0; k < count; ++k) {
    kernel[k] = kernel[k] / power[k];
    covariance[k] = covariance_of(kernel[k]);
    at.cv_mirror[k * at.ld] = covariance[k];
  }
  streaming::stream_copy(at.kern, kernel, count);
  streaming::stream_copy(at.cv, covariance, count);
  streaming::stream_copy(at.cvu, covariance, count);
}

// A column without a level writes no kernel value: its covariances are
// formed from what kern(i, j) holds, the caller's values, which stay.
void column_without_level(const row_block& rows, trig_pair b, const double* cos_dlon, int count,
                          const column_stores& at) {
  for (int k = 0; k < count; ++k)
    at.cosw[k] = geometry::cosang_parts({rows.sin_lat[k], rows.cos_lat[k]}, b, cos_dlon[k]);
  for (int k = 0; k < count; ++k) {
    const double v = covariance_of(at.kern[k]);
    at.cv[k] = v;
    at.cv_mirror[k * at.ld] = v;
    at.cvu[k] = v;
  }
}

void column_pass(const covariance_outputs& out, const covariance_inputs& in, row_block& rows,
                 const level_pair_table* table, index_t j) {
  const int count = static_cast<int>(std::min(rows.last, j) - rows.first) + 1;
  rows.order_through(count);
  const column_stores at(out, rows.first, j, count);
  at.prefetch_run_ends(count);
  double cos_dlon[ROW_BLOCK];
  row_longitude_cosines(rows, in.lon(j), count, cos_dlon);
  const trig_pair b = geometry::trig_of(in.lat(j));

  const std::int32_t level = in.lev(j);
  if (!geometry::level_in_table(level, in.m)) {
    column_without_level(rows, b, cos_dlon, count, at);
    return;
  }
  const double g = in.h(level);
  if (table != nullptr) {
    column_values(rows, table->numerator[level], g, b, cos_dlon, count, at);
  } else {
    // Many levels, or few points: the numerator of this column against each
    // row, one pair factor per pair (rows.slot is then the row's own index).
    double numerators[ROW_BLOCK];
    for (int k = 0; k < count; ++k) numerators[k] = paired_numerator(g, rows.parameter[k]);
    column_values(rows, numerators, g, b, cos_dlon, count, at);
  }
}

}  // namespace

void covariance(const covariance_outputs& out, const covariance_inputs& in) {
  out.cv(1, 1) = 0.0;
  out.cosw(1, 1) = 0.0;
  out.cvu(1, 1) = 0.0;
  if (in.n < 1) return;

  const bool by_level = level_table_pays(in);
  level_pair_table table;
  if (by_level) table.build(in.h, in.m);

  row_block rows;
  for (index_t first_row = 1; first_row <= in.n; first_row += ROW_BLOCK) {
    rows.load(in, first_row, std::min<index_t>(in.n, first_row + ROW_BLOCK - 1), by_level);
    // Columns from the block's first row on: the rows i <= j of each.
    for (index_t j = first_row; j <= in.n; ++j)
      column_pass(out, in, rows, by_level ? &table : nullptr, j);
  }
  streaming::fence_streaming_stores();

  // What the last row's pass leaves in the scalars.  The level scan ends at
  // k = m, so its last pair factor is that of h(m); with no levels there is
  // no scan, and h(m) does not exist.
  const double r = row_parameter(in, in.n);
  if (in.m >= 1) {
    *out.hscan = in.h(in.m);
    *out.dfac = pairfac(in.h(in.m), r);
  }
  *out.hrow = r;
}

}  // namespace sphkern::fit
