#include "geometry/power.h"

namespace sphkern::geometry {

void pow_three_halves_block(const double* base, double* out, int count) {
  for (int k = 0; k < count; ++k) out[k] = pow_three_halves(base[k]);
}

}  // namespace sphkern::geometry
