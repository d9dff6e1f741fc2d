#include "field.h"

#include "reference.h"

namespace sphkern_ref {

// The steps one by one: per grid point the four resets, then per center the
// cosine, the scan of the band's levels and the two sums read back from the
// work vectors.  With the one mend: a level below 1 is never in band, so the
// scan starts at level 1 when llo is negative and h is never read before
// its first entry.
void sbf(double* fld, double* wsum, double* fldlast, double* cphi, double* wsumlast, double* phi,
         double* wphi, const double* glat, const double* glon, const double* clat,
         const double* clon, double* cosw, const double* coef, double* clast,
         const std::int32_t* lev, const std::int32_t* wt, const double* h, const std::int32_t* nlon,
         const std::int32_t* nlat, const std::int32_t* nc, const std::int32_t* lhi,
         const std::int32_t* llo) {
  long long NLON = *nlon, NLAT = *nlat, NC = *nc, LHI = *lhi, LLO = *llo;
  long long ld = NLON > 0 ? NLON : 0;
  long long first_level = LLO + 1 >= 1 ? LLO + 1 : 1;
  fld[0] = 0.0;
  wsum[0] = 0.0;
  for (long long i = 1; i <= NLON; ++i) {
    for (long long j = 1; j <= NLAT; ++j) {
      cphi[0] = 0.0;
      phi[0] = 0.0;
      wphi[0] = 0.0;
      cosw[0] = 0.0;
      double F = 0.0;
      double W = 0.0;
      for (long long k = 1; k <= NC; ++k) {
        double t = cosang(glat[j - 1], glon[i - 1], clat[k - 1], clon[k - 1]);
        cosw[k - 1] = t;
        for (long long l = first_level; l <= LHI; ++l) {
          if (l == lev[k - 1]) {
            *clast = coef[k - 1];
            double p = sbfker(h[l - 1], t);
            phi[k - 1] = p;
            cphi[k - 1] = coef[k - 1] * p;
            wphi[k - 1] = (double)wt[k - 1] * p;
          }
        }
        W = W + wphi[k - 1];
        F = F + cphi[k - 1];
      }
      fld[(i - 1) + (j - 1) * ld] = F;
      wsum[(i - 1) + (j - 1) * ld] = W;
      if (j == NLAT) {
        *wsumlast = W;
        *fldlast = F;
      }
    }
  }
}

}  // namespace sphkern_ref
