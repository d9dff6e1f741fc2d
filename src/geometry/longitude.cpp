// The block of longitude-difference cosines.
#include "geometry/longitude.h"

#include <cmath>

namespace sphkern::geometry {

void longitude_cosines(const double* dlon, const int* order, int count, double* cos_dlon) {
  if (order == nullptr) {
    for (int k = 0; k < count; ++k) cos_dlon[k] = std::cos(dlon[k]);
    return;
  }
  for (int n = 0; n < count; ++n) {
    const int k = order[n];
    cos_dlon[k] = std::cos(dlon[k]);
  }
}

}  // namespace sphkern::geometry
