// pow(x, 1.5) for the level kernels.
//
// The kernels' results are defined with the general power function at
// exponent 1.5.  x * sqrt(x) differs from it in about a quarter of all
// inputs, so it is never used.  The block form lets a kernel loop hand over
// a whole run of bases at once; it returns, element by element, exactly the
// bits of the platform pow(x, 1.5).
#ifndef SPHKERN_GEOMETRY_POWER_H
#define SPHKERN_GEOMETRY_POWER_H

#include <cmath>

namespace sphkern::geometry {

inline double pow_three_halves(double x) { return std::pow(x, 1.5); }

// out[k] = pow(base[k], 1.5) for k in [0, count).  base and out may be the
// same array.
void pow_three_halves_block(const double* base, double* out, int count);

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_POWER_H
