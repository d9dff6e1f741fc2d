// The ways the block cosine can be computed, for the dispatcher in
// cosine.cpp and for the tests that check every way on its own.
//
// Every path returns, element by element, exactly the bits of the platform
// cos.  The fast paths compute cos x to about 2^-65 relative from a table
// and short polynomials, and keep the rounded value only where the C
// library's cos, by its stated error bound, must return that same value;
// everywhere else they call the C library's cos.  cosine.cpp explains the
// method and the bound.
#ifndef SPHKERN_GEOMETRY_COSINE_PATHS_H
#define SPHKERN_GEOMETRY_COSINE_PATHS_H

#include "geometry/cpu_features.h"

// The build turns the fast paths off with SPHKERN_FAST_COS=0; they exist
// only on x86-64 with glibc 2.28 or later.
#if defined(SPHKERN_FAST_COS) && SPHKERN_FAST_COS && SPHKERN_X86_GLIBC
#define SPHKERN_COSINE_X86_FAST 1
#else
#define SPHKERN_COSINE_X86_FAST 0
#endif

namespace sphkern::geometry {

// The ways of cpu_features.h (a loop of platform cos calls, fma_scalar, avx2_fma):
// whether this build has the fast ones at all, whether this build and CPU
// can take a path, and the one a block taken now goes.  Defined where the
// build's switch is seen.
using cosine_path = block_path;
bool fast_cosine_in_build();
bool cosine_path_supported(cosine_path path);
cosine_path cosine_path_for_call();

// out[k] = cos(arg[k]) for k in [0, count) along the given path, which must
// be supported.  arg and out may be the same array.
void cos_block_on(cosine_path path, const double* arg, double* out, int count);

// out[k] = cos(a - b[k]) for k in [0, count) along the given path, which
// must be supported; each difference is one rounding, formed as written.
// out and b may be the same array.
void cos_differences_on(cosine_path path, double a, const double* b, double* out, int count);

// The scalar rounding test on its own: stores the correctly rounded cos x
// in *result and returns true when the C library's cos must return those
// bits; returns false (and stores nothing) when the platform cos has to
// decide.  Requires a CPU with fused multiply-add (cosine_path::fma_scalar
// supported).
bool cosine_if_proven(double x, double* result);

// The kernel's constants, shared by the scalar and the vector form.
//
// Arguments with |x| outside [SMALLEST_FAST_COS_ARG, LARGEST_FAST_COS_ARG]
// go to the platform cos: above, the table ends; below, cos x rounds to 1
// (a power of two, refused anyway) and d^2 could underflow and raise a flag
// the platform cos does not.  The one test also sends it infinities and NaN.
inline constexpr double SMALLEST_FAST_COS_ARG = 0x1p-30;
inline constexpr double LARGEST_FAST_COS_ARG = 12.5;
// The band around each rounding midpoint, in ulp, where the platform cos
// decides; the rounded value R is kept while its rounding error e is at
// most 0.5 - band ulp.  cosine.cpp says why 0.05.  The test is made as
// "R + e * ERROR_STRETCH rounds to R", which holds exactly when
// |e| * ERROR_STRETCH <= ulp(R) / 2 (R not a power of two).
inline constexpr double COS_ROUNDING_BAND_ULP = 0.05;
inline constexpr double COS_ERROR_STRETCH = 0.5 / (0.5 - COS_ROUNDING_BAND_ULP);

// The AVX2 forms, defined in cosine_avx2.cpp (x86-64 fast builds only).
void cos_block_avx2(const double* arg, double* out, int count);
void cos_differences_avx2(double a, const double* b, double* out, int count);

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_COSINE_PATHS_H
