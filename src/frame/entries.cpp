// The seven exported routines.  Each reads its counts once, wraps the
// caller's arrays in views and hands them to its subsystem; nothing else of
// the library is visible outside it (hidden visibility plus a version
// script).
#include "sphkern.h"

#include "field/field.h"
#include "fit/fit.h"
#include "frame/view.h"
#include "select/select.h"

// Makes one symbol visible again where the build hides symbols by default. A new entry point
// declared without it stays internal to the library, even inside the extern "C" block.
#define SPHKERN_EXPORT __attribute__((visibility("default")))

using sphkern::matrix_view;
using sphkern::point_list;
using sphkern::vector_view;

namespace {

// The element type is deduced from the pointer, so a const double* gives a read-only view and a
// plain double* a writable one. Counts arrive as 32-bit integers, widen here without loss, and a
// negative one is passed on as it is.
template <class T>
vector_view<T> vec(T* first, std::int64_t count) {
  return vector_view<T>(first, count);
}

// The design matrix's work matrices are p x q whatever x's height is.
void design(double* x, std::int64_t x_rows, double* kern, const double* clat, const double* clon,
            const double* olat, const double* olon, double* cosw, const int32_t* lev,
            const double* h, int32_t p, int32_t q, int32_t m) {
  // The initialisers go by position, and the four coordinate views have one type, so swapping two
  // of them would still compile. Centers have p entries, observations q and the level table m.
  const sphkern::fit::design_inputs in{
      vec(clat, p), vec(clon, p), vec(olat, q), vec(olon, q), vec(lev, p), vec(h, m), p, q, m};
  // Here x is the transpose of kern: x(j, i) takes kern(i, j), so x has p columns, one per center.
  // With p = 2 and q = 3, kern is 2 x 3, while x is 3 x 2 for ls_ and 5 x 2 for ridge_. The kernel
  // pass fills only the first q rows of either.
  sphkern::fit::kernel_block(matrix_view<double>(x, x_rows, p), matrix_view<double>(kern, p, q),
                             matrix_view<double>(cosw, p, q), in);
}

// The two marking routines take the same arguments.
sphkern::select::marking_arguments marking(const double* pts, const double* bnd, double* cosw,
                                           double* dist, double* dmin, int32_t* mark,
                                           double* bcolat, double* blon, const double* radius,
                                           int32_t* inear, const int32_t* n_, const int32_t* nb_,
                                           const int32_t* code) {
  const int32_t n = *n_, nb = *nb_;
  // The radius and the code are read here and go on by value, whereas dmin, bcolat, blon and inear
  // stay pointers to the caller's storage. The order must follow the fields of marking_arguments.
  return {point_list(pts, n),
          point_list(bnd, nb),
          vec(cosw, n),
          vec(dist, n),
          dmin,
          vec(mark, n),
          bcolat,
          blon,
          *radius,
          inear,
          n,
          nb,
          *code};
}

// The alias holds a function pointer deduced from the name, so it stops compiling if the target
// gains an overload.
constexpr auto mark_nearest = sphkern::select::mark_nearest;
constexpr auto mark_unmarked = sphkern::select::mark_nearest_unmarked;

}  // namespace

