// Kernel covariance between points, each with its own level.
//
// For the scanned (column) parameter g and the row parameter r, with
// P = g r, A = (1 - g)(1 - r) and B = 1 - P:
//   pairfac(g, r) = ((((P + 1) (A A)) / (r + 1)) / (g + 1)) / (B B)
//   kernel        = ((B (B B)) pairfac) / pow(P P + (1 - ((r + r) g) t), 1.5)
//   covariance    = ((4 kernel) PI_S) SQRT2_S
// each parenthesis one rounding, in that order.
//
// The upper triangle is walked in column blocks: the columns' latitude
// trigonometry is formed once per block, a row's once per block it meets.
// The parts of the paired kernel that depend only on (g, r) are formed once
// per row and level met, instead of m pair factors per pair as a scan over
// the levels would cost; the scan's only other observable results, h(m) and
// the pair factor of h(m), are stored at the end.
#include <algorithm>
#include <limits>

#include "fit/fit.h"
#include "geometry/kernel.h"
#include "geometry/sphere.h"

namespace sphkern::fit {
namespace {

using geometry::trig_pair;

// Tiles of ROW_BLOCK rows by COLUMN_BLOCK columns of the upper triangle.
// The latitude trigonometry of a tile costs 2 (ROW_BLOCK + COLUMN_BLOCK)
// calls per ROW_BLOCK * COLUMN_BLOCK pairs, and a row's strided stores
// within one tile stay within a few hundred cache lines.
constexpr int ROW_BLOCK = 256;
constexpr int COLUMN_BLOCK = 128;
constexpr int CACHED_LEVELS = 256;

double pairfac(double g, double r) {
  const double P = g * r;
  const double A = (1.0 - g) * (1.0 - r);
  const double B = 1.0 - P;
  return ((((P + 1.0) * (A * A)) / (r + 1.0)) / (g + 1.0)) / (B * B);
}

// The parts of the paired kernel of column parameter g and row parameter r
// that do not depend on the cosine; each is formed exactly as in the full
// expression, so splitting them off changes no bit.
class paired_kernel {
 public:
  paired_kernel() = default;
  paired_kernel(double g, double r) {
    const double P = g * r;
    const double B = 1.0 - P;
    numerator_ = (B * (B * B)) * pairfac(g, r);
    p_squared_ = P * P;
    two_r_g_ = (r + r) * g;
  }
  double base(double t) const { return p_squared_ + (1.0 - two_r_g_ * t); }
  // The kernel is numerator() / pow(base(t), 1.5).
  double numerator() const { return numerator_; }
  double p_squared() const { return p_squared_; }
  double two_r_g() const { return two_r_g_; }

 private:
  // No default member values: per-segment arrays of these are scratch that
  // is always written before it is read, and zero-filling them would cost a
  // store per pair.
  double numerator_;
  double p_squared_;
  double two_r_g_;
};

double covariance_of(double kernel) {
  return ((4.0 * kernel) * geometry::PI_S) * geometry::SQRT2_S;
}

// A row point whose level names no table entry has no parameter; NaN makes
// its covariances NaN instead of reading outside the table.
double row_parameter(const covariance_inputs& in, index_t i) {
  const std::int32_t level = in.lev[i - 1];
  return geometry::level_in_table(level, in.m) ? in.h[level - 1]
                                               : std::numeric_limits<double>::quiet_NaN();
}

// The cosine-free parts of the paired kernels of one row, per level, laid
// out as arrays so the per-pair gather is a plain indexed load.  Slot 0 is a
// placeholder (base 1, numerator 0) for columns the table does not serve:
// levels outside 1..m, whose kernel the routine does not write, and, with a
// very large table, levels above the cache.  Small tables are formed when
// the row starts; larger ones the first time a level is met in the row.
class row_kernels {
 public:
  row_kernels(const double* h, std::int32_t m) : h_(h), m_(m) {
    numerator_[0] = 0.0;
    p_squared_[0] = 0.0;
    two_r_g_[0] = 0.0;
  }

  void start_row(double r) {
    r_ = r;
    ++stamp_;
    if (m_ <= EAGER_LEVELS) {
      for (std::int32_t k = 1; k <= m_; ++k) fill(k);
    }
  }

  // The slot serving a column of this level, 0 for none.
  int slot(std::int32_t level) {
    if (level <= 0 || level > CACHED_LEVELS) return 0;
    if (m_ > EAGER_LEVELS && stamp_of_[level] != stamp_) {
      fill(level);
      stamp_of_[level] = stamp_;
    }
    return level;
  }

  paired_kernel uncached(std::int32_t level) const { return paired_kernel(h_[level - 1], r_); }

  double base(int slot, double t) const { return p_squared_[slot] + (1.0 - two_r_g_[slot] * t); }
  double numerator(int slot) const { return numerator_[slot]; }

 private:
  void fill(std::int32_t level) {
    const paired_kernel k(h_[level - 1], r_);
    numerator_[level] = k.numerator();
    p_squared_[level] = k.p_squared();
    two_r_g_[level] = k.two_r_g();
  }

