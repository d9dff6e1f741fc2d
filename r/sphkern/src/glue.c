/*
 * .Call glue between R and libsphkern.
 *
 * The R functions check and convert every argument before they come here
 * (types, lengths, ranges, with messages naming the argument), so these
 * entry points only guard what keeps a call inside its arrays: the storage
 * type and the length of each vector.  Inputs are read in place from R's
 * own column-major vectors, never copied; outputs and work arrays are
 * allocated here, zero-filled, because some routines read work entries
 * they do not write (sbf_) or leave parts of an output to the caller
 * (ridge_'s off-diagonal).
 */
#define USE_FC_LEN_T  /* the hidden lengths of LAPACK's character arguments */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Lapack.h>
#ifdef _OPENMP
#include <omp.h>
#include <pthread.h>
#endif

#include <sphkern.h>

#include "glue.h"

#ifndef FCONE
#define FCONE
#endif

/* -- guards ------------------------------------------------------------- */

static void need_double(SEXP x, const char *name) {
  if (TYPEOF(x) != REALSXP) Rf_error("internal: %s must be a double vector", name);
}

static void need_integer(SEXP x, const char *name) {
  if (TYPEOF(x) != INTSXP) Rf_error("internal: %s must be an integer vector", name);
}

static int32_t count_of(R_xlen_t n, const char *name) {
  if (n > INT32_MAX) Rf_error("%s: %lld exceeds the largest 32-bit count", name, (long long)n);
  return (int32_t)n;
}

static void need_length(SEXP x, R_xlen_t n, const char *name) {
  if (XLENGTH(x) != n) Rf_error("internal: %s has length %lld, expected %lld", name,
                                (long long)XLENGTH(x), (long long)n);
}

static int32_t int_scalar(SEXP x, const char *name) {
  need_integer(x, name);
  need_length(x, 1, name);
  return INTEGER(x)[0];
}

static double real_scalar(SEXP x, const char *name) {
  need_double(x, name);
  need_length(x, 1, name);
  return REAL(x)[0];
}

/* Zero-filled doubles with room for at least one element: several routines
 * store to element 1 whatever the counts. */
static double *work_doubles(R_xlen_t n) {
  size_t k = n > 0 ? (size_t)n : 1;
  double *w = (double *)R_alloc(k, sizeof(double));
  memset(w, 0, k * sizeof(double));
  return w;
}

/* A zero-filled rows x cols double matrix (at least one element behind it). */
static SEXP zero_matrix(R_xlen_t rows, R_xlen_t cols) {
  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, (int)rows, (int)cols));
  if (rows * cols > 0) memset(REAL(m), 0, (size_t)(rows * cols) * sizeof(double));
  UNPROTECT(1);
  return m;
}

/* R never hands out a NULL data pointer, but an empty vector's pointer may
 * not be dereferenced: give the routine one element of room instead. */
static double *real_or_room(SEXP x) {
  return XLENGTH(x) > 0 ? REAL(x) : work_doubles(1);
}

static int32_t *int_or_room(SEXP x) {
  if (XLENGTH(x) > 0) return INTEGER(x);
  int32_t *w = (int32_t *)R_alloc(1, sizeof(int32_t));
  w[0] = 0;
  return w;
}

/* -- ls_ and ridge_ ------------------------------------------------------ */

SEXP sk_design(SEXP clat, SEXP clon, SEXP olat, SEXP olon, SEXP lev, SEXP h, SEXP ridge) {
  need_double(clat, "clat"); need_double(clon, "clon");
  need_double(olat, "olat"); need_double(olon, "olon");
  need_integer(lev, "lev"); need_double(h, "h");
  const int32_t p = count_of(XLENGTH(clat), "p (number of centers)");
  const int32_t q = count_of(XLENGTH(olat), "q (number of observations)");
  const int32_t m = count_of(XLENGTH(h), "m (length(h))");
  need_length(clon, p, "clon"); need_length(lev, p, "lev"); need_length(olon, q, "olon");
  const int with_ridge = !Rf_isNull(ridge);
  const double lambda = with_ridge ? real_scalar(ridge, "ridge") : 0.0;
  if (with_ridge && (int64_t)q + p > INT32_MAX) Rf_error("q + p exceeds the largest 32-bit count");
  const R_xlen_t rows = with_ridge ? (R_xlen_t)q + p : q;

  SEXP x = PROTECT(zero_matrix(rows, p));
  double *xp = rows * p > 0 ? REAL(x) : work_doubles(1);
  double *kern = work_doubles((R_xlen_t)p * q), *cosw = work_doubles((R_xlen_t)p * q);
  if (with_ridge)
    ridge_(xp, kern, real_or_room(clat), real_or_room(clon), real_or_room(olat), real_or_room(olon), cosw,
           int_or_room(lev), real_or_room(h), &p, &q, &m, &lambda);
  else
    ls_(xp, kern, real_or_room(clat), real_or_room(clon), real_or_room(olat), real_or_room(olon), cosw,
        int_or_room(lev), real_or_room(h), &p, &q, &m);
  UNPROTECT(1);
  return x;
}

