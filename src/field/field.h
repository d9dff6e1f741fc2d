// Field evaluation: sums of basis functions over a band of levels on a
// longitude by latitude grid.
#ifndef SPHKERN_FIELD_FIELD_H
#define SPHKERN_FIELD_FIELD_H

#include <cstdint>

#include "frame/view.h"

namespace sphkern::field {

// The caller's arrays and counts, in the exported routine's order.
//   fld, wsum            nlon x nlat, leading dimension max(nlon, 0)
//   cphi, phi, wphi,
//   clat, clon, cosw,
//   coef, lev, wt        nc entries
//   glat / glon          nlat / nlon entries
//   h                    the level table, at least lhi entries
// fldlast, wsumlast and clast are single scalars.  The band is the levels
// llo + 1 .. lhi.
struct band_arguments {
  matrix_view<double> fld;
  matrix_view<double> wsum;
  double* fldlast;
  vector_view<double> cphi;
  double* wsumlast;
  vector_view<double> phi;
  vector_view<double> wphi;
  vector_view<const double> glat;
  vector_view<const double> glon;
  vector_view<const double> clat;
  vector_view<const double> clon;
  vector_view<double> cosw;
  vector_view<const double> coef;
  double* clast;
  vector_view<const std::int32_t> lev;
  vector_view<const std::int32_t> wt;
  vector_view<const double> h;
  std::int32_t nlon;
  std::int32_t nlat;
  std::int32_t nc;
  std::int32_t lhi;
  std::int32_t llo;
};

// At every grid point (i, j): fld(i, j) = sum over centers k, in center
// order from +0.0, of cphi(k), and wsum(i, j) likewise of wphi(k), where an
// in-band center's entries are coef(k) * phi and wt(k) * phi with phi its
// level kernel at the cosine between grid point and center, and any other
// center's entries are what the caller left in them (entry 1 excepted,
// reset to 0 at every grid point).  On return the work vectors and scalars
// hold the values of the last grid point (nlon, nlat).
void band_sums(const band_arguments& a);

}  // namespace sphkern::field

#endif  // SPHKERN_FIELD_FIELD_H
