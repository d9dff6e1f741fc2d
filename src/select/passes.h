// The passes before the last, by candidate scan or by spatial index.
//
// Both mechanisms hand a routine's pass the same candidates (every taking-
// part point whose computed cosine may qualify, with that cosine and its
// distance, computed as the plain walk computes them); only the visiting
// order differs, and nothing a routine decides depends on it.  The index
// pays where a pass's boundary point has few points near it; it is chosen
// by counting, on a sample of boundary points, how many points the index
// would visit.
#ifndef SPHKERN_SELECT_PASSES_H
#define SPHKERN_SELECT_PASSES_H

#include <cmath>
#include <cstdint>

#include "frame/view.h"
#include "select/grid.h"
#include "select/index.h"
#include "select/scan.h"
#include "select/select.h"

namespace sphkern::select {

using position = point_index::position;

// A routine's side of the earlier passes.  `Pass` provides
//   LANES: how many consecutive passes may run together (1 unless the
//        passes do not interact: no point leaves and nothing a pass writes
//        is read by another);
//   bool visit(lane, const candidate&, position): true when the point
//        stops taking part there and then (the mechanism then unlinks it
//        and stores its final work entries, the candidate's cosine and
//        distance);
//   void end(lane, Leave leave): after all candidates of the pass; calls
//        leave(candidate, position) for a point that stops taking part now.
// and `TakesPart(j)` says whether point j takes part in the current pass.
// The lane of a pass is its place in its group; the scan runs one pass at
// a time, in lane 0.

namespace detail {

// Below this many taking-part points a scan costs next to nothing.
inline constexpr index_t FEW_POINTS = 512;
// A visit through the index chases a link (a cache miss, on large data)
// and, unless the point's rough coordinates rule it out, recomputes its
// colatitude sine and cosine; measured, about 16 times the scan's two
// products and a comparison per point.
inline constexpr index_t VISIT_COST_RATIO = 16;
// Search radii from here on cover a large part of the sphere from most
// boundary points: the scan, whatever the counts say.
inline constexpr double INDEX_RADIUS_LIMIT = 1.0;
inline constexpr index_t SAMPLED_PASSES = 32;
inline constexpr index_t SAMPLED_POINTS = 65536;

// Cells about as high as the search radius, but not so small that most
// are empty (about two points a cell).
inline double cell_size_for(double R, index_t points) {
  const double sparse = std::sqrt(8.0 * 3.141592653589793 / double(points > 0 ? points : 1));
  return R > sparse ? R : sparse;
}

template <class LonForm, class TakesPart, class Pass>
void scan_passes(data_points& pts, const point_list& bnd, index_t nb, const radius_test& q,
                 TakesPart takes_part, Pass& pass) {
  for (index_t j = 2; j <= pts.count(); ++j)
    if (takes_part(j)) pts.park_trig(j);
  pts.mark_parked();
  auto leave = [&](const candidate& c, position) { pts.store(c.j, c.t, c.d); };
  for (index_t i = 1; i < nb; ++i) {
    const pass_point b = LonForm::of(bnd.lat_deg(i), bnd.lon_deg(i));
    candidate_pass<LonForm>(pts, b, q, takes_part, [&](const candidate& c) {
      if (pass.visit(0, c, position{})) leave(c, position{});
    });
    pass.end(0, leave);
  }
}

// Cells handed to one walk: enough for the walkers to overlap, small on
// the stack.
inline constexpr int CELL_BATCH = 256;

template <class LonForm, class TakesPart, class Pass>
void index_passes(data_points& pts, const point_list& bnd, index_t nb, const radius_test& q,
                  double R, const sphere_grid& grid, std::int32_t* heads, TakesPart takes_part,
                  Pass& pass) {
  point_index index(grid, heads, pts.dist());
  index.clear();
  for (index_t j = 2; j <= pts.count(); ++j)
    if (takes_part(j)) index.insert(j, pts.colat(j), pts.lonr(j));

  // A point leaves its list before its final entries overwrite its link.
  // Point 1 is in no list, and every later pass resets its entries.
  auto leave = [&](const candidate& c, position at) {
    if (c.j == 1) return;
    index.unlink(c.j, at);
    pts.store(c.j, c.t, c.d);
  };

  // The passes of one group run together, one lane each (several only
  // where passes do not interact).
  struct lane {
    pass_point a;
    sphere_grid::window w;
    bool placeable;
    bool by_longitude;
  };
  lane lanes[Pass::LANES];

  // `rough`: rule the point out first by its rough colatitude and
  // longitude: for a placeable point (in a cell, not in the odd list) and
  // query point, the true distance is at least the colatitude gap, and a
  // point of the cap lies within the window's longitudes, both up to the
  // margin.  Then the exact evaluation of the candidate scan.
  auto visit = [&](int tag, index_t j, const point_index::record& r, position at) {
    const lane& l = lanes[tag];
    if (l.placeable && at.cell != sphere_grid::ODD) {
      const double colat_gap = std::fabs(point_index::rough_colat(r) - l.a.colat);
      if (!(colat_gap <= R + point_index::COLAT_STEP)) return false;
      const double phi_gap = sphere_grid::longitude_gap(point_index::rough_phi(r), l.w.phi);
      if (l.by_longitude && !(phi_gap <= l.w.half_width + point_index::PHI_STEP)) return false;
    }
    const colat_products p =
        geometry::colat_products_of(l.a.colat_trig, geometry::trig_of(pts.colat(j)));
    if (!q.may_qualify(geometry::cosangd_upper_bound(p))) return false;
    const double t = pair_cosine<LonForm>(pts, l.a, p, j);
    if (!q.may_qualify(t)) return false;
    const candidate c{j, t, geometry::angular_distance(t)};
    if (!pass.visit(tag, c, at)) return false;
    leave(c, at);
    return true;
  };

  int cells[CELL_BATCH], tags[CELL_BATCH];
  int batched = 0;
  auto flush = [&] {
    index.walk(cells, tags, batched, visit);
    batched = 0;
  };
  auto add_cell = [&](int cell, int tag) {
    cells[batched] = cell;
    tags[batched] = tag;
    if (++batched == CELL_BATCH) flush();
  };

  for (index_t first = 1; first < nb; first += Pass::LANES) {
    const int count = nb - first < Pass::LANES ? int(nb - first) : Pass::LANES;
    for (int g = 0; g < count; ++g) {
      lane& l = lanes[g];
      const index_t i = first + g;
      l.a = LonForm::of(bnd.lat_deg(i), bnd.lon_deg(i));
      l.placeable = sphere_grid::placeable(l.a.colat, l.a.lonr);
      l.w = l.placeable ? grid.window_near(l.a.colat, l.a.lonr, R) : sphere_grid::window{};
      l.by_longitude = l.placeable && !l.w.every_longitude();
      // Point 1 is not in the index: its entries are reset by every pass.
      if (pts.count() >= 1 && takes_part(index_t{1})) {
        const colat_products p = geometry::colat_products_of(l.a.colat_trig, pts.trig(1));
        const double t = pair_cosine<LonForm>(pts, l.a, p, 1);
        if (q.may_qualify(t))
          pass.visit(g, candidate{1, t, geometry::angular_distance(t)}, position{});
      }
      if (l.placeable) {
        grid.for_each_cell(l.w, [&](int cell) { add_cell(cell, g); });
      } else {
        for (int cell = 0; cell < grid.cells(); ++cell) add_cell(cell, g);
      }
      add_cell(sphere_grid::ODD, g);
    }
    if (batched > 0) flush();
    for (int g = 0; g < count; ++g) pass.end(g, leave);  // in pass order
  }
}

// Points the index would visit for boundary point i, from per-cell counts.
template <class LonForm>
index_t visits_for(const sphere_grid& grid, const std::int32_t* counts, const point_list& bnd,
                   index_t i, double R, index_t taking_part) {
  const pass_point a = LonForm::of(bnd.lat_deg(i), bnd.lon_deg(i));
  if (!sphere_grid::placeable(a.colat, a.lonr)) return taking_part;
  index_t v = counts[sphere_grid::ODD];
  grid.for_each_cell(grid.window_near(a.colat, a.lonr, R), [&](int cell) { v += counts[cell]; });
  return v;
}

}  // namespace detail

// Runs passes 1 to nb - 1 (none when nb < 2 or no pair can qualify).
template <class LonForm, class TakesPart, class Pass>
void earlier_passes(data_points& pts, const point_list& bnd, index_t nb, const radius_test& q,
                    TakesPart takes_part, Pass& pass, strategy how) {
  if (nb < 2 || !q.can_qualify()) return;
  const double R = q.radius() + point_index::MARGIN;
  index_t taking_part = 0;
  for (index_t j = 2; j <= pts.count(); ++j) taking_part += takes_part(j) ? 1 : 0;

  bool use_index = how == strategy::spatial_index;
  if (how == strategy::automatic)
    use_index = taking_part >= detail::FEW_POINTS && R < detail::INDEX_RADIUS_LIMIT;
  if (!use_index) {
    detail::scan_passes<LonForm>(pts, bnd, nb, q, takes_part, pass);
    return;
  }

  // The head table: the only sizeable buffer of the routines (32 KiB).
  std::int32_t heads[sphere_grid::HEADS];
  const sphere_grid grid(detail::cell_size_for(R, taking_part));
  if (how == strategy::automatic) {
    // Count a sample of the points per cell (every stride-th one), then the
    // visits of a sample of passes, in units of sampled points.
    const index_t stride = 1 + pts.count() / detail::SAMPLED_POINTS;
    for (int c = 0; c < sphere_grid::HEADS; ++c) heads[c] = 0;
    index_t sampled = 0;
    for (index_t j = 2; j <= pts.count(); j += stride) {
      if (!takes_part(j)) continue;
      ++heads[point_index::cell_of(grid, pts.colat(j), pts.lonr(j))];
      ++sampled;
    }
    const index_t earlier = nb - 1;
    const index_t samples = earlier < detail::SAMPLED_PASSES ? earlier : detail::SAMPLED_PASSES;
    index_t visits = 0;
    for (index_t s = 0; s < samples; ++s)
      visits += detail::visits_for<LonForm>(grid, heads, bnd, 1 + s * earlier / samples, R,
                                            sampled);
    if (visits * detail::VISIT_COST_RATIO >= sampled * samples) {
      detail::scan_passes<LonForm>(pts, bnd, nb, q, takes_part, pass);
      return;
    }
  }
  detail::index_passes<LonForm>(pts, bnd, nb, q, R, grid, heads, takes_part, pass);
}

}  // namespace sphkern::select

#endif  // SPHKERN_SELECT_PASSES_H
