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
#include <concepts>
#include <cstdint>

#include "frame/view.h"
#include "select/grid.h"
#include "select/index.h"
#include "select/scan.h"
#include "select/select.h"

namespace sphkern::select {

using position = point_index::position;

// A routine's side of the earlier passes:
//   LANES: how many consecutive passes may run together (1 unless the
//        passes do not interact: no point leaves and nothing a pass writes
//        is read by another);
//   VISIT_LEAVES: whether visit may return true;
//   bool visit(lane, const candidate&, position): true when the point
//        stops taking part there and then (the mechanism then unlinks it
//        and stores its final work entries, the candidate's cosine and
//        distance);
//   void end(lane, Leave leave): after all candidates of the pass; calls
//        leave(candidate, position) for a point that stops taking part now.
// The lane of a pass is its place in its group; the scan runs one pass at
// a time, in lane 0.
namespace detail {
struct leave_probe {
  void operator()(const candidate&, position) const {}
};
}  // namespace detail

template <class P>
concept earlier_pass = requires(P& pass, int lane, const candidate& c, position at) {
  { P::LANES } -> std::convertible_to<int>;
  requires P::LANES >= 1;
  { P::VISIT_LEAVES } -> std::convertible_to<bool>;
  { pass.visit(lane, c, at) } -> std::same_as<bool>;
  pass.end(lane, detail::leave_probe{});
};

// Whether data point j takes part in the current pass.
template <class F>
concept taking_part_rule = std::predicate<F, index_t>;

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
// are empty (about two points a cell: 4 pi / cells = 2 (4 pi / points)).
inline double cell_size_for(double search_radius, index_t points) {
  const double sparse = std::sqrt(8.0 * geometry::TRUE_PI / double(points > 0 ? points : 1));
  return search_radius > sparse ? search_radius : sparse;
}

template <class LonForm, taking_part_rule TakesPart, earlier_pass Pass>
void scan_passes(data_points& pts, const point_list& bnd, index_t nb, const radius_test& within,
                 TakesPart takes_part, Pass& pass) {
  for (index_t j = 2; j <= pts.count(); ++j)
    if (takes_part(j)) pts.park_trig(j);
  pts.mark_parked();
  auto leave = [&](const candidate& c, position) { pts.store(c.j, c.t, c.d); };
  for (index_t i = 1; i < nb; ++i) {
    const pass_point b = LonForm::of(bnd.lat_deg(i), bnd.lon_deg(i));
    candidate_pass<LonForm>(pts, b, within, takes_part, [&](const candidate& c) {
      if (pass.visit(0, c, position{})) leave(c, position{});
    });
    pass.end(0, leave);
  }
}

// One pass of a group as the index serves it: its boundary point and the
// part of the grid its search covers.  A boundary point the grid cannot
// place searches every cell.
struct search_lane {
  pass_point a;
  sphere_grid::window w;
  bool placeable;
  bool by_longitude;  // the window is narrower than every longitude
};

template <class LonForm>
search_lane search_lane_for(const point_list& bnd, index_t i, const sphere_grid& grid,
                            double search_radius) {
  search_lane l;
  l.a = LonForm::of(bnd.lat_deg(i), bnd.lon_deg(i));
  l.placeable = sphere_grid::placeable(l.a.colat, l.a.lonr);
  l.w = l.placeable ? grid.window_near(l.a.colat, l.a.lonr, search_radius) : sphere_grid::window{};
  l.by_longitude = l.placeable && !l.w.every_longitude();
  return l;
}

// The rough rejection: for a placeable point (in a cell, not in the odd
// list) and boundary point, the true distance is at least the colatitude
// gap, and a point of the cap lies within the window's longitudes, both up
// to the margin that search_radius carries and one quantization step.  Only
// points that certainly fail are ruled out; the others go on to the exact
// evaluation.
inline bool roughly_out_of_reach(const search_lane& l, const point_index::record& r, position at,
                                 double search_radius) {
  // Every part is formed and combined without branches: whether a walked
  // point is ruled out follows no pattern a branch predictor could learn.
  // The comparisons are the quiet ones: an unplaceable boundary point's
  // colatitude may be a NaN, and no floating-point flag may be raised.
  const bool placed = l.placeable & (at.cell != sphere_grid::ODD);
  const double colat_gap = std::fabs(point_index::rough_colat(r) - l.a.colat);
  const bool colat_out = !std::islessequal(colat_gap, search_radius + point_index::COLAT_STEP);
  const double phi_gap = sphere_grid::longitude_gap(point_index::rough_phi(r), l.w.phi);
  const bool phi_out =
      l.by_longitude & !std::islessequal(phi_gap, l.w.half_width + point_index::PHI_STEP);
  return placed & (colat_out | phi_out);
}

// Cells to walk, each with the lane of the pass it serves, handed to the
// walk CELL_BATCH at a time: enough for the walkers to overlap, small on
// the stack.
inline constexpr int CELL_BATCH = 256;

template <class Walk>
class cell_batch {
 public:
  explicit cell_batch(Walk walk) : walk_(walk) {}