/* -- cov_ ------------------------------------------------------------------ */

SEXP sk_covariance(SEXP lat, SEXP lon, SEXP lev, SEXP h) {
  need_double(lat, "lat"); need_double(lon, "lon"); need_integer(lev, "lev"); need_double(h, "h");
  const int32_t n = count_of(XLENGTH(lat), "n (number of points)");
  const int32_t m = count_of(XLENGTH(h), "m (length(h))");
  need_length(lon, n, "lon"); need_length(lev, n, "lev");
  SEXP cv = PROTECT(zero_matrix(n, n)), cvu = PROTECT(zero_matrix(n, n));
  double *cosw = work_doubles((R_xlen_t)n * n), *kern = work_doubles((R_xlen_t)n * n);
  double dfac = 0, hrow = 0, hscan = 0;
  cov_(n > 0 ? REAL(cv) : work_doubles(1), n > 0 ? REAL(cvu) : work_doubles(1), cosw, &dfac, kern,
       real_or_room(lat), real_or_room(lon), real_or_room(h), &hrow, &hscan, int_or_room(lev), &n, &m);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, cv);
  SET_VECTOR_ELT(out, 1, cvu);
  UNPROTECT(3);
  return out;
}

/* -- sbf_ ------------------------------------------------------------------ */

SEXP sk_band_sums(SEXP glat, SEXP glon, SEXP clat, SEXP clon, SEXP coef, SEXP lev, SEXP wt, SEXP h,
                  SEXP llo, SEXP lhi) {
  need_double(glat, "glat"); need_double(glon, "glon"); need_double(clat, "clat");
  need_double(clon, "clon"); need_double(coef, "coef"); need_integer(lev, "lev");
  need_integer(wt, "wt"); need_double(h, "h");
  const int32_t nlat = count_of(XLENGTH(glat), "nlat"), nlon = count_of(XLENGTH(glon), "nlon");
  const int32_t nc = count_of(XLENGTH(clat), "nc (number of centers)");
  const int32_t lo = int_scalar(llo, "llo"), hi = int_scalar(lhi, "lhi");
  need_length(clon, nc, "clon"); need_length(coef, nc, "coef"); need_length(lev, nc, "lev");
  need_length(wt, nc, "wt");
  if (hi > XLENGTH(h)) Rf_error("internal: lhi exceeds length(h)");
  SEXP fld = PROTECT(zero_matrix(nlon, nlat)), wsum = PROTECT(zero_matrix(nlon, nlat));
  const int grid = (R_xlen_t)nlon * nlat > 0;
  /* cphi and wphi zero-filled: the sums read every center's entry but form
   * only those of centers in the band. */
  double *cphi = work_doubles(nc), *phi = work_doubles(nc), *wphi = work_doubles(nc);
  double *cosw = work_doubles(nc);
  double fldlast = 0, wsumlast = 0, clast = 0;
  sbf_(grid ? REAL(fld) : work_doubles(1), grid ? REAL(wsum) : work_doubles(1), &fldlast, cphi, &wsumlast,
       phi, wphi, real_or_room(glat), real_or_room(glon), real_or_room(clat), real_or_room(clon), cosw,
       real_or_room(coef), &clast, int_or_room(lev), int_or_room(wt), real_or_room(h), &nlon, &nlat, &nc, &hi,
       &lo);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, fld);
  SET_VECTOR_ELT(out, 1, wsum);
  UNPROTECT(3);
  return out;
}

/* -- disboun_, sedisboun_, seselc_ --------------------------------------- */

static int32_t point_rows(SEXP pts, const char *name) {
  need_double(pts, name);
  if (XLENGTH(pts) % 2 != 0) Rf_error("internal: %s must have two columns", name);
  return count_of(XLENGTH(pts) / 2, name);
}

/* A fresh copy of the marks: the caller's vector is never written. */
static SEXP copy_marks(SEXP marks, int32_t n) {
  need_integer(marks, "marks");
  need_length(marks, n, "marks");
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  if (n > 0) memcpy(INTEGER(out), INTEGER(marks), (size_t)n * sizeof(int32_t));
  UNPROTECT(1);
  return out;
}

