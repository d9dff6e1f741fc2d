// The ways the block power can be computed, for the dispatcher in
// power.cpp and for the tests that check every way on its own.
//
// Every path returns, element by element, exactly the bits of the platform
// pow(x, 1.5).  The fast paths compute the correctly rounded x^1.5 with one
// square root and error-free products and keep it only where the C library's
// pow, by its stated error bound, must return that same value; everywhere
// else they call the C library's pow.  power.cpp explains the method and the
// bound.
#ifndef SPHKERN_GEOMETRY_POWER_PATHS_H
#define SPHKERN_GEOMETRY_POWER_PATHS_H

#include "geometry/cpu_features.h"

// The fast paths rest on the error bound of the C library's pow in glibc
// 2.28 and later, and use x86-64 instructions.  The build turns them off
// with SPHKERN_FAST_POW=0; elsewhere every path is the platform pow.
#if defined(SPHKERN_FAST_POW) && SPHKERN_FAST_POW && SPHKERN_X86_GLIBC
#define SPHKERN_POWER_X86_FAST 1
#else
#define SPHKERN_POWER_X86_FAST 0
#endif

namespace sphkern::geometry {

// The ways of cpu_features.h (a loop of platform pow calls, fma_scalar, avx2_fma):
// whether this build has the fast ones at all, whether this build and CPU
// can take a path, and the one a block taken now goes.  Defined where the
// build's switch is seen.
using power_path = block_path;
bool fast_power_in_build();
bool power_path_supported(power_path path);
power_path power_path_for_call();

// out[k] = pow(base[k], 1.5) for k in [0, count) along the given path, which
// must be supported.  base and out may be the same array.
void pow_three_halves_block_on(power_path path, const double* base, double* out, int count);

// The scalar rounding test on its own: stores the correctly rounded x^1.5 in
// *result and returns true when the C library's pow must return those bits;
// returns false (and stores nothing) when the platform pow has to decide.
// Requires a CPU with fused multiply-add (power_path::fma_scalar supported).
bool three_halves_if_proven(double x, double* result);

// The rounding test's constants, shared by the scalar and the vector form.
// Bases outside [SMALLEST_FAST_BASE, LARGEST_FAST_BASE] always go to the
// platform pow (this one test also sends it 0, subnormals, negatives,
// infinities and NaN).  Above, x^1.5 <= 2^1020 cannot overflow; below, the
// correction term of the product, about 2^-53 x^1.5, would be subnormal
// near 2^-680 and lose bits.
inline constexpr double SMALLEST_FAST_BASE = 0x1p-600;
inline constexpr double LARGEST_FAST_BASE = 0x1p680;
// The band around each rounding midpoint, in ulp, where the platform pow
// decides; the correctly rounded value is kept while its rounding error is at
// most 0.5 - band ulp.
inline constexpr double ROUNDING_BAND_ULP = 0.05;
// The same limit per unit of 2^E, the power of two at or below the result
// (one ulp of a normal double in [2^E, 2^(E+1)) is 2^E * 2^-52).
inline constexpr double KEEP_LIMIT_PER_BINADE = (0.5 - ROUNDING_BAND_ULP) * 0x1p-52;

// The AVX2 form, defined in power_avx2.cpp (x86-64 fast builds only).
void pow_three_halves_block_avx2(const double* base, double* out, int count);

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_POWER_PATHS_H