  void add(int cell, int lane) {
    cells_[size_] = cell;
    lanes_[size_] = lane;
    if (++size_ == CELL_BATCH) flush();
  }

  // Every cell of a lane's window, then the odd points' list.
  void add_lane(const search_lane& l, int lane, const sphere_grid& grid) {
    if (l.placeable) {
      grid.for_each_cell(l.w, [&](int cell) { add(cell, lane); });
    } else {
      for (int cell = 0; cell < grid.cells(); ++cell) add(cell, lane);
    }
    add(sphere_grid::ODD, lane);
  }

  void flush() {
    if (size_ == 0) return;
    walk_(cells_, lanes_, size_);
    size_ = 0;
  }

 private:
  Walk walk_;
  int cells_[CELL_BATCH];
  int lanes_[CELL_BATCH];
  int size_ = 0;
};

// Links every taking-part point j >= 2 into the index's cell lists, and
// parks its colatitude sine in its cosw(j) entry, which the index leaves
// free (index.h): a listed point is visited by many passes, and its sine
// never changes.  The entry is overwritten only by the point's final
// entries, after it has left its list.
template <taking_part_rule TakesPart>
void list_taking_part(point_index& index, data_points& pts, TakesPart takes_part) {
  index.clear();
  for (index_t j = 2; j <= pts.count(); ++j) {
    if (!takes_part(j)) continue;
    const double colat = pts.colat(j);
    pts.park_sin(j, std::sin(colat));
    index.insert(j, colat, pts.lonr(j));
  }
}

// Point 1 is not in the index (its entries are reset by every pass), so
// each pass is offered it on its own.  Whether it takes part is asked anew:
// an earlier pass may have claimed it.
template <class LonForm, taking_part_rule TakesPart, earlier_pass Pass>
void offer_first_point(const data_points& pts, const pass_point& a, const radius_test& within,
                       TakesPart takes_part, int lane, Pass& pass) {
  candidate c;
  if (pts.count() >= 1 && takes_part(index_t{1}) &&
      pair_may_qualify<LonForm>(pts, a, within, 1, pts.trig(1), c))
    pass.visit(lane, c, position{});
}

// The colatitude trig of a listed point: its parked sine and the platform
// cos of its colatitude.
inline trig_pair listed_trig(const data_points& pts, index_t j) {
  return trig_pair{pts.parked_sin()(j), std::cos(pts.colat(j))};
}

// The visits of passes whose visits never take a point out (VISIT_LEAVES
// false), a block at a time.  The walk's sequence of points is fixed by the
// lists as they stand when it starts (each record's link is read before
// the point is visited, and no visit unlinks anything), and so is each
// point's predecessor; so the walk may run ahead and collect the points
// that pass the rough test, with their positions, and the block's visits
// then follow in exactly the walk's order.  Collected together, the
// colatitude cosines and then the longitude cosines of the pairs that pass
// the colatitude bound go through the block cosine.  A visit changes at
// most its pass's own state and its point's mark (never its coordinates or
// parked sine), so nothing a later pair's evaluation reads has moved.
// (A block of 128 keeps the routines' stack within its bound beside the
// 32 KiB head table.)
inline constexpr int VISIT_BLOCK = 128;

template <class LonForm, earlier_pass Pass>
class visit_block {
 public:
  visit_block(const data_points& pts, const search_lane* lanes, const radius_test& within,
              Pass& pass)
      : pts_(pts), lanes_(lanes), within_(within), pass_(pass) {}

