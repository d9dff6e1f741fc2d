// The candidate scan shared by the three selection routines.
//
// Every pass of every routine asks one question of the data points: which
// of the points that take part in this pass (all of them, the unmarked ones,
// or those carrying a code) lie within the radius of the pass's boundary
// point, and at what computed cosine and distance?  The answer must be the
// one the plain walk gives, bit for bit, and only two kinds of pass exist:
//
//  - the last pass of a call writes the cosine and distance of every taking
//    part point into its work entries, so it evaluates them all
//    (`full_pass`);
//  - every earlier pass only decides marks: a point whose cosine provably
//    fails the radius cannot change anything, and its work entries will be
//    written again later (by the last pass, or by the pass that claims or
//    clears it).  So such a pass visits only the candidates that can still
//    qualify (`candidate_pass`), and the work entries are free scratch in
//    between.
//
// The scratch holds each point's colatitude sine and cosine, which never
// change from one boundary point to the next: sin in cosw(j), cos in
// dist(j), for the points j >= 2 that take part when the call starts.
// Point 1's entries are reset to 0 by every pass, so its pair stays in
// `data_points` itself.
#ifndef SPHKERN_SELECT_SCAN_H
#define SPHKERN_SELECT_SCAN_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "frame/view.h"
#include "geometry/longitude.h"
#include "geometry/sphere.h"

namespace sphkern::select {

using geometry::colat_products;
using geometry::trig_pair;

// The boundary point of one pass, converted as cosangd converts its outer
// point.  `lon` is what the routine stores for it: the radian longitude for
// the marking routines, its negation for the clearing routine; `lonr` is
// the radian longitude itself, for the spatial index.
struct pass_point {
  double colat;
  double lon;
  double lonr;
  trig_pair colat_trig;
};

// The marking routines take the longitude difference lonr_b - lonr_a.
struct longitude_difference {
  static pass_point of(double lat_deg, double lon_deg) {
    const double colat = geometry::colatitude_rad(lat_deg);
    const double lonr = geometry::longitude_rad(lon_deg);
    return {colat, lonr, lonr, geometry::trig_of(colat)};
  }
  static double angle(double lonr_b, double lon) { return lonr_b - lon; }
};

// The clearing routine stores nlon = -(lonr_a) and adds it: lonr_b + nlon.
// For numbers this equals lonr_b - lonr_a bit for bit, but not for a NaN,
// whose sign the negation flips, so the sum is formed as written.
struct negated_longitude_sum {
  static pass_point of(double lat_deg, double lon_deg) {
    const double colat = geometry::colatitude_rad(lat_deg);
    const double lonr = geometry::longitude_rad(lon_deg);
    return {colat, -lonr, lonr, geometry::trig_of(colat)};
  }
  static double angle(double lonr_b, double nlon) { return lonr_b + nlon; }
};

// Which pairs can qualify.  d <= radius is inclusive, and d = acos of a
// cosine in [-1, 1] lies in [0, pi], so no pair qualifies when the radius
// is NaN or below zero (-0.0 is not below zero: a distance of exactly 0
// qualifies then).  Otherwise a computed cosine t below
//     cos_floor = cos(radius + 1e-6)
// has acos(t) > radius: the margin of 1e-6 rad dwarfs the rounding of t, of
// cos_floor and of acos (at most some 1e-10 rad even where acos is steepest,
// near t = 1).  Radii within the margin of pi or above admit every cosine.
class radius_test {
 public:
  static constexpr double MARGIN = 1e-6;

  explicit radius_test(double radius)
      : radius_(radius),
        can_qualify_(radius >= 0.0),
        cos_floor_(radius + MARGIN < 3.0 ? std::cos((radius > 0.0 ? radius : 0.0) + MARGIN)
                                         : -std::numeric_limits<double>::infinity()) {}

  double radius() const { return radius_; }
  bool can_qualify() const { return can_qualify_; }
  // False only for cosines whose distance certainly exceeds the radius (and
  // for NaN, which never qualifies).
  bool may_qualify(double cosine_or_bound) const { return cosine_or_bound >= cos_floor_; }
  // The test of the routines: inclusive, and false for a NaN on either side.
  bool qualifies(double d) const { return d <= radius_; }

