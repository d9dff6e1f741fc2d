// The seven exported routines.  Each reads its counts once, wraps the
// caller's arrays in views and hands them to its subsystem; nothing else of
// the library is visible outside it (hidden visibility plus a version
// script).
#include "sphkern.h"

#include "field/field.h"
#include "fit/fit.h"
#include "frame/view.h"
#include "select/select.h"

#define SPHKERN_EXPORT __attribute__((visibility("default")))

using sphkern::matrix_view;

namespace {

// The design matrix's work matrices are p x q whatever x's height is.
void design(double* x, std::int64_t x_rows, double* kern, const double* clat,
            const double* clon, const double* olat, const double* olon, double* cosw,
            const int32_t* lev, const double* h, int32_t p, int32_t q, int32_t m) {
  const sphkern::fit::design_inputs in{clat, clon, olat, olon, lev, h, p, q, m};
  sphkern::fit::kernel_block(matrix_view<double>(x, x_rows), matrix_view<double>(kern, p),
                             matrix_view<double>(cosw, p), in);
}

}  // namespace

extern "C" {

SPHKERN_EXPORT void ls_(double* x, double* kern, const double* clat, const double* clon,
                        const double* olat, const double* olon, double* cosw,
                        const int32_t* lev, const double* h, const int32_t* p_,
                        const int32_t* q_, const int32_t* m_) {
  const int32_t p = *p_, q = *q_, m = *m_;
  design(x, q, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m);
}

SPHKERN_EXPORT void ridge_(double* x, double* kern, const double* clat, const double* clon,
                           const double* olat, const double* olon, double* cosw,
                           const int32_t* lev, const double* h, const int32_t* p_,
                           const int32_t* q_, const int32_t* m_, const double* lambda) {
  const int32_t p = *p_, q = *q_, m = *m_;
  // The stacked matrix has q + p rows; the sum is formed in 64 bits.
  const std::int64_t rows = std::int64_t{q} + std::int64_t{p};
  design(x, rows, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m);
  sphkern::fit::ridge_diagonal(matrix_view<double>(x, rows), *lambda, p, q);
}

SPHKERN_EXPORT void cov_(double* cv, double* cvu, double* cosw, double* dfac, double* kern,
                         const double* lat, const double* lon, const double* h, double* hrow,
                         double* hscan, const int32_t* lev, const int32_t* n_,
                         const int32_t* m_) {
  const int32_t n = *n_, m = *m_;
  const sphkern::fit::covariance_outputs out{
      matrix_view<double>(cv, n),   matrix_view<double>(cvu, n), matrix_view<double>(cosw, n),
      matrix_view<double>(kern, n), dfac,                        hrow,
      hscan};
  sphkern::fit::covariance(out, sphkern::fit::covariance_inputs{lat, lon, h, lev, n, m});
}

SPHKERN_EXPORT void sbf_(double* fld, double* wsum, double* fldlast, double* cphi,
                         double* wsumlast, double* phi, double* wphi, const double* glat,
                         const double* glon, const double* clat, const double* clon,
                         double* cosw, const double* coef, double* clast, const int32_t* lev,
                         const int32_t* wt, const double* h, const int32_t* nlon,
                         const int32_t* nlat, const int32_t* nc, const int32_t* lhi,
                         const int32_t* llo) {
  sphkern::field::band_sums({fld, wsum, fldlast, cphi, wsumlast, phi, wphi, glat, glon, clat,
                             clon, cosw, coef, clast, lev, wt, h, *nlon, *nlat, *nc, *lhi,
                             *llo});
}

SPHKERN_EXPORT void disboun_(const double* pts, const double* bnd, double* cosw, double* dist,
                             double* dmin, int32_t* mark, double* bcolat, double* blon,
                             const double* radius, int32_t* inear, const int32_t* n,
                             const int32_t* nb, const int32_t* code) {
  sphkern::select::mark_nearest(
      {pts, bnd, cosw, dist, dmin, mark, bcolat, blon, *radius, inear, *n, *nb, *code});
}

SPHKERN_EXPORT void sedisboun_(const double* pts, const double* bnd, double* cosw,
                               double* dist, double* dmin, int32_t* mark, double* bcolat,
                               double* blon, const double* radius, int32_t* inear,
                               const int32_t* n, const int32_t* nb, const int32_t* code) {
  sphkern::select::mark_nearest_unmarked(
      {pts, bnd, cosw, dist, dmin, mark, bcolat, blon, *radius, inear, *n, *nb, *code});
}

SPHKERN_EXPORT void seselc_(const double* pts, const double* bnd, double* cosw, double* dist,
                            int32_t* mark, double* bcolat, double* bnlon, const double* radius,
                            const int32_t* n, const int32_t* nb, const int32_t* code) {
  sphkern::select::clear_within(
      {pts, bnd, cosw, dist, mark, bcolat, bnlon, *radius, *n, *nb, *code});
}

}  // extern "C"
