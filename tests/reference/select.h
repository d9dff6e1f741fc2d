// Literal references of the selection routines, with the exported routines'
// exact arguments (names without the trailing underscore).  They carry the
// library's two mends: a pass with no qualifying data point marks nothing,
// and the cosine is clamped to [-1, 1] (by comparisons, so NaN stays NaN)
// before acos.
#ifndef SPHKERN_TESTS_REFERENCE_SELECT_H
#define SPHKERN_TESTS_REFERENCE_SELECT_H

#include <cstdint>

namespace sphkern_ref {

void disboun(const double* pts, const double* bnd, double* cosw, double* dist, double* dmin,
             std::int32_t* mark, double* bcolat, double* blon, const double* radius,
             std::int32_t* inear, const std::int32_t* n, const std::int32_t* nb,
             const std::int32_t* code);

void sedisboun(const double* pts, const double* bnd, double* cosw, double* dist, double* dmin,
               std::int32_t* mark, double* bcolat, double* blon, const double* radius,
               std::int32_t* inear, const std::int32_t* n, const std::int32_t* nb,
               const std::int32_t* code);

void seselc(const double* pts, const double* bnd, double* cosw, double* dist, std::int32_t* mark,
            double* bcolat, double* bnlon, const double* radius, const std::int32_t* n,
            const std::int32_t* nb, const std::int32_t* code);

}  // namespace sphkern_ref

#endif  // SPHKERN_TESTS_REFERENCE_SELECT_H
