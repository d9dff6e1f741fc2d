// Cosines of longitude differences, the one platform cos call that every
// pair of the fitting and field routines makes, taken a block at a time.
//
// A pass pairs one point with a block of points and needs cos(lon_a - lon_b)
// for each pair.  The caller forms the differences itself, a - b with a the
// outer point of the pass as each routine's evaluation order fixes it (the
// subtraction is one rounding, and under a directed rounding mode a - b and
// -(b - a) differ), and hands the block of differences here.
#ifndef SPHKERN_GEOMETRY_LONGITUDE_H
#define SPHKERN_GEOMETRY_LONGITUDE_H

#include <algorithm>
#include <cmath>

namespace sphkern::geometry {

// Inserts point `next` into order[0, next), which holds the points
// 0..next-1 west to east, so that order[0, next] holds 0..next the same way.
// Insertion (no recursion, no heap) over a block of at most a few hundred
// points.  NaN longitudes go last, so that the order is a strict weak one;
// each point is inserted once, so the result is a permutation whatever the
// longitudes hold.
inline void insert_by_longitude(int* order, int next, const double* lon) {
  const auto west_of = [lon](int a, int b) {
    return !std::isnan(lon[a]) && (std::isnan(lon[b]) || lon[a] < lon[b]);
  };
  int* const end = order + next;
  int* const place = std::upper_bound(order, end, next, west_of);
  std::copy_backward(place, end, end + 1);
  *place = next;
}

// The order of a block's points by longitude, west to east, for making a
// pass's cos calls on steadily moving arguments (see longitude_cosines).
// It grows point by point, so that a block whose passes take one point more
// each (the covariance's diagonal tile) extends it as it goes.
template <int CAPACITY>
struct longitude_order {
  int by_longitude[CAPACITY];  // points [0, ordered) of the block
  int ordered = 0;

  void clear() { ordered = 0; }

  // Extends the order to points [0, count) of the block, lon[k] being the
  // longitude of point k.
  void extend_through(const double* lon, int count) {
    for (; ordered < count; ++ordered) insert_by_longitude(by_longitude, ordered, lon);
  }

  const int* order() const { return by_longitude; }
};

// cos_dlon[k] = cos(dlon[k]) for k in [0, count), each the platform cos's
// bits.
//
// `order`, when not null, is a permutation of [0, count) in which the
// platform cos calls are made where the fast cosine (which takes the block
// as it lies) is off: the math library's cos branches on its argument's
// range, and with the arguments moving steadily (the points of a block taken
// west to east, against one point) those branches are predicted, where on
// scattered arguments they are not; that saves about a tenth of cos's
// time.  With the fast cosine on, building the order costs nothing
// measurable (ls_ and cov_ ran within 3 % of each other with and without
// it), so it is kept for the builds and calls that go to the platform cos.
// A call's
// result depends on its argument alone, so the order changes no value.
// With a null order the calls go in index order.  dlon and cos_dlon may be
// the same array.
void longitude_cosines(const double* dlon, const int* order, int count, double* cos_dlon);

// The same for the differences of one outer point's longitude and a block
// of inner points' longitudes: cos_dlon[k] = cos(lon_a - lon_b[k]), each
// difference formed here, one rounding as written.  Forming them inside the
// block cosine saves a pass over the block.  lon_b and cos_dlon may be the
// same array.
void longitude_cosines_of(double lon_a, const double* lon_b, const int* order, int count,
                          double* cos_dlon);

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_LONGITUDE_H