 private:
  double radius_;
  bool can_qualify_;
  double cos_floor_;
};

// The data points of a call, their coordinates and their work entries.
class data_points {
 public:
  data_points(point_list pts, vector_view<double> cosw, vector_view<double> dist, std::int32_t n)
      : pts_(pts), cosw_(cosw), dist_(dist), n_(n > 0 ? n : 0) {
    if (n_ >= 1) first_ = colat_trig_of(1);
  }

  index_t count() const { return n_; }

  // Parks the colatitude trig of point j >= 2 in its own work entries.
  void park_trig(index_t j) {
    const trig_pair p = colat_trig_of(j);
    cosw_(j) = p.sin;
    dist_(j) = p.cos;
  }
  // Parks the colatitude sine of point j >= 2 alone (the spatial index
  // holds its link in dist(j)).
  void park_sin(index_t j, double sin_colat) { cosw_(j) = sin_colat; }
  // From now on trig(j) reads the parked pairs.
  void mark_parked() { parked_ = true; }

  // The colatitude trig of point j: parked, held here (point 1), or computed.
  trig_pair trig(index_t j) const {
    if (j == 1) return first_;
    return parked_ ? trig_pair{cosw_(j), dist_(j)} : colat_trig_of(j);
  }

  double colat(index_t j) const { return geometry::colatitude_rad(pts_.lat_deg(j)); }
  double lonr(index_t j) const { return geometry::longitude_rad(pts_.lon_deg(j)); }
  vector_view<double> dist() const { return dist_; }

  // The work entries of point j as the caller sees them: cosine, distance.
  void store(index_t j, double t, double d) {
    cosw_(j) = t;
    dist_(j) = d;
  }

  // Each pass begins by zeroing element 1 of dist, then of cosw, whatever n
  // is: callers see these stores (the last pass's survive).
  void reset_first_entries() {
    dist_(1) = 0.0;
    cosw_(1) = 0.0;
  }

  vector_view<double> parked_sin() const { return cosw_; }
  vector_view<double> parked_cos() const { return dist_; }

 private:
  trig_pair colat_trig_of(index_t j) const {
    return geometry::trig_of(geometry::colatitude_rad(pts_.lat_deg(j)));
  }

