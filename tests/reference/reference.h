// Literal references of the routines: each follows the documented steps one
// by one, in their order, with no hoisting, blocking or table lookups.  They
// live only in the tests and are the yardstick of the fast code.  The file
// is compiled with -fno-builtin so that every sin, cos, pow and acos is a
// call of its own to the platform math library.
#ifndef SPHKERN_TESTS_REFERENCE_H
#define SPHKERN_TESTS_REFERENCE_H

#include <cstdint>

namespace sphkern_ref {

inline constexpr double PI_S = 3.1415929794311523;
inline constexpr double SQRT2_S = 1.414214015007019;

double cosang(double lat_a, double lon_a, double lat_b, double lon_b);
double cosangd(double lat_a, double lon_a, double lat_b, double lon_b);
double sbfker(double h, double t);

void ls(double* x, double* kern, const double* clat, const double* clon, const double* olat,
        const double* olon, double* cosw, const std::int32_t* lev, const double* h,
        const std::int32_t* p, const std::int32_t* q, const std::int32_t* m);

void ridge(double* x, double* kern, const double* clat, const double* clon, const double* olat,
           const double* olon, double* cosw, const std::int32_t* lev, const double* h,
           const std::int32_t* p, const std::int32_t* q, const std::int32_t* m,
           const double* lambda);

void cov(double* cv, double* cvu, double* cosw, double* dfac, double* kern, const double* lat,
         const double* lon, const double* h, double* hrow, double* hscan, const std::int32_t* lev,
         const std::int32_t* n, const std::int32_t* m);

}  // namespace sphkern_ref

#endif  // SPHKERN_TESTS_REFERENCE_H