  static constexpr std::int32_t EAGER_LEVELS = 8;
  const double* h_;
  std::int32_t m_;
  double r_ = 0.0;
  long long stamp_ = 0;
  long long stamp_of_[CACHED_LEVELS + 1] = {};
  double numerator_[CACHED_LEVELS + 1];
  double p_squared_[CACHED_LEVELS + 1];
  double two_r_g_[CACHED_LEVELS + 1];
};

// Latitude trigonometry, longitude and level of a run of points.
template <int CAPACITY>
struct point_block {
  index_t first = 1;
  index_t last = 0;
  trig_pair lat[CAPACITY];
  double lon[CAPACITY];
  std::int32_t level[CAPACITY];  // 0 where the level names no table entry
  bool all_cached = true;        // every level in the table and in the cache

  void load(const covariance_inputs& in, index_t first_point, index_t last_point) {
    first = first_point;
    last = last_point;
    all_cached = true;
    for (index_t j = first; j <= last; ++j) {
      lat[j - first] = geometry::trig_of(in.lat[j - 1]);
      lon[j - first] = in.lon[j - 1];
      const std::int32_t l = in.lev[j - 1];
      level[j - first] = geometry::level_in_table(l, in.m) ? l : 0;
      all_cached = all_cached && level[j - first] != 0 && l <= CACHED_LEVELS;
    }
  }
};

// Row i (the outer point of each pair) against columns from..cols.last.
void row_segment(const covariance_outputs& out, trig_pair row_lat, double row_lon,
                 const point_block<COLUMN_BLOCK>& cols, index_t i, index_t from,
                 row_kernels& kernels) {
  const int begin = static_cast<int>(from - cols.first);
  const int end = static_cast<int>(cols.last - cols.first) + 1;
  double t[COLUMN_BLOCK];
  for (int c = begin; c < end; ++c) {
    t[c] = geometry::cosang_trig(row_lat, row_lon, cols.lat[c], cols.lon[c]);
    out.cosw(i, cols.first + c) = t[c];
  }
  double kernel[COLUMN_BLOCK];
  double numerator[COLUMN_BLOCK];
  for (int c = begin; c < end; ++c) {
    const int slot = kernels.slot(cols.level[c]);
    kernel[c] = kernels.base(slot, t[c]);
    numerator[c] = kernels.numerator(slot);
  }
  geometry::pow_three_halves_block(kernel + begin, kernel + begin, end - begin);
  for (int c = begin; c < end; ++c) kernel[c] = numerator[c] / kernel[c];

  if (!cols.all_cached) {
    for (int c = begin; c < end; ++c) {
      const index_t j = cols.first + c;
      const std::int32_t level = cols.level[c];
      // A column without a level leaves kern(i, j) as the caller had it,
      // and the covariance is formed from that value; storing it back below
      // rewrites the same bits.
      if (level == 0) {
        kernel[c] = out.kern(i, j);
      } else if (level > CACHED_LEVELS) {
        const paired_kernel k = kernels.uncached(level);
        kernel[c] = k.numerator() / geometry::pow_three_halves(k.base(t[c]));
      }
    }
  }

  for (int c = begin; c < end; ++c) {
    const index_t j = cols.first + c;
    const double v = covariance_of(kernel[c]);
    out.kern(i, j) = kernel[c];
    out.cv(i, j) = v;
    out.cv(j, i) = v;
    out.cvu(i, j) = v;
  }
}

}  // namespace

void covariance(const covariance_outputs& out, const covariance_inputs& in) {
  out.cv(1, 1) = 0.0;
  out.cosw(1, 1) = 0.0;
  out.cvu(1, 1) = 0.0;
  if (in.n < 1) return;

  point_block<ROW_BLOCK> rows;
  point_block<COLUMN_BLOCK> cols;
  row_kernels kernels(in.h, in.m);
  for (index_t first_row = 1; first_row <= in.n; first_row += ROW_BLOCK) {
    rows.load(in, first_row, std::min<index_t>(in.n, first_row + ROW_BLOCK - 1));
    // Columns from the block's first row on: the tiles on and right of the
    // diagonal.
    for (index_t first_col = first_row; first_col <= in.n; first_col += COLUMN_BLOCK) {
      cols.load(in, first_col, std::min<index_t>(in.n, first_col + COLUMN_BLOCK - 1));
      for (index_t i = rows.first; i <= std::min(rows.last, cols.last); ++i) {
        const int r = static_cast<int>(i - rows.first);
        kernels.start_row(row_parameter(in, i));
        row_segment(out, rows.lat[r], rows.lon[r], cols, i, std::max(i, first_col),
                    kernels);
      }
    }
  }

  // What the last row's pass leaves in the scalars.  The level scan ends at
  // k = m, so its last pair factor is that of h(m); with no levels there is
  // no scan, and h(m) does not exist.
  const double r = row_parameter(in, in.n);
  if (in.m >= 1) {
    *out.hscan = in.h[in.m - 1];
    *out.dfac = pairfac(in.h[in.m - 1], r);
  }
  *out.hrow = r;
}

}  // namespace sphkern::fit