SEXP sk_mark_nearest(SEXP pts, SEXP bnd, SEXP radius, SEXP code, SEXP marks, SEXP exclusive, SEXP report) {
  const int32_t n = point_rows(pts, "points"), nb = point_rows(bnd, "boundary");
  const double r = real_scalar(radius, "radius");
  const int32_t c = int_scalar(code, "code");
  const int excl = Rf_asLogical(exclusive) == TRUE, each = Rf_asLogical(report) == TRUE;
  SEXP mark = PROTECT(copy_marks(marks, n));
  SEXP nearest = PROTECT(Rf_allocVector(INTSXP, each ? nb : 0));
  SEXP distance = PROTECT(Rf_allocVector(REALSXP, each ? nb : 0));
  double *cosw = work_doubles(n), *dist = work_doubles(n);
  double dmin = 0, bcolat = 0, blon = 0;
  int32_t inear = 0;
  void (*routine)(const double *, const double *, double *, double *, double *, int32_t *, double *,
                  double *, const double *, int32_t *, const int32_t *, const int32_t *, const int32_t *) =
      excl ? sedisboun_ : disboun_;
  if (n > 0 && nb > 0) {
    if (!each) {
      routine(REAL(pts), REAL(bnd), cosw, dist, &dmin, INTEGER(mark), &bcolat, &blon, &r, &inear, &n, &nb, &c);
    } else {
      /* One boundary point per call, as a 1 x 2 point list: the passes are
       * independent apart from the marks, which carry over, so the marks
       * are those of one call over all of them, and each call's inear and
       * dmin are that boundary point's nearest point and distance. */
      const int32_t one = 1;
      for (int32_t i = 0; i < nb; ++i) {
        const double here[2] = {REAL(bnd)[i], REAL(bnd)[(R_xlen_t)nb + i]};
        inear = 0;
        routine(REAL(pts), here, cosw, dist, &dmin, INTEGER(mark), &bcolat, &blon, &r, &inear, &n, &one, &c);
        INTEGER(nearest)[i] = inear > 0 ? inear : NA_INTEGER;
        REAL(distance)[i] = inear > 0 ? dmin : NA_REAL;
      }
    }
  } else if (each) {
    for (int32_t i = 0; i < nb; ++i) {
      INTEGER(nearest)[i] = NA_INTEGER;
      REAL(distance)[i] = NA_REAL;
    }
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, mark);
  SET_VECTOR_ELT(out, 1, nearest);
  SET_VECTOR_ELT(out, 2, distance);
  UNPROTECT(4);
  return out;
}

SEXP sk_clear_marks(SEXP pts, SEXP bnd, SEXP radius, SEXP code, SEXP marks) {
  const int32_t n = point_rows(pts, "points"), nb = point_rows(bnd, "boundary");
  const double r = real_scalar(radius, "radius");
  const int32_t c = int_scalar(code, "code");
  SEXP mark = PROTECT(copy_marks(marks, n));
  if (n > 0 && nb > 0) {
    double *cosw = work_doubles(n), *dist = work_doubles(n);
    double bcolat = 0, bnlon = 0;
    seselc_(REAL(pts), REAL(bnd), cosw, dist, INTEGER(mark), &bcolat, &bnlon, &r, &n, &nb, &c);
  }
  UNPROTECT(1);
  return mark;
}

/* -- the fit's node sets and centers --------------------------------------- */

/* A Fibonacci lattice of n nearly uniform points as an n x 2 point list in
 * degrees.  asin and fmod are libm's, called here rather than in R, so the
 * nodes have the bits every other host computes:
 *   z = 1 - (2k + 1) / n,  lat = asin(z) / (pi / 180),
 *   lon = fmod(k * golden, 360) - 180,  golden = 180 (3 - sqrt(5)). */
static void fibonacci_fill(double *list, int32_t n) {
  const double radians_per_degree = M_PI / 180.0;
  const double golden_angle_deg = 180.0 * (3.0 - sqrt(5.0));
  for (int32_t k = 0; k < n; ++k) {
    const double z = 1.0 - (2.0 * k + 1.0) / n;
    list[k] = asin(z) / radians_per_degree;
    list[(R_xlen_t)n + k] = fmod(k * golden_angle_deg, 360.0) - 180.0;
  }
}

SEXP sk_fibonacci(SEXP n_) {
  const int32_t n = int_scalar(n_, "n");
  if (n < 0) Rf_error("n must be >= 0");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 2));
  fibonacci_fill(REAL(out), n);
  UNPROTECT(1);
  return out;
}

/* Centers level by level on one mark vector, the level as mark code:
 * each node of the level's lattice marks its nearest unmarked observation
 * within reach (sedisboun_); then, walking the observations in order, each
 * one still marked with the level is kept (set aside as -level) and
 * seselc_ releases the level's other claims within min_sep of it.  Returns
 * the marks and, per level, the number of claims before thinning.
 * `active` is NULL (every node claims) or a list with, per level, NULL or a
 * logical vector over the level's nodes: only the nodes marked TRUE claim,
 * in lattice order (the others are left out of the node list, which is the
 * same as their claiming nothing). */