  // Appends the point when `keep`, without a branch on it: the entry is
  // written either way and counted only when kept.
  void add_if(bool keep, int lane, index_t j, position at) {
    lane_[size_] = lane;
    j_[size_] = j;
    at_[size_] = at;
    size_ += keep ? 1 : 0;
    if (size_ == VISIT_BLOCK) flush();
  }

  void flush() {
    if (size_ == 0) return;
    // The colatitudes, then their cosines; then, from the front, the
    // longitude differences of the pairs kept (never ahead of the cosine
    // read next), then their cosines.
    double cosines[VISIT_BLOCK];
    for (int q = 0; q < size_; ++q) cosines[q] = pts_.colat(j_[q]);
    geometry::longitude_cosines(cosines, nullptr, size_, cosines);
    // The pairs past the colatitude bound, in walk order.
    int kept[VISIT_BLOCK];
    colat_products ps[VISIT_BLOCK];
    int count = 0;
    for (int q = 0; q < size_; ++q) {
      const pass_point& a = lanes_[lane_[q]].a;
      const trig_pair b{pts_.parked_sin()(j_[q]), cosines[q]};
      const colat_products p = geometry::colat_products_of(a.colat_trig, b);
      if (!within_.may_qualify(geometry::cosangd_upper_bound(p))) continue;
      kept[count] = q;
      ps[count] = p;
      cosines[count] = LonForm::angle(pts_.lonr(j_[q]), a.lon);
      ++count;
    }
    geometry::longitude_cosines(cosines, nullptr, count, cosines);
    for (int n = 0; n < count; ++n) {
      const double t = geometry::cosangd_finish(ps[n], cosines[n]);
      if (!within_.may_qualify(t)) continue;
      const int q = kept[n];
      pass_.visit(lane_[q], candidate{j_[q], t, geometry::angular_distance(t)}, at_[q]);
    }
    size_ = 0;
  }

