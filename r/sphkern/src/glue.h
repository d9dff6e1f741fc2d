/* The .Call entry points of the sphkern R package (registered in init.c). */
#ifndef SPHKERN_R_GLUE_H
#define SPHKERN_R_GLUE_H

#include <Rinternals.h>

/* Each function takes and returns only SEXP, as .Call requires, and its parameter count is
   repeated in the table in init.c. The cast to DL_FUNC there hides a mismatch from the compiler,
   so change both together. */
SEXP sk_design(SEXP clat, SEXP clon, SEXP olat, SEXP olon, SEXP lev, SEXP h, SEXP ridge);
SEXP sk_covariance(SEXP lat, SEXP lon, SEXP lev, SEXP h);
/* In field.cpp the band is llo < level <= lhi: llo = 1 with lhi = 3 takes levels 2 and 3. */
SEXP sk_band_sums(SEXP glat, SEXP glon, SEXP clat, SEXP clon, SEXP coef, SEXP lev, SEXP wt, SEXP h,
                  SEXP llo, SEXP lhi);
SEXP sk_mark_nearest(SEXP pts, SEXP bnd, SEXP radius, SEXP code, SEXP marks, SEXP exclusive, SEXP report);
SEXP sk_clear_marks(SEXP pts, SEXP bnd, SEXP radius, SEXP code, SEXP marks);
SEXP sk_fibonacci(SEXP n);
SEXP sk_choose_centers(SEXP pts, SEXP nodes, SEXP reach, SEXP min_sep, SEXP active);
SEXP sk_nearest(SEXP points, SEXP queries);
SEXP sk_node_support(SEXP points, SEXP nodes, SEXP r);
SEXP sk_singular_projected(SEXP R, SEXP z);
SEXP sk_reduce(SEXP clat, SEXP clon, SEXP olat, SEXP olon, SEXP lev, SEXP h, SEXP sw, SEXP ya, SEXP block,
               SEXP threads);
SEXP sk_predict(SEXP clat, SEXP clon, SEXP olat, SEXP olon, SEXP lev, SEXP h, SEXP coef, SEXP threads);

#endif