SEXP sk_choose_centers(SEXP pts, SEXP nodes, SEXP reach, SEXP min_sep, SEXP active) {
  const int32_t n = point_rows(pts, "points");
  need_integer(nodes, "nodes"); need_double(reach, "reach"); need_double(min_sep, "min_sep");
  const int32_t levels = count_of(XLENGTH(nodes), "levels");
  need_length(reach, levels, "reach"); need_length(min_sep, levels, "min_sep");
  SEXP mark = PROTECT(Rf_allocVector(INTSXP, n > 0 ? n : 0));
  SEXP claimed = PROTECT(Rf_allocVector(INTSXP, levels));
  int32_t *mk = n > 0 ? INTEGER(mark) : int_or_room(mark);
  for (int32_t j = 0; j < n; ++j) mk[j] = 0;
  double *cosw = work_doubles(n), *dist = work_doubles(n);
  double dmin = 0, bcolat = 0, blon = 0, bnlon = 0;
  int32_t inear = 0;
  const int32_t one = 1;
  const double *lat = REAL(pts), *lon = REAL(pts) + n;
  for (int32_t l = 0; l < levels; ++l) {
    const int32_t nb = INTEGER(nodes)[l], code = l + 1, keeper = -code;
    if (nb < 0) Rf_error("internal: negative node count");
    const void *vmax = vmaxget();
    double *list = work_doubles(2 * (R_xlen_t)nb);
    fibonacci_fill(list, nb);
    int32_t nc = nb;
    SEXP keep = Rf_isNull(active) ? R_NilValue : VECTOR_ELT(active, l);
    if (!Rf_isNull(keep)) {
      if (TYPEOF(keep) != LGLSXP) Rf_error("internal: active[[%d]] must be logical", l + 1);
      need_length(keep, nb, "active[[l]]");
      /* The kept nodes, in order, packed into the front of each column. */
      nc = 0;
      for (int32_t k = 0; k < nb; ++k) {
        if (LOGICAL(keep)[k] != 1) continue;
        list[nc] = list[k];
        list[(R_xlen_t)nb + nc] = list[(R_xlen_t)nb + k];
        ++nc;
      }
      for (int32_t k = 0; k < nc; ++k) list[(R_xlen_t)nc + k] = list[(R_xlen_t)nb + k];
    }
    if (n > 0 && nc > 0)
      sedisboun_(REAL(pts), list, cosw, dist, &dmin, mk, &bcolat, &blon, &REAL(reach)[l], &inear, &n, &nc,
                 &code);
    vmaxset(vmax);
    int32_t got = 0;
    for (int32_t j = 0; j < n; ++j) got += mk[j] == code;
    INTEGER(claimed)[l] = got;
    for (int32_t j = 0; j < n; ++j) {
      if (mk[j] != code) continue;
      mk[j] = keeper;
      const double here[2] = {lat[j], lon[j]};  /* a 1 x 2 point list */
      seselc_(REAL(pts), here, cosw, dist, mk, &bcolat, &bnlon, &REAL(min_sep)[l], &n, &one, &code);
    }
    for (int32_t j = 0; j < n; ++j)
      if (mk[j] == keeper) mk[j] = code;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, mark);
  SET_VECTOR_ELT(out, 1, claimed);
  UNPROTECT(3);
  return out;
}

/* -- neighbours on the unit sphere ------------------------------------------ */

/* Points as unit vectors (n x 3, column-major), searched through their z
 * coordinates: sorted once, a query looks only at the points whose z lies
 * within the search chord of its own (no point farther in z can be nearer
 * in space).  Distances are Euclidean between unit vectors, as every host's
 * neighbour search measures them; they find candidates and coverage, never
 * a mark (the marking routines measure their own). */
typedef struct {
  const double *x;
  R_xlen_t n;
  int *order;       /* indices sorted by z */
  double *z;        /* z in that order */
} z_index;

typedef struct { double z; int i; } z_entry;

static int by_z(const void *a, const void *b) {
  const z_entry *u = (const z_entry *)a, *v = (const z_entry *)b;
  if (u->z < v->z) return -1;
  if (u->z > v->z) return 1;
  return u->i - v->i;
}

