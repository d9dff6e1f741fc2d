// Literal reference of the field routine: the exported routine's arguments,
// in its order, under the name without the trailing underscore.
#ifndef SPHKERN_TESTS_REFERENCE_FIELD_H
#define SPHKERN_TESTS_REFERENCE_FIELD_H

#include <cstdint>

namespace sphkern_ref {

void sbf(double* fld, double* wsum, double* fldlast, double* cphi, double* wsumlast, double* phi,
         double* wphi, const double* glat, const double* glon, const double* clat,
         const double* clon, double* cosw, const double* coef, double* clast,
         const std::int32_t* lev, const std::int32_t* wt, const double* h, const std::int32_t* nlon,
         const std::int32_t* nlat, const std::int32_t* nc, const std::int32_t* lhi,
         const std::int32_t* llo);

}  // namespace sphkern_ref

#endif  // SPHKERN_TESTS_REFERENCE_FIELD_H