extern "C" {

SPHKERN_EXPORT void ls_(double* x, double* kern, const double* clat, const double* clon,
                        const double* olat, const double* olon, double* cosw, const int32_t* lev,
                        const double* h, const int32_t* p_, const int32_t* q_, const int32_t* m_) {
  const int32_t p = *p_, q = *q_, m = *m_;
  // Without a ridge block, x has exactly q rows.
  design(x, q, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m);
}

SPHKERN_EXPORT void ridge_(double* x, double* kern, const double* clat, const double* clon,
                           const double* olat, const double* olon, double* cosw, const int32_t* lev,
                           const double* h, const int32_t* p_, const int32_t* q_, const int32_t* m_,
                           const double* lambda) {
  const int32_t p = *p_, q = *q_, m = *m_;
  // The stacked matrix has q + p rows; the sum is formed in 64 bits.
  const std::int64_t rows = std::int64_t{q} + std::int64_t{p};
  design(x, rows, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m);
  // This must follow design(): with q = 0 the first ridge element is x(1, 1), which the kernel
  // pass sets to 0. With q = 3 and p = 2 it writes x(4, 1) and x(5, 2); the other elements of the
  // lower block keep the caller's values.
  sphkern::fit::ridge_diagonal(matrix_view<double>(x, rows, p), *lambda, p, q);
}

// Even with n = 0, element (1, 1) of cv, cvu and cosw is set to 0, so each needs room for one
// value. The three scalars are then left alone, and with m < 1 dfac and hscan are too. The kern
// array is also an input: a column point whose level is not in the table takes its covariances
// from the values already there.
SPHKERN_EXPORT void cov_(double* cv, double* cvu, double* cosw, double* dfac, double* kern,
                         const double* lat, const double* lon, const double* h, double* hrow,
                         double* hscan, const int32_t* lev, const int32_t* n_, const int32_t* m_) {
  const int32_t n = *n_, m = *m_;
  const sphkern::fit::covariance_outputs out{matrix_view<double>(cv, n, n),
                                             matrix_view<double>(cvu, n, n),
                                             matrix_view<double>(cosw, n, n),
                                             matrix_view<double>(kern, n, n),
                                             dfac,
                                             hrow,
                                             hscan};
  sphkern::fit::covariance(out, {vec(lat, n), vec(lon, n), vec(h, m), vec(lev, n), n, m});
}

SPHKERN_EXPORT void sbf_(double* fld, double* wsum, double* fldlast, double* cphi, double* wsumlast,
                         double* phi, double* wphi, const double* glat, const double* glon,
                         const double* clat, const double* clon, double* cosw, const double* coef,
                         double* clast, const int32_t* lev, const int32_t* wt, const double* h,
                         const int32_t* nlon_, const int32_t* nlat_, const int32_t* nc_,
                         const int32_t* lhi_, const int32_t* llo_) {
  const int32_t nlon = *nlon_, nlat = *nlat_, nc = *nc_, lhi = *lhi_, llo = *llo_;
  // No separate level count is passed, so lhi doubles as the length of h. With llo = 2 and lhi = 5
  // the band is levels 3 to 5, yet h must hold entries from 1 on. The work arrays cphi and wphi
  // also carry input, since centers outside the band contribute what the caller left in them.
  sphkern::field::band_sums({matrix_view<double>(fld, nlon, nlat),
                             matrix_view<double>(wsum, nlon, nlat),
                             fldlast,
                             vec(cphi, nc),
                             wsumlast,
                             vec(phi, nc),
                             vec(wphi, nc),
                             vec(glat, nlat),
                             vec(glon, nlon),
                             vec(clat, nc),
                             vec(clon, nc),
                             vec(cosw, nc),
                             vec(coef, nc),
                             clast,
                             vec(lev, nc),
                             vec(wt, nc),
                             vec(h, lhi),
                             nlon,
                             nlat,
                             nc,
                             lhi,
                             llo});
}

SPHKERN_EXPORT void disboun_(const double* pts, const double* bnd, double* cosw, double* dist,
                             double* dmin, int32_t* mark, double* bcolat, double* blon,
                             const double* radius, int32_t* inear, const int32_t* n,
                             const int32_t* nb, const int32_t* code) {
  mark_nearest(marking(pts, bnd, cosw, dist, dmin, mark, bcolat, blon, radius, inear, n, nb, code));
}

SPHKERN_EXPORT void sedisboun_(const double* pts, const double* bnd, double* cosw, double* dist,
                               double* dmin, int32_t* mark, double* bcolat, double* blon,
                               const double* radius, int32_t* inear, const int32_t* n,
                               const int32_t* nb, const int32_t* code) {
  // Takes the same bundle as disboun_; only the selection routine called differs.
  mark_unmarked(
      marking(pts, bnd, cosw, dist, dmin, mark, bcolat, blon, radius, inear, n, nb, code));
}

SPHKERN_EXPORT void seselc_(const double* pts, const double* bnd, double* cosw, double* dist,
                            int32_t* mark, double* bcolat, double* bnlon, const double* radius,
                            const int32_t* n_, const int32_t* nb_, const int32_t* code) {
  const int32_t n = *n_, nb = *nb_;
  // This argument list has no dmin or inear, so the bundle is built here instead of through
  // marking().
  sphkern::select::clear_within({point_list(pts, n), point_list(bnd, nb), vec(cosw, n),
                                 vec(dist, n), vec(mark, n), bcolat, bnlon, *radius, n, nb, *code});
}

}  // extern "C"