static z_index make_index(SEXP xyz, const char *name) {
  need_double(xyz, name);
  z_index ix;
  ix.n = Rf_isMatrix(xyz) ? Rf_nrows(xyz) : 0;
  if (XLENGTH(xyz) != 3 * ix.n) Rf_error("internal: %s must be an n x 3 matrix", name);
  ix.x = REAL(xyz);
  const size_t room = ix.n > 0 ? (size_t)ix.n : 1;
  z_entry *e = (z_entry *)R_alloc(room, sizeof(z_entry));
  for (R_xlen_t i = 0; i < ix.n; ++i) { e[i].z = ix.x[2 * ix.n + i]; e[i].i = (int)i; }
  qsort(e, (size_t)ix.n, sizeof(z_entry), by_z);
  ix.order = (int *)R_alloc(room, sizeof(int));
  ix.z = work_doubles((R_xlen_t)room);
  for (R_xlen_t i = 0; i < ix.n; ++i) { ix.z[i] = e[i].z; ix.order[i] = e[i].i; }
  return ix;
}

/* First position in the sorted z with z >= v. */
static R_xlen_t lower_bound(const z_index *ix, double v) {
  R_xlen_t lo = 0, hi = ix->n;
  while (lo < hi) {
    R_xlen_t mid = lo + (hi - lo) / 2;
    if (ix->z[mid] < v) lo = mid + 1; else hi = mid;
  }
  return lo;
}

static double sq_dist(const z_index *ix, int j, double a, double b, double c) {
  const R_xlen_t n = ix->n;
  const double d0 = ix->x[j] - a, d1 = ix->x[n + j] - b, d2 = ix->x[2 * n + j] - c;
  return d0 * d0 + d1 * d1 + d2 * d2;
}

/* For each query point, the index (1-based) of the nearest point and the
 * chord to it; ties go to the lower index. */
SEXP sk_nearest(SEXP points, SEXP queries) {
  z_index ix = make_index(points, "points");
  need_double(queries, "queries");
  const R_xlen_t m = Rf_isMatrix(queries) ? Rf_nrows(queries) : 0;
  if (XLENGTH(queries) != 3 * m) Rf_error("internal: queries must be an m x 3 matrix");
  SEXP which = PROTECT(Rf_allocVector(INTSXP, m)), chord = PROTECT(Rf_allocVector(REALSXP, m));
  const double *qx = REAL(queries);
  for (R_xlen_t i = 0; i < m; ++i) {
    const double a = qx[i], b = qx[m + i], c = qx[2 * m + i];
    int best = -1;
    double bd = INFINITY;
    /* Outward from the query's z in both directions, while the z gap
     * alone is within the best distance. */
    R_xlen_t up = lower_bound(&ix, c), down = up - 1;
    while (up < ix.n || down >= 0) {
      int progressed = 0;
      if (up < ix.n) {
        const double gap = ix.z[up] - c;
        if (best < 0 || gap * gap <= bd) {
          const int j = ix.order[up];
          const double d = sq_dist(&ix, j, a, b, c);
          if (d < bd || (d == bd && j < best)) { bd = d; best = j; }
          ++up; progressed = 1;
        } else up = ix.n;
      }
      if (down >= 0) {
        const double gap = c - ix.z[down];
        if (best < 0 || gap * gap <= bd) {
          const int j = ix.order[down];
          const double d = sq_dist(&ix, j, a, b, c);
          if (d < bd || (d == bd && j < best)) { bd = d; best = j; }
          --down; progressed = 1;
        } else down = -1;
      }
      if (!progressed) break;
    }
    INTEGER(which)[i] = best + 1;
    REAL(chord)[i] = best < 0 ? NA_REAL : sqrt(bd);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, which);
  SET_VECTOR_ELT(out, 1, chord);
  UNPROTECT(3);
  return out;
}

static int by_int(const void *a, const void *b) {
  return *(const int *)a - *(const int *)b;
}

/* The support of each node: the number of points within the chord r of it
 * and the smaller standard deviation of their offsets in the node's
 * tangent plane (east, north), 0 for fewer than two.  The sums run over
 * the points in index order, the order every host sums them in. */