 private:
  const data_points& pts_;
  const search_lane* lanes_;
  const radius_test& within_;
  Pass& pass_;
  int lane_[VISIT_BLOCK];
  index_t j_[VISIT_BLOCK];
  position at_[VISIT_BLOCK];
  int size_ = 0;
};

template <class LonForm, taking_part_rule TakesPart, earlier_pass Pass>
void index_passes(data_points& pts, const point_list& bnd, index_t nb, const radius_test& within,
                  double search_radius, const sphere_grid& grid, std::int32_t* heads,
                  TakesPart takes_part, Pass& pass) {
  point_index index(grid, heads, pts.dist());
  list_taking_part(index, pts, takes_part);

  // A point leaves its list before its final entries overwrite its link.
  // Point 1 is in no list, and every later pass resets its entries.
  auto leave = [&](const candidate& c, position at) {
    if (c.j == 1) return;
    index.unlink(c.j, at);
    pts.store(c.j, c.t, c.d);
  };

  // The passes of one group run together, one lane each (several only
  // where passes do not interact).
  search_lane lanes[Pass::LANES];
  // Passes whose visits may take a point out visit each point as the walk
  // reaches it (the walk goes on from the unlinked point's predecessor);
  // the others a block at a time.
  auto visit_now = [&](int lane, index_t j, const point_index::record& r, position at) {
    const search_lane& l = lanes[lane];
    if (roughly_out_of_reach(l, r, at, search_radius)) return false;
    candidate c;
    if (!pair_may_qualify<LonForm>(pts, l.a, within, j, listed_trig(pts, j), c)) return false;
    if (!pass.visit(lane, c, at)) return false;
    leave(c, at);
    return true;
  };
  visit_block<LonForm, Pass> block(pts, lanes, within, pass);
  auto collect = [&](int lane, index_t j, const point_index::record& r, position at) {
    block.add_if(!roughly_out_of_reach(lanes[lane], r, at, search_radius), lane, j, at);
    return false;
  };
  cell_batch batch([&](const int* cells, const int* lanes_of, int count) {
    if constexpr (Pass::VISIT_LEAVES) {
      index.walk(cells, lanes_of, count, visit_now);
    } else {
      index.walk(cells, lanes_of, count, collect);
      block.flush();
    }
  });

  for (index_t first = 1; first < nb; first += Pass::LANES) {
    const int group = nb - first < Pass::LANES ? int(nb - first) : Pass::LANES;
    for (int lane = 0; lane < group; ++lane) {
      lanes[lane] = search_lane_for<LonForm>(bnd, first + lane, grid, search_radius);
      offer_first_point<LonForm>(pts, lanes[lane].a, within, takes_part, lane, pass);
      batch.add_lane(lanes[lane], lane, grid);
    }
    batch.flush();
    for (int lane = 0; lane < group; ++lane) pass.end(lane, leave);  // in pass order
  }
}

// Points the index would visit for boundary point i, from per-cell counts.
template <class LonForm>
index_t visits_for(const sphere_grid& grid, const std::int32_t* counts, const point_list& bnd,
                   index_t i, double search_radius, index_t taking_part) {
  const pass_point a = LonForm::of(bnd.lat_deg(i), bnd.lon_deg(i));
  if (!sphere_grid::placeable(a.colat, a.lonr)) return taking_part;
  index_t v = counts[sphere_grid::ODD];
  grid.for_each_cell(grid.window_near(a.colat, a.lonr, search_radius),
                     [&](int cell) { v += counts[cell]; });
  return v;
}

template <taking_part_rule TakesPart>
index_t count_taking_part(const data_points& pts, TakesPart takes_part) {
  index_t taking_part = 0;
  for (index_t j = 2; j <= pts.count(); ++j) taking_part += takes_part(j) ? 1 : 0;
  return taking_part;
}

// The strategy before any counting: the index only for enough points and a
// search radius that leaves most of the sphere out.
inline bool index_may_pay(strategy how, index_t taking_part, double search_radius) {
  if (how != strategy::automatic) return how == strategy::spatial_index;
  return taking_part >= FEW_POINTS && search_radius < INDEX_RADIUS_LIMIT;
}

// Whether the index visits few enough points to pay: counts a sample of the
// points per cell (every stride-th one) into `heads`, then the visits of a
// sample of passes, in units of sampled points.
template <class LonForm, taking_part_rule TakesPart>
bool index_pays_on_sample(const data_points& pts, const point_list& bnd, index_t nb,
                          double search_radius, const sphere_grid& grid, std::int32_t* heads,
                          TakesPart takes_part) {
  const index_t stride = 1 + pts.count() / SAMPLED_POINTS;
  for (int c = 0; c < sphere_grid::HEADS; ++c) heads[c] = 0;
  index_t sampled = 0;
  for (index_t j = 2; j <= pts.count(); j += stride) {
    if (!takes_part(j)) continue;
    ++heads[point_index::cell_of(grid, pts.colat(j), pts.lonr(j))];
    ++sampled;
  }
  const index_t earlier = nb - 1;
  const index_t samples = earlier < SAMPLED_PASSES ? earlier : SAMPLED_PASSES;
  index_t visits = 0;
  for (index_t s = 0; s < samples; ++s)
    visits +=
        visits_for<LonForm>(grid, heads, bnd, 1 + s * earlier / samples, search_radius, sampled);
  return visits * VISIT_COST_RATIO < sampled * samples;
}

}  // namespace detail

// Runs passes 1 to nb - 1 (none when nb < 2 or no pair can qualify), by
// candidate scan or by spatial index.
template <class LonForm, taking_part_rule TakesPart, earlier_pass Pass>
void earlier_passes(data_points& pts, const point_list& bnd, index_t nb, const radius_test& within,
                    TakesPart takes_part, Pass& pass, strategy how) {
  if (nb < 2 || !within.can_qualify()) return;
  const double search_radius = within.radius() + point_index::MARGIN;
  const index_t taking_part = detail::count_taking_part(pts, takes_part);
  if (!detail::index_may_pay(how, taking_part, search_radius)) {
    detail::scan_passes<LonForm>(pts, bnd, nb, within, takes_part, pass);
    return;
  }
  // The head table: the only sizeable buffer of the routines (32 KiB).
  std::int32_t heads[sphere_grid::HEADS];
  const sphere_grid grid(detail::cell_size_for(search_radius, taking_part));
  if (how == strategy::automatic && !detail::index_pays_on_sample<LonForm>(
                                        pts, bnd, nb, search_radius, grid, heads, takes_part)) {
    detail::scan_passes<LonForm>(pts, bnd, nb, within, takes_part, pass);
    return;
  }
  detail::index_passes<LonForm>(pts, bnd, nb, within, search_radius, grid, heads, takes_part, pass);
}

}  // namespace sphkern::select

#endif  // SPHKERN_SELECT_PASSES_H
