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

constexpr int COLUMN_BLOCK = 256;
constexpr int CACHED_LEVELS = 256;

double pairfac(double g, double r) {
  const double P = g * r;
  const double A = (1.0 - g) * (1.0 - r);
  const double B = 1.0 - P;
  return ((((P + 1.0) * (A * A)) / (r + 1.0)) / (g + 1.0)) / (B * B);
}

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
  double from_power(double power) const { return numerator_ / power; }

 private:
  double numerator_ = 0.0;
  double p_squared_ = 0.0;
  double two_r_g_ = 0.0;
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

// Paired kernels of one row against the levels met so far, formed lazily.
class row_kernels {
 public:
  void start_row(double r) {
    r_ = r;
    ++stamp_;
  }
  paired_kernel get(const covariance_inputs& in, std::int32_t level) {
    const double g = in.h[level - 1];
    if (level > CACHED_LEVELS) return paired_kernel(g, r_);
    if (stamp_of_[level - 1] != stamp_) {
      cached_[level - 1] = paired_kernel(g, r_);
      stamp_of_[level - 1] = stamp_;
    }
    return cached_[level - 1];
  }

 private:
  double r_ = 0.0;
  long long stamp_ = 0;
  long long stamp_of_[CACHED_LEVELS] = {};
  paired_kernel cached_[CACHED_LEVELS];
};

struct column_block {
  index_t first = 1;
  index_t last = 0;
  trig_pair lat[COLUMN_BLOCK];
  double lon[COLUMN_BLOCK];

  void load(const covariance_inputs& in, index_t first_col, index_t last_col) {
    first = first_col;
    last = last_col;
    for (index_t j = first; j <= last; ++j) {
      lat[j - first] = geometry::trig_of(in.lat[j - 1]);
      lon[j - first] = in.lon[j - 1];
    }
  }
};

// Row i against columns from..block.last of the block.
void row_segment(const covariance_outputs& out, const covariance_inputs& in,
                 const column_block& cols, index_t i, index_t from, row_kernels& kernels) {
  const trig_pair row_lat = geometry::trig_of(in.lat[i - 1]);
  const double row_lon = in.lon[i - 1];

  double power[COLUMN_BLOCK];
  paired_kernel kernel_of[COLUMN_BLOCK];
  index_t column_of[COLUMN_BLOCK];
  int with_level = 0;
  for (index_t j = from; j <= cols.last; ++j) {
    const int c = static_cast<int>(j - cols.first);
    const double t = geometry::cosang_trig(row_lat, row_lon, cols.lat[c], cols.lon[c]);
    out.cosw(i, j) = t;
    const std::int32_t level = in.lev[j - 1];
    if (geometry::level_in_table(level, in.m)) {
      kernel_of[with_level] = kernels.get(in, level);
      power[with_level] = kernel_of[with_level].base(t);
      column_of[with_level] = j;
      ++with_level;
    }
  }
  geometry::pow_three_halves_block(power, power, with_level);
  for (int k = 0; k < with_level; ++k) {
    out.kern(i, column_of[k]) = kernel_of[k].from_power(power[k]);
  }

  // A column without a level leaves kern(i, j) as the caller had it, and the
  // covariance is formed from that value, as the scan would.
  for (index_t j = from; j <= cols.last; ++j) {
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

  column_block cols;
  row_kernels kernels;
  for (index_t first = 1; first <= in.n; first += COLUMN_BLOCK) {
    cols.load(in, first, std::min<index_t>(in.n, first + COLUMN_BLOCK - 1));
    for (index_t i = 1; i <= cols.last; ++i) {
      kernels.start_row(row_parameter(in, i));
      row_segment(out, in, cols, i, std::max(i, first), kernels);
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