SEXP sk_node_support(SEXP points, SEXP nodes, SEXP r_) {
  z_index ix = make_index(points, "points");
  need_double(nodes, "nodes");
  const double r = real_scalar(r_, "r");
  const R_xlen_t m = Rf_isMatrix(nodes) ? Rf_nrows(nodes) : 0;
  if (XLENGTH(nodes) != 3 * m) Rf_error("internal: nodes must be an m x 3 matrix");
  SEXP count = PROTECT(Rf_allocVector(INTSXP, m)), spread = PROTECT(Rf_allocVector(REALSXP, m));
  const double *u = REAL(nodes);
  int *members = (int *)R_alloc(ix.n > 0 ? (size_t)ix.n : 1, sizeof(int));
  const R_xlen_t n = ix.n;
  for (R_xlen_t i = 0; i < m; ++i) {
    const double u0 = u[i], u1 = u[m + i], u2 = u[2 * m + i];
    int k = 0;
    for (R_xlen_t s = lower_bound(&ix, u2 - r); s < n && ix.z[s] <= u2 + r; ++s) {
      const int j = ix.order[s];
      if (sq_dist(&ix, j, u0, u1, u2) <= r * r) members[k++] = j;
    }
    INTEGER(count)[i] = k;
    REAL(spread)[i] = 0.0;
    if (k < 2) continue;
    qsort(members, (size_t)k, sizeof(int), by_int);
    /* East: (-u1, u0, 0) normalised (x for a pole); north = u x east. */
    double e0 = -u1, e1 = u0, e2 = 0.0;
    const double norm = sqrt((e0 * e0 + e1 * e1) + e2 * e2);
    if (norm < 1e-12) { e0 = 1.0; e1 = 0.0; e2 = 0.0; }
    else { e0 /= norm; e1 /= norm; e2 /= norm; }
    const double n0 = u1 * e2 - u2 * e1, n1 = u2 * e0 - u0 * e2, n2 = u0 * e1 - u1 * e0;
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int t = 0; t < k; ++t) {
      const int j = members[t];
      const double d0 = ix.x[j] - u0, d1 = ix.x[n + j] - u1, d2 = ix.x[2 * n + j] - u2;
      const double a = d0 * e0 + d1 * e1 + d2 * e2, b = d0 * n0 + d1 * n1 + d2 * n2;
      sa += a; sb += b; saa += a * a; sbb += b * b; sab += a * b;
    }
    const double kk = (double)k;
    const double ma = sa / kk, mb = sb / kk;
    const double caa = saa / kk - ma * ma, cbb = sbb / kk - mb * mb, cab = sab / kk - ma * mb;
    const double half = 0.5 * (caa + cbb);
    const double dif = caa - cbb;
    double disc = 0.25 * (dif * dif) + cab * cab;
    if (disc < 0.0) disc = 0.0;
    const double small = half - sqrt(disc);
    REAL(spread)[i] = sqrt(small > 0.0 ? small : 0.0);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, count);
  SET_VECTOR_ELT(out, 1, spread);
  UNPROTECT(3);
  return out;
}

/* -- the spectrum GCV needs ------------------------------------------------- */

/* The singular values s of a square R and U'z, for R = U diag(s) V',
 * without forming U or V: R is reduced to an upper bidiagonal B = Q'RP
 * (dgebrd), Q' is applied to z (dormbr), and the bidiagonal QR iteration
 * (dbdsqr) applies its left rotations to Q'z as it finds B's singular
 * values.  About a third of the work of an SVD with vectors; GCV of a
 * ridge fit needs nothing else. */
SEXP sk_singular_projected(SEXP R_, SEXP z_) {
  need_double(R_, "R"); need_double(z_, "z");
  const int n = Rf_isMatrix(R_) ? Rf_nrows(R_) : 0;
  if (!Rf_isMatrix(R_) || Rf_ncols(R_) != n) Rf_error("internal: R must be a square matrix");
  need_length(z_, n, "z");
  SEXP s = PROTECT(Rf_allocVector(REALSXP, n)), uz = PROTECT(Rf_allocVector(REALSXP, n));
  if (n > 0) {
    double *a = work_doubles((R_xlen_t)n * n);
    memcpy(a, REAL(R_), sizeof(double) * (size_t)n * (size_t)n);
    memcpy(REAL(uz), REAL(z_), sizeof(double) * (size_t)n);
    double *e = work_doubles(n > 1 ? n - 1 : 1), *tauq = work_doubles(n), *taup = work_doubles(n);
    int info = 0, lwork = -1, one = 1, zero = 0;
    double query = 0;
    F77_CALL(dgebrd)(&n, &n, a, &n, REAL(s), e, tauq, taup, &query, &lwork, &info);
    if (info != 0) Rf_error("dgebrd failed, info = %d", info);
    lwork = (int)query;
    double q2 = 0;
    int lw2 = -1;
    F77_CALL(dormbr)("Q", "L", "T", &n, &one, &n, a, &n, tauq, REAL(uz), &n, &q2, &lw2, &info
                     FCONE FCONE FCONE);
    if (info != 0) Rf_error("dormbr failed, info = %d", info);
    if ((int)q2 > lwork) lwork = (int)q2;
    if (lwork < 4 * n) lwork = 4 * n;
    double *work = work_doubles(lwork);
    F77_CALL(dgebrd)(&n, &n, a, &n, REAL(s), e, tauq, taup, work, &lwork, &info);
    if (info != 0) Rf_error("dgebrd failed, info = %d", info);
    F77_CALL(dormbr)("Q", "L", "T", &n, &one, &n, a, &n, tauq, REAL(uz), &n, work, &lwork, &info
                     FCONE FCONE FCONE);
    if (info != 0) Rf_error("dormbr failed, info = %d", info);
    double dummy = 0;
    F77_CALL(dbdsqr)("U", &n, &zero, &zero, &one, REAL(s), e, &dummy, &one, &dummy, &one, REAL(uz), &n,
                     work, &info FCONE);
    if (info != 0) Rf_error("dbdsqr did not converge, info = %d", info);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, s);
  SET_VECTOR_ELT(out, 1, uz);
  UNPROTECT(3);
  return out;
}

