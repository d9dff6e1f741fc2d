/* Registration of the .Call entry points; dynamic lookup is switched off,
 * so R reaches the glue only through this table. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "glue.h"

static const R_CallMethodDef call_methods[] = {
    {"sk_design", (DL_FUNC)&sk_design, 7},
    {"sk_covariance", (DL_FUNC)&sk_covariance, 4},
    {"sk_band_sums", (DL_FUNC)&sk_band_sums, 10},
    {"sk_mark_nearest", (DL_FUNC)&sk_mark_nearest, 7},
    {"sk_clear_marks", (DL_FUNC)&sk_clear_marks, 5},
    {"sk_fibonacci", (DL_FUNC)&sk_fibonacci, 1},
    {"sk_choose_centers", (DL_FUNC)&sk_choose_centers, 5},
    {"sk_nearest", (DL_FUNC)&sk_nearest, 2},
    {"sk_node_support", (DL_FUNC)&sk_node_support, 3},
    {"sk_singular_projected", (DL_FUNC)&sk_singular_projected, 2},
    {"sk_reduce", (DL_FUNC)&sk_reduce, 10},
    {"sk_predict", (DL_FUNC)&sk_predict, 8},
    {NULL, NULL, 0}};

void R_init_sphkern(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
