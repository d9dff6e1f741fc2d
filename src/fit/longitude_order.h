// The order of a block's points by longitude, for making a pass's cos calls
// on steadily moving arguments: the math library's cos branches on its
// argument's range, and with the arguments in order those branches are
// predicted.  A call's result depends on its argument alone, so the order of
// the calls changes no value.
#ifndef SPHKERN_FIT_LONGITUDE_ORDER_H
#define SPHKERN_FIT_LONGITUDE_ORDER_H

#include <algorithm>
#include <cmath>

namespace sphkern::fit {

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

}  // namespace sphkern::fit

#endif  // SPHKERN_FIT_LONGITUDE_ORDER_H
