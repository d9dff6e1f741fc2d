// Field evaluation: sums of basis functions over a band of levels on a
// longitude by latitude grid.
#ifndef SPHKERN_FIELD_FIELD_H
#define SPHKERN_FIELD_FIELD_H

#include <cstdint>

namespace sphkern::field {

struct band_arguments {
  double* fld;
  double* wsum;
  double* fldlast;
  double* cphi;
  double* wsumlast;
  double* phi;
  double* wphi;
  const double* glat;
  const double* glon;
  const double* clat;
  const double* clon;
  double* cosw;
  const double* coef;
  double* clast;
  const std::int32_t* lev;
  const std::int32_t* wt;
  const double* h;
  std::int32_t nlon;
  std::int32_t nlat;
  std::int32_t nc;
  std::int32_t lhi;
  std::int32_t llo;
};

void band_sums(const band_arguments& a);

}  // namespace sphkern::field

#endif  // SPHKERN_FIELD_FIELD_H
