// A grid of cells on the sphere, for the selection routines' spatial index.
//
// The sphere is cut into B bands of equal colatitude height h = pi / B, and
// band b into m_b cells of equal longitude width, m_b chosen so that cells
// are roughly square (fewer towards the poles, at least one a band).
// A point goes into the cell of its colatitude and of its
// longitude reduced to [0, 2 pi).  The grid itself holds only the band
// layout (a few hundred bytes); the cell heads live in a table that the
// caller puts on its stack, and the per-point links in the points' own work
// entries (see index.h).
//
// Searches are conservative: a `window` covers every cell that can
// hold a point within angular distance search_radius of the query point, for the
// geometry the routines compute with (colatitudes and longitudes as scaled
// by PI_S, longitudes periodic in 2 pi).  Points and query points whose
// coordinates the layout cannot place safely (not finite, colatitude
// outside [0, PI_S], longitude beyond +-1e6 rad where the reduction to one
// turn loses digits) are "odd": an odd point goes into a list of its own
// that every search visits, and an odd query point searches everything.
#ifndef SPHKERN_SELECT_GRID_H
#define SPHKERN_SELECT_GRID_H

#include <cmath>
#include <cstdint>

#include "geometry/sphere.h"

namespace sphkern::select {

class sphere_grid {
 public:
  static constexpr int MAX_CELLS = 8192;  // the caller's head table: 32 KiB
  static constexpr int MAX_BANDS = 80;    // 4 B^2 / pi cells stay below MAX_CELLS
  static constexpr int ODD = MAX_CELLS;   // the head of the odd points' list
  static constexpr int HEADS = MAX_CELLS + 1;

  // Cells about `cell_size` radians high (at least pi / MAX_BANDS).
  explicit sphere_grid(double cell_size) {
    const double wanted = cell_size > 0.0 ? PI / cell_size : double(MAX_BANDS);
    int bands = wanted >= double(MAX_BANDS) ? MAX_BANDS : (wanted < 1.0 ? 1 : int(wanted));
    while (bands > 1 && layout(bands) > MAX_CELLS) --bands;
    layout(bands);
  }

  int cells() const { return first_[bands_]; }

  // True when a point at this colatitude and radian longitude can be placed.
  static bool placeable(double colat, double lonr) {
    return colat >= 0.0 && colat <= geometry::PI_S && lonr >= -MAX_LON && lonr <= MAX_LON;
  }

  // The cell of a placeable point.
  int cell_of(double colat, double lonr) const {
    const int b = band_of(colat);
    return first_[b] + column_of(b, reduced_longitude(lonr));
  }

  // The part of the grid that may hold points within angular distance search_radius of
  // a placeable query point (colat, lonr): bands b_lo to b_hi and, unless
  // the cap reaches a pole, the longitudes within half_width of phi.  Every
  // point of the cap lies within asin(sin search_radius / sin colat) of the query
  // point's longitude (the cap's tangent meridians); search_radius already carries the
  // routines' margin, which dwarfs the rounding of the bound used.
  struct window {
    int b_lo, b_hi;
    double phi;         // the query point's longitude in [0, 2 pi]
    double half_width;  // pi: every longitude
    bool every_longitude() const { return half_width >= PI; }
  };

  window window_near(double colat, double lonr, double search_radius) const {
    window w{band_of(colat - search_radius), band_of(colat + search_radius),
             reduced_longitude(lonr), PI};
    const bool polar =
        colat - search_radius <= 0.0 || colat + search_radius >= PI || search_radius >= 0.5 * PI;
    if (!polar) {
      // asin(x) <= tan(asin(x)) = x / sqrt(1 - x^2): a bound as tight as
      // asin itself for the small ratios that matter, without asin.
      const double ratio = std::sin(search_radius) / std::sin(colat);
      if (ratio < 0.99) {
        const double bound = ratio / std::sqrt(1.0 - ratio * ratio) + 1e-9;
        if (bound < PI) w.half_width = bound;
      }
    }
    return w;
  }

  // Angular difference of two longitudes in [0, 2 pi], folded into [0, pi].
  static double longitude_gap(double phi_a, double phi_b) {
    const double gap = std::fabs(phi_a - phi_b);
    return gap > PI ? TWO_PI - gap : gap;
  }

  // Calls f(cell) for every cell of the window, each cell once.
  template <class F>
  void for_each_cell(const window& w, F f) const {
    for (int b = w.b_lo; b <= w.b_hi; ++b) {
      const int m = first_[b + 1] - first_[b];
      if (w.half_width >= PI) {
        for (int c = 0; c < m; ++c) f(first_[b] + c);
        continue;
      }
      const double per_radian = per_radian_[b];
      const int c_lo = int(std::floor((w.phi - w.half_width) * per_radian));
      const int c_hi = int(std::floor((w.phi + w.half_width) * per_radian));
      if (c_hi - c_lo + 1 >= m) {
        for (int c = 0; c < m; ++c) f(first_[b] + c);
        continue;
      }
      for (int c = c_lo; c <= c_hi; ++c) f(first_[b] + ((c % m) + m) % m);
    }
  }

  // A radian longitude in [0, 2 pi] (2 pi itself only by rounding, which
  // column_of clamps into the last column, next to column 0).
  static double reduced_longitude(double lonr) {
    return lonr - TWO_PI * std::floor(lonr * (1.0 / TWO_PI));
  }

 private:
  static constexpr double PI = geometry::TRUE_PI;
  static constexpr double TWO_PI = 2.0 * geometry::TRUE_PI;
  static constexpr double MAX_LON = 1e6;

  // Fills the band layout for `bands` bands; returns the number of cells.
  int layout(int bands) {
    bands_ = bands;
    height_ = PI / double(bands);
    per_height_ = double(bands) / PI;
    first_[0] = 0;
    for (int b = 0; b < bands; ++b) {
      const double top = double(b) * height_, bottom = double(b + 1) * height_;
      // The band's widest circle: the one nearest the equator.
      const double widest = bottom <= 0.5 * PI ? std::sin(bottom)
                            : top >= 0.5 * PI  ? std::sin(top)
                                               : 1.0;
      int m = int(TWO_PI * widest / height_);
      if (m < 1) m = 1;
      if (m > 2 * bands) m = 2 * bands;
      first_[b + 1] = first_[b] + m;
      per_radian_[b] = double(m) / TWO_PI;
    }
    return first_[bands];
  }

  // Band of a colatitude, clamped to the grid (a colatitude up to PI_S, a
  // hair beyond pi, is within 3.3e-7 rad of the south pole: last band).
  int band_of(double colat) const {
    if (!(colat > 0.0)) return 0;
    const double b = colat * per_height_;  // compared before conversion: may be inf
    return b >= double(bands_) ? bands_ - 1 : int(b);
  }

  int column_of(int b, double phi) const {
    const int m = first_[b + 1] - first_[b];
    const int c = int(phi * per_radian_[b]);
    return c < 0 ? 0 : (c >= m ? m - 1 : c);
  }

  int bands_ = 1;
  double height_ = PI;
  double per_height_ = 1.0 / PI;
  std::int32_t first_[MAX_BANDS + 1] = {};
  double per_radian_[MAX_BANDS] = {};  // columns per radian of longitude
};

}  // namespace sphkern::select

#endif  // SPHKERN_SELECT_GRID_H
