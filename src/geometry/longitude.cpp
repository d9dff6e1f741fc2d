// The block of longitude-difference cosines.
#include "geometry/longitude.h"

#include <cmath>

#include "geometry/cosine.h"
#include "geometry/cosine_paths.h"

namespace sphkern::geometry {

namespace {

void platform_cosines(const double* dlon, const int* order, int count, double* cos_dlon) {
  if (order == nullptr) {
    for (int k = 0; k < count; ++k) cos_dlon[k] = std::cos(dlon[k]);
    return;
  }
  for (int n = 0; n < count; ++n) {
    const int k = order[n];
    cos_dlon[k] = std::cos(dlon[k]);
  }
}

void platform_cosines_of(double lon_a, const double* lon_b, const int* order, int count,
                         double* cos_dlon) {
  if (order == nullptr) {
    for (int k = 0; k < count; ++k) cos_dlon[k] = std::cos(lon_a - lon_b[k]);
    return;
  }
  for (int n = 0; n < count; ++n) {
    const int k = order[n];
    cos_dlon[k] = std::cos(lon_a - lon_b[k]);
  }
}

}  // namespace

// The fast cosine takes the block as it lies, four arguments at a time, and
// calls the platform cos for about one argument in ten; the order of the
// calls no longer matters there.  Where the fast paths are off (the build,
// the CPU or the caller's floating-point environment), every cosine is a
// platform cos call, in the given order.
//
// Blocks shorter than one group of four lanes go to the platform cos
// directly: for them the per-call checks cost more than the fast cosine
// saves.
constexpr int SHORTEST_FAST_BLOCK = 4;

void longitude_cosines(const double* dlon, const int* order, int count, double* cos_dlon) {
  if (count < SHORTEST_FAST_BLOCK) return platform_cosines(dlon, order, count, cos_dlon);
  const cosine_path path = cosine_path_for_call();
  if (path == cosine_path::platform) {
    platform_cosines(dlon, order, count, cos_dlon);
  } else {
    cos_block_on(path, dlon, cos_dlon, count);
  }
}

void longitude_cosines_of(double lon_a, const double* lon_b, const int* order, int count,
                          double* cos_dlon) {
  if (count < SHORTEST_FAST_BLOCK) return platform_cosines_of(lon_a, lon_b, order, count, cos_dlon);
  const cosine_path path = cosine_path_for_call();
  if (path == cosine_path::platform) {
    platform_cosines_of(lon_a, lon_b, order, count, cos_dlon);
  } else {
    cos_differences_on(path, lon_a, lon_b, cos_dlon, count);
  }
}

}  // namespace sphkern::geometry