/* -- design rows over threads ----------------------------------------------- */

/* Observations go to the threads in slices of SLICE rows, each slice one
 * ls_ call into that thread's own buffers.  Every design entry is the
 * routine's value for its pair alone, whatever the slice holds, so the
 * rows are the same bits for any thread count. */
#define SLICE 256

typedef struct {
  double *x, *kern, *cosw;  /* SLICE x p design, p x SLICE work (each thread its own) */
} slice_work;

static slice_work *slice_buffers(int threads, int32_t p) {
  slice_work *w = (slice_work *)R_alloc((size_t)threads, sizeof(slice_work));
  for (int t = 0; t < threads; ++t) {
    w[t].x = work_doubles((R_xlen_t)SLICE * p);
    w[t].kern = work_doubles((R_xlen_t)SLICE * p);
    w[t].cosw = work_doubles((R_xlen_t)SLICE * p);
  }
  return w;
}

#ifdef _OPENMP
/* libgomp ends the process when it cannot create a thread of a team, so
 * the team is never larger than the threads this process can start now:
 * probe threads (default attributes, as libgomp's own) are created until
 * the count is reached or a creation fails, all alive at once, then
 * released and joined.  Under a tight address-space or process limit the
 * count is cut to what could be created. */
typedef struct {
  pthread_mutex_t lock;
  pthread_cond_t go;
  int released;
} probe_gate;

static void *probe_wait(void *arg) {
  probe_gate *g = (probe_gate *)arg;
  pthread_mutex_lock(&g->lock);
  while (!g->released) pthread_cond_wait(&g->go, &g->lock);
  pthread_mutex_unlock(&g->lock);
  return NULL;
}

static int startable_threads(int want) {
  if (want <= 1) return 1;
  pthread_t *ids = (pthread_t *)R_alloc((size_t)want, sizeof(pthread_t));
  probe_gate g;
  pthread_mutex_init(&g.lock, NULL);
  pthread_cond_init(&g.go, NULL);
  g.released = 0;
  int made = 0;
  while (made < want - 1 && pthread_create(&ids[made], NULL, probe_wait, &g) == 0) ++made;
  pthread_mutex_lock(&g.lock);
  g.released = 1;
  pthread_cond_broadcast(&g.go);
  pthread_mutex_unlock(&g.lock);
  for (int k = 0; k < made; ++k) pthread_join(ids[k], NULL);
  pthread_cond_destroy(&g.go);
  pthread_mutex_destroy(&g.lock);
  return made + 1;
}
#endif

/* The threads of a team: the caller's count (checked >= 1 in R), capped at
 * the processors, at OpenMP's thread limit and at what can be started. */
static int thread_count(SEXP threads) {
  int t = int_scalar(threads, "threads");
  if (t < 1) t = 1;
#ifdef _OPENMP
  const int procs = omp_get_num_procs(), limit = omp_get_thread_limit();
  if (procs >= 1 && t > procs) t = procs;
  if (limit >= 1 && t > limit) t = limit;
  t = startable_threads(t);
#else
  t = 1;
#endif
  return t;
}

