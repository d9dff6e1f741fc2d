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

// Paired kernels of one row against every level of a small table, formed
// when the row starts; a larger table is served by a lazily filled cache.
class row_kernels {
 public:
  row_kernels(const double* h, std::int32_t m) : h_(h), m_(m) {}

  void start_row(double r) {
    r_ = r;
    ++stamp_;
    if (m_ <= EAGER_LEVELS) {
      for (std::int32_t k = 1; k <= m_; ++k) cached_[k - 1] = paired_kernel(h_[k - 1], r_);
    }
  }

  // The reference stays valid until the next call.
  const paired_kernel& get(std::int32_t level) {
    if (m_ <= EAGER_LEVELS) return cached_[level - 1];
    if (level > CACHED_LEVELS) {
      uncached_ = paired_kernel(h_[level - 1], r_);
      return uncached_;
    }
    if (stamp_of_[level - 1] != stamp_) {
      cached_[level - 1] = paired_kernel(h_[level - 1], r_);
      stamp_of_[level - 1] = stamp_;
    }
    return cached_[level - 1];
  }

 private:
  static constexpr std::int32_t EAGER_LEVELS = 8;
  const double* h_;
  std::int32_t m_;
  double r_ = 0.0;
  long long stamp_ = 0;
  long long stamp_of_[CACHED_LEVELS] = {};
  paired_kernel cached_[CACHED_LEVELS];
  paired_kernel uncached_;
};

// Latitude trigonometry, longitude and level of a run of points.
template <int CAPACITY>
struct point_block {
  index_t first = 1;
  index_t last = 0;
  trig_pair lat[CAPACITY];
  double lon[CAPACITY];
  std::int32_t level[CAPACITY];  // 0 where the level names no table entry

  void load(const covariance_inputs& in, index_t first_point, index_t last_point) {
    first = first_point;
    last = last_point;
    for (index_t j = first; j <= last; ++j) {
      lat[j - first] = geometry::trig_of(in.lat[j - 1]);
      lon[j - first] = in.lon[j - 1];
      const std::int32_t l = in.lev[j - 1];
      level[j - first] = geometry::level_in_table(l, in.m) ? l : 0;
    }
  }
};

// Row i (the outer point of each pair) against columns from..cols.last.
void row_segment(const covariance_outputs& out, const covariance_inputs& in,
                 trig_pair row_lat, double row_lon, const point_block<COLUMN_BLOCK>& cols,
                 index_t i, index_t from, row_kernels& kernels) {
  const int begin = static_cast<int>(from - cols.first);
  const int end = static_cast<int>(cols.last - cols.first) + 1;
  double t[COLUMN_BLOCK];
  for (int c = begin; c < end; ++c) {
    t[c] = geometry::cosang_trig(row_lat, row_lon, cols.lat[c], cols.lon[c]);
    out.cosw(i, cols.first + c) = t[c];
  }
  // Columns without a level get a placeholder base; their power is not used.
  double power[COLUMN_BLOCK];
  double numerator[COLUMN_BLOCK];
  for (int c = begin; c < end; ++c) {
    if (cols.level[c] != 0) {
      const paired_kernel& kernel = kernels.get(cols.level[c]);
      power[c] = kernel.base(t[c]);
      numerator[c] = kernel.numerator();
    } else {
      power[c] = 1.0;
    }
  }
  geometry::pow_three_halves_block(power + begin, power + begin, end - begin);
  for (int c = begin; c < end; ++c) {
    const index_t j = cols.first + c;
    // A column without a level leaves kern(i, j) as the caller had it, and
    // the covariance is formed from that value.
    if (cols.level[c] != 0) out.kern(i, j) = numerator[c] / power[c];
    const double v = covariance_of(out.kern(i, j));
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
        row_segment(out, in, rows.lat[r], rows.lon[r], cols, i, std::max(i, first_col),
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