  point_list pts_;
  vector_view<double> cosw_;
  vector_view<double> dist_;
  index_t n_;
  trig_pair first_{0.0, 0.0};
  bool parked_ = false;
};

// A pair that may qualify, with its computed cosine and distance.
struct candidate {
  index_t j;
  double t;
  double d;
};

// Cosine of the pass's boundary point (outer point a) and data point j
// (inner point b) from their parked parts: exactly cosangd.
template <class LonForm>
double pair_cosine(const data_points& pts, const pass_point& a, colat_products p, index_t j) {
  return geometry::cosangd_finish(p, std::cos(LonForm::angle(pts.lonr(j), a.lon)));
}

// The pair of the pass's boundary point a and data point j, whose
// colatitude trig is b, when its computed cosine may qualify: then c holds
// it, with its cosine and distance.  A pair that cannot qualify costs two
// products and a comparison: the bound of cosangd_upper_bound rules it out
// before its longitude cosine is formed; the rest pay a cos, and an acos
// only when the cosine itself may qualify.
template <class LonForm>
bool pair_may_qualify(const data_points& pts, const pass_point& a, const radius_test& within,
                      index_t j, trig_pair b, candidate& c) {
  const colat_products p = geometry::colat_products_of(a.colat_trig, b);
  if (!within.may_qualify(geometry::cosangd_upper_bound(p))) return false;
  const double t = pair_cosine<LonForm>(pts, a, p, j);
  if (!within.may_qualify(t)) return false;
  c = candidate{j, t, geometry::angular_distance(t)};
  return true;
}

// One earlier pass: visits every taking-part point whose computed cosine may
// qualify, in increasing j, and hands it to `visit` with its cosine and
// distance.
//
// The pairs that pass the colatitude bound are collected, a block at a
// time, and their longitude cosines taken through the block cosine; each
// one's cosine, test, distance and visit follow in increasing j.  As in
// the last pass, collecting ahead changes nothing: a visit changes at most
// its own point's mark and work entries, after that point's parked trig has
// been read.
inline constexpr int CANDIDATE_BLOCK = 128;

template <class Visit>
void finish_candidates(const radius_test& within, const index_t* js, const colat_products* ps,
                       double* cos_dlon, int count, Visit& visit) {
  geometry::longitude_cosines(cos_dlon, nullptr, count, cos_dlon);
  for (int q = 0; q < count; ++q) {
    const double t = geometry::cosangd_finish(ps[q], cos_dlon[q]);
    if (within.may_qualify(t)) visit(candidate{js[q], t, geometry::angular_distance(t)});
  }
}

template <class LonForm, class TakesPart, class Visit>
void candidate_pass(const data_points& pts, const pass_point& a, const radius_test& within,
                    TakesPart takes_part, Visit visit) {
  const index_t n = pts.count();
  index_t js[CANDIDATE_BLOCK];
  colat_products ps[CANDIDATE_BLOCK];
  double angles[CANDIDATE_BLOCK];  // the longitude differences, then their cosines
  int count = 0;
  auto consider = [&](index_t j, trig_pair b) {
    const colat_products p = geometry::colat_products_of(a.colat_trig, b);
    if (!within.may_qualify(geometry::cosangd_upper_bound(p))) return;
    js[count] = j;
    ps[count] = p;
    angles[count] = LonForm::angle(pts.lonr(j), a.lon);
    if (++count == CANDIDATE_BLOCK) {
      finish_candidates(within, js, ps, angles, count, visit);
      count = 0;
    }
  };
  if (n >= 1 && takes_part(index_t{1})) consider(1, pts.trig(1));
  const vector_view<double> sin_of = pts.parked_sin();
  const vector_view<double> cos_of = pts.parked_cos();
  for (index_t j = 2; j <= n; ++j) {
    if (takes_part(j)) consider(j, trig_pair{sin_of(j), cos_of(j)});
  }
  if (count > 0) finish_candidates(within, js, ps, angles, count, visit);
}

// The last pass: every taking-part point gets its cosine and distance
// stored in its work entries (callers see them), then goes to `visit`.
//
// The longitude cosines are taken a block of taking-part points at a time
// through the block cosine; each point's cosine, distance, stores and visit
// follow in increasing j as before.  Collecting a block ahead of its visits
// changes nothing: a visit changes at most the mark of its own point, which
// is already collected, so which later points take part does not move.
// Each point's parked colatitude trig is read before its own entries are
// overwritten.
inline constexpr int FULL_PASS_BLOCK = 256;

template <class LonForm, class Visit>
void full_pass_block(data_points& pts, const pass_point& a, const index_t* js, double* cos_dlon,
                     int count, Visit& visit) {
  geometry::longitude_cosines(cos_dlon, nullptr, count, cos_dlon);
  for (int q = 0; q < count; ++q) {
    const index_t j = js[q];
    const colat_products p = geometry::colat_products_of(a.colat_trig, pts.trig(j));
    const double t = geometry::cosangd_finish(p, cos_dlon[q]);
    const double d = geometry::angular_distance(t);
    pts.store(j, t, d);
    visit(candidate{j, t, d});
  }
}

template <class LonForm, class TakesPart, class Visit>
void full_pass(data_points& pts, const pass_point& a, TakesPart takes_part, Visit visit) {
  const index_t n = pts.count();
  index_t js[FULL_PASS_BLOCK];
  double angles[FULL_PASS_BLOCK];  // the longitude differences, then their cosines
  int count = 0;
  for (index_t j = 1; j <= n; ++j) {
    if (!takes_part(j)) continue;
    js[count] = j;
    angles[count] = LonForm::angle(pts.lonr(j), a.lon);
    if (++count == FULL_PASS_BLOCK) {
      full_pass_block<LonForm>(pts, a, js, angles, count, visit);
      count = 0;
    }
  }
  if (count > 0) full_pass_block<LonForm>(pts, a, js, angles, count, visit);
}

}  // namespace sphkern::select

#endif  // SPHKERN_SELECT_SCAN_H