static int this_thread(void) {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

/* -- the reduced triangle R_aug -------------------------------------------- */

/* The (p+1) x (p+1) upper triangle of the QR factorisation of
 * [W^(1/2) X | W^(1/2) ya], built over fixed blocks of `block` observations:
 * each block's weighted design rows (computed by slices on the threads) are
 * stacked under the triangle so far and the stack is factorised again
 * (LAPACK dgeqrf).  The partition depends only on `block`, never on the
 * thread count, so the result is the same on every call. */
SEXP sk_reduce(SEXP clat, SEXP clon, SEXP olat, SEXP olon, SEXP lev, SEXP h, SEXP sw, SEXP ya, SEXP block_,
               SEXP threads_) {
  need_double(clat, "clat"); need_double(clon, "clon"); need_double(olat, "olat");
  need_double(olon, "olon"); need_integer(lev, "lev"); need_double(h, "h");
  need_double(sw, "sw"); need_double(ya, "ya");
  const int32_t p = count_of(XLENGTH(clat), "p"), q = count_of(XLENGTH(olat), "q");
  const int32_t m = count_of(XLENGTH(h), "m");
  need_length(clon, p, "clon"); need_length(lev, p, "lev"); need_length(olon, q, "olon");
  need_length(sw, q, "sw"); need_length(ya, q, "ya");
  const int32_t block = int_scalar(block_, "block");
  if (block < 1) Rf_error("internal: block must be >= 1");
  const int threads = thread_count(threads_);
  const int cols = p + 1;
  SEXP r = PROTECT(zero_matrix(cols, cols));
  double *rt = REAL(r);
  const R_xlen_t bmax = block < q ? block : q;
  const R_xlen_t lda = cols + bmax;
  double *stack = work_doubles(lda * cols), *tau = work_doubles(cols);
  slice_work *sb = slice_buffers(threads, p);
  const double *cla = real_or_room(clat), *clo = real_or_room(clon), *hh = real_or_room(h);
  const int32_t *lv = int_or_room(lev);
  const double *ola = REAL(olat), *olo = REAL(olon), *swp = REAL(sw), *yap = REAL(ya);
  int lwork = -1, info = 0, ld = (int)lda;
  double query = 0;
  {
    int rows = (int)lda;
    F77_CALL(dgeqrf)(&rows, &cols, stack, &ld, tau, &query, &lwork, &info);
  }
  lwork = query > cols ? (int)query : cols;
  double *work = work_doubles(lwork);
  for (int32_t start = 0; start < q; start += block) {
    const int32_t b = q - start < block ? q - start : block;
    memset(stack, 0, (size_t)(lda * cols) * sizeof(double));
    /* Rows 1..cols: the triangle so far; rows cols+1..cols+b: the block. */
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i <= j; ++i) stack[i + j * lda] = rt[i + j * cols];
    const int32_t slices = (b + SLICE - 1) / SLICE;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int32_t s = 0; s < slices; ++s) {
      const slice_work *w = &sb[this_thread()];
      const int32_t first = start + s * SLICE;
      const int32_t nrow = start + b - first < SLICE ? start + b - first : SLICE;
      ls_(w->x, w->kern, cla, clo, ola + first, olo + first, w->cosw, lv, hh, &p, &nrow, &m);
      double *dst = stack + cols + (R_xlen_t)s * SLICE;
      for (int j = 0; j < p; ++j)
        for (int32_t i = 0; i < nrow; ++i) dst[i + j * lda] = swp[first + i] * w->x[i + (R_xlen_t)j * nrow];
      for (int32_t i = 0; i < nrow; ++i) dst[i + (R_xlen_t)p * lda] = swp[first + i] * yap[first + i];
    }
    int rows = cols + b;
    F77_CALL(dgeqrf)(&rows, &cols, stack, &ld, tau, work, &lwork, &info);
    if (info != 0) Rf_error("dgeqrf failed, info = %d", info);
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < cols; ++i) rt[i + j * cols] = i <= j ? stack[i + j * lda] : 0.0;
  }
  UNPROTECT(1);
  return r;
}

/* -- values of a fit at points ----------------------------------------------- */

/* sum_i X[j, i] coef[i] at each point j, the centers in order: each row on
 * one thread, so the same bits for any thread count. */
SEXP sk_predict(SEXP clat, SEXP clon, SEXP olat, SEXP olon, SEXP lev, SEXP h, SEXP coef, SEXP threads_) {
  need_double(clat, "clat"); need_double(clon, "clon"); need_double(olat, "olat");
  need_double(olon, "olon"); need_integer(lev, "lev"); need_double(h, "h"); need_double(coef, "coef");
  const int32_t p = count_of(XLENGTH(clat), "p"), q = count_of(XLENGTH(olat), "q");
  const int32_t m = count_of(XLENGTH(h), "m");
  need_length(clon, p, "clon"); need_length(lev, p, "lev"); need_length(olon, q, "olon");
  need_length(coef, p, "coef");
  const int threads = thread_count(threads_);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, q));
  double *value = q > 0 ? REAL(out) : work_doubles(1);
  slice_work *sb = slice_buffers(threads, p);
  const double *cla = real_or_room(clat), *clo = real_or_room(clon), *hh = real_or_room(h);
  const double *cf = real_or_room(coef);
  const int32_t *lv = int_or_room(lev);
  const double *ola = real_or_room(olat), *olo = real_or_room(olon);
  const int32_t slices = (q + SLICE - 1) / SLICE;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int32_t s = 0; s < slices; ++s) {
    const slice_work *w = &sb[this_thread()];
    const int32_t first = s * SLICE;
    const int32_t nrow = q - first < SLICE ? q - first : SLICE;
    ls_(w->x, w->kern, cla, clo, ola + first, olo + first, w->cosw, lv, hh, &p, &nrow, &m);
    for (int32_t i = 0; i < nrow; ++i) {
      double sum = 0.0;
      for (int32_t j = 0; j < p; ++j) sum += w->x[i + (R_xlen_t)j * nrow] * cf[j];
      value[first + i] = sum;
    }
  }
  UNPROTECT(1);
  return out;
}
