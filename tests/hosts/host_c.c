/* A C host of libsphkern: it includes the public header, links the shared
 * library and checks the routines against values it works out itself, by
 * formulas that do not follow the library's evaluation order: the angle
 * cosine as a dot product of unit vectors, the kernels in their closed
 * forms, all in long double.  Those agree with the library up to rounding,
 * so they are compared with a tolerance; what the routines define exactly
 * (copies, symmetry, stored parameters, the ridge diagonal, cells they must
 * leave alone) is compared exactly. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sphkern.h"

/* Element (i, j), 1-based, of a column-major matrix with leading
 * dimension ld. */
#define AT(a, ld, i, j) ((a)[((i)-1) + ((j)-1) * (ld)])

static int failures = 0;

static void check(int ok, const char *what, double got, long double want) {
  if (!ok) {
    ++failures;
    fprintf(stderr, "FAIL %s: got %.17g, want %.20Lg\n", what, got, want);
  }
}

static void check_near(const char *what, double got, long double want, long double rel) {
  const long double scale = fabsl(want) > 1.0L ? fabsl(want) : 1.0L;
  check(fabsl((long double)got - want) <= rel * scale, what, got, want);
}

static void check_same(const char *what, double got, double want) {
  check(memcmp(&got, &want, sizeof got) == 0, what, got, want);
}

/* pi and sqrt(2) of the covariance scale: the single-precision values of
 * 3.141593 and 1.414214, widened. */
static const double PI_S = (double)3.141593f;
static const double SQRT2_S = (double)1.414214f;

/* Cosine of the angle between two points from the dot product of their
 * unit vectors. */
static long double cosine_by_vectors(double lat_a, double lon_a, double lat_b, double lon_b) {
  const long double ax = cosl(lat_a) * cosl(lon_a), ay = cosl(lat_a) * sinl(lon_a);
  const long double bx = cosl(lat_b) * cosl(lon_b), by = cosl(lat_b) * sinl(lon_b);
  return ax * bx + ay * by + sinl(lat_a) * sinl(lat_b);
}

/* (1 - h)^3 / (1 - 2 h t + h^2)^(3/2) */
static long double level_kernel(long double h, long double t) {
  return powl(1.0L - h, 3.0L) / powl(1.0L - 2.0L * h * t + h * h, 1.5L);
}

/* 4 pi sqrt2 (1 + P)(1 - P)(1 - g)^2 (1 - r)^2
 *   / ((1 + g)(1 + r)(1 - 2 P t + P^2)^(3/2)),  P = g r */
static long double covariance(long double g, long double r, long double t) {
  const long double P = g * r;
  const long double num = (1.0L + P) * (1.0L - P) * powl(1.0L - g, 2.0L) * powl(1.0L - r, 2.0L);
  const long double den = (1.0L + g) * (1.0L + r) * powl(1.0L - 2.0L * P * t + P * P, 1.5L);
  return 4.0L * PI_S * SQRT2_S * num / den;
}

/* Points well spread over the sphere, in radians, one with a longitude
 * beyond pi and one near a pole. */
enum { NPTS = 6 };
static const double lat_pts[NPTS] = {0.31, -0.92, 1.52, -0.05, 0.77, -1.2};
static const double lon_pts[NPTS] = {1.1, -2.6, 0.4, 3.9, -0.35, 2.2};

/* Level parameters kept below 0.7, where the kernels are well conditioned
 * (1 - 2 h t + h^2 stays above 0.09), so 1e-13 bounds their rounding. */
static const double h_table[3] = {0.0, 0.35, 0.65};
static const long double REL = 1e-13L;
static const long double COS_ABS = 4e-16L;

static void test_ls(void) {
  enum { P = 3, Q = 4 };
  const double *clat = lat_pts, *clon = lon_pts, *olat = lat_pts + 2, *olon = lon_pts + 2;
  /* Center 3's level 4 names no entry of the 3-entry table. */
  const int32_t lev[P] = {2, 3, 4};
  const int32_t p = P, q = Q, m = 3;
  double x[Q * P], kern[P * Q], cosw[P * Q];
  for (int k = 0; k < P * Q; ++k) {
    x[k] = -7.0;
    kern[k] = 100.0 + k;
    cosw[k] = -5.0;
  }
  ls_(x, kern, clat, clon, olat, olon, cosw, lev, h_table, &p, &q, &m);

  char what[64];
  for (int i = 1; i <= P; ++i) {
    for (int j = 1; j <= Q; ++j) {
      /* Every center's pass starts by zeroing element (1, 1) of both work
       * matrices, so with two or more centers it reads 0 on return, while
       * x(1, 1) keeps center 1's kernel value. */
      const int first = i == 1 && j == 1;
      if (!first) {
        snprintf(what, sizeof what, "ls_ x(%d,%d) is kern(%d,%d)", j, i, i, j);
        check_same(what, AT(x, Q, j, i), AT(kern, P, i, j));
      }
      snprintf(what, sizeof what, "ls_ cosw(%d,%d)", i, j);
      if (first) {
        check_same(what, AT(cosw, P, 1, 1), 0.0);
      } else {
        check_near(what, AT(cosw, P, i, j),
                   cosine_by_vectors(clat[i - 1], clon[i - 1], olat[j - 1], olon[j - 1]), COS_ABS);
      }
      const long double t = cosine_by_vectors(clat[i - 1], clon[i - 1], olat[j - 1], olon[j - 1]);
      snprintf(what, sizeof what, "ls_ x(%d,%d)", j, i);
      if (i == 3) {
        /* No parameter: kern keeps the caller's value, x copies it. */
        check_same(what, AT(x, Q, j, i), 100.0 + (i - 1) + (j - 1) * P);
      } else if (first) {
        check_near(what, AT(x, Q, j, i), level_kernel(h_table[lev[0] - 1], t), REL);
        check_same("ls_ kern(1,1)", AT(kern, P, 1, 1), 0.0);
      } else {
        check_near(what, AT(x, Q, j, i), level_kernel(h_table[lev[i - 1] - 1], t), REL);
      }
    }
  }
}

static void test_ridge(void) {
  enum { P = 3, Q = 2, ROWS = Q + P };
  const double *clat = lat_pts, *clon = lon_pts, *olat = lat_pts + 3, *olon = lon_pts + 3;
  const int32_t lev[P] = {1, 2, 3};
  const int32_t p = P, q = Q, m = 3;
  const double lambda = 0.125;
  double x[ROWS * P], kern[P * Q], cosw[P * Q];
  double xls[Q * P], kern_ls[P * Q], cosw_ls[P * Q];
  for (int k = 0; k < ROWS * P; ++k) x[k] = 9.0; /* the ridge block's off-diagonal */
  ridge_(x, kern, clat, clon, olat, olon, cosw, lev, h_table, &p, &q, &m, &lambda);
  ls_(xls, kern_ls, clat, clon, olat, olon, cosw_ls, lev, h_table, &p, &q, &m);

  char what[64];
  for (int i = 1; i <= P; ++i) {
    /* The kernel block is ls_'s matrix, bit for bit, at a taller stride. */
    for (int j = 1; j <= Q; ++j) {
      snprintf(what, sizeof what, "ridge_ x(%d,%d) as ls_", j, i);
      check_same(what, AT(x, ROWS, j, i), AT(xls, Q, j, i));
      snprintf(what, sizeof what, "ridge_ kern(%d,%d) as ls_", i, j);
      check_same(what, AT(kern, P, i, j), AT(kern_ls, P, i, j));
    }
    /* The ridge block: lambda on its diagonal, as given; the rest is the
     * caller's. */
    for (int k = 1; k <= P; ++k) {
      snprintf(what, sizeof what, "ridge_ x(%d,%d) ridge block", Q + k, i);
      check_same(what, AT(x, ROWS, Q + k, i), k == i ? lambda : 9.0);
    }
  }

  /* No observations: the ridge block alone, so x(1, 1) ends as lambda. */
  const int32_t q0 = 0;
  double x0[P * P];
  for (int k = 0; k < P * P; ++k) x0[k] = 0.0;
  ridge_(x0, kern, clat, clon, olat, olon, cosw, lev, h_table, &p, &q0, &m, &lambda);
  for (int i = 1; i <= P; ++i)
    for (int k = 1; k <= P; ++k) {
      snprintf(what, sizeof what, "ridge_ q=0 x(%d,%d)", k, i);
      check_same(what, AT(x0, P, k, i), k == i ? lambda : 0.0);
    }
}

static void test_cov(void) {
  enum { N = NPTS };
  const int32_t lev[N] = {2, 3, 1, 3, 2, 2};
  const int32_t n = N, m = 3;
  double cv[N * N], cvu[N * N], cosw[N * N], kern[N * N];
  double dfac = -1.0, hrow = -1.0, hscan = -1.0;
  for (int k = 0; k < N * N; ++k) cv[k] = cvu[k] = cosw[k] = kern[k] = 3.0;
  cov_(cv, cvu, cosw, &dfac, kern, lat_pts, lon_pts, h_table, &hrow, &hscan, lev, &n, &m);

  char what[64];
  for (int i = 1; i <= N; ++i) {
    for (int j = 1; j <= N; ++j) {
      snprintf(what, sizeof what, "cov_ cv(%d,%d) = cv(%d,%d)", i, j, j, i);
      check_same(what, AT(cv, N, i, j), AT(cv, N, j, i));
      if (j < i) {
        snprintf(what, sizeof what, "cov_ cvu(%d,%d) below diagonal untouched", i, j);
        check_same(what, AT(cvu, N, i, j), 3.0);
        continue;
      }
      const long double t =
          cosine_by_vectors(lat_pts[i - 1], lon_pts[i - 1], lat_pts[j - 1], lon_pts[j - 1]);
      const double r = h_table[lev[i - 1] - 1], g = h_table[lev[j - 1] - 1];
      snprintf(what, sizeof what, "cov_ cv(%d,%d)", i, j);
      check_near(what, AT(cv, N, i, j), covariance(g, r, t), REL);
      snprintf(what, sizeof what, "cov_ cvu(%d,%d)", i, j);
      check_same(what, AT(cvu, N, i, j), AT(cv, N, i, j));
      snprintf(what, sizeof what, "cov_ cosw(%d,%d)", i, j);
      check_near(what, AT(cosw, N, i, j), t, COS_ABS);
    }
  }
  /* Both parameters 0: the paired kernel is exactly 1 whatever the angle,
   * so the covariance is the scale itself, rounded in this order. */
  check_same("cov_ cv(3,3) at parameter 0", AT(cv, N, 3, 3), ((4.0 * 1.0) * PI_S) * SQRT2_S);
  /* The scalars: the last row's parameter, the last level scanned and
   * their pair factor (1 + P)(1 - g)^2 (1 - r)^2 / ((1 + r)(1 + g)(1 - P)^2). */
  const long double g = h_table[m - 1], r = h_table[lev[N - 1] - 1], P = g * r;
  check_same("cov_ hrow", hrow, h_table[lev[N - 1] - 1]);
  check_same("cov_ hscan", hscan, h_table[m - 1]);
  check_near("cov_ dfac", dfac,
             (1.0L + P) * powl((1.0L - g) * (1.0L - r), 2.0L) /
                 ((1.0L + r) * (1.0L + g) * powl(1.0L - P, 2.0L)),
             REL);
}

/* ---- Field sums over a band of levels ---------------------------------- */

enum { NLON = 4, NLAT = 3, NC = 5 };
static const double glon[NLON] = {-3.0, -1.0, 0.5, 2.5};
static const double glat[NLAT] = {-1.0, 0.2, 1.3};
/* Level 1 has parameter 0: its basis function is exactly 1 everywhere. */
static const double h_band[4] = {0.0, 0.35, 0.65, 0.5};
static const int32_t lev_band[NC] = {1, 2, 3, 2, 4};
static const double coef_band[NC] = {1.5, -2.0, 0.75, 3.0, -1.25};
static const int32_t wt_band[NC] = {1, 2, 0, 3, 5}; /* center 3 weighs nothing */

struct band_result {
  double fld[NLON * NLAT], wsum[NLON * NLAT];
  double fldlast, wsumlast, clast;
  double cphi[NC], phi[NC], wphi[NC], cosw[NC];
};

static void band_sums(struct band_result *r, int32_t llo, int32_t lhi) {
  const int32_t nlon = NLON, nlat = NLAT, nc = NC;
  /* cphi and wphi are summed over every center: they must come in zeroed. */
  memset(r, 0, sizeof *r);
  r->clast = -99.0;
  sbf_(r->fld, r->wsum, &r->fldlast, r->cphi, &r->wsumlast, r->phi, r->wphi, glat, glon, lat_pts,
       lon_pts, r->cosw, coef_band, &r->clast, lev_band, wt_band, h_band, &nlon, &nlat, &nc, &lhi,
       &llo);
}

static void test_sbf(void) {
  static struct band_result band, low, high, all;
  char what[80];
  band_sums(&band, 1, 3); /* levels 2 and 3: centers 2, 3 and 4 */
  for (int i = 1; i <= NLON; ++i) {
    for (int j = 1; j <= NLAT; ++j) {
      long double f = 0.0L, w = 0.0L;
      for (int k = 0; k < NC; ++k) {
        if (lev_band[k] <= 1 || lev_band[k] > 3) continue;
        const long double phi =
            level_kernel(h_band[lev_band[k] - 1],
                         cosine_by_vectors(glat[j - 1], glon[i - 1], lat_pts[k], lon_pts[k]));
        f += coef_band[k] * phi;
        w += wt_band[k] * phi;
      }
      snprintf(what, sizeof what, "sbf_ fld(%d,%d) over levels 2..3", i, j);
      check_near(what, AT(band.fld, NLON, i, j), f, REL);
      snprintf(what, sizeof what, "sbf_ wsum(%d,%d) over levels 2..3", i, j);
      check_near(what, AT(band.wsum, NLON, i, j), w, REL);
    }
  }
  /* The work values are those of the last grid point (NLON, NLAT). */
  check_same("sbf_ fldlast", band.fldlast, AT(band.fld, NLON, NLON, NLAT));
  check_same("sbf_ wsumlast", band.wsumlast, AT(band.wsum, NLON, NLON, NLAT));
  check_same("sbf_ clast is the last in-band center's coefficient", band.clast, coef_band[3]);
  for (int k = 0; k < NC; ++k) {
    const long double t = cosine_by_vectors(glat[NLAT - 1], glon[NLON - 1], lat_pts[k], lon_pts[k]);
    snprintf(what, sizeof what, "sbf_ cosw(%d)", k + 1);
    check_near(what, band.cosw[k], t, COS_ABS);
    const int in_band = lev_band[k] > 1 && lev_band[k] <= 3;
    snprintf(what, sizeof what, "sbf_ phi(%d)", k + 1);
    if (in_band) check_near(what, band.phi[k], level_kernel(h_band[lev_band[k] - 1], t), REL);
    else check_same(what, band.phi[k], 0.0);
  }

  /* Level 1 alone: one center whose basis function is exactly 1, so the
   * sums are its coefficient and weight, exactly, at every grid point. */
  band_sums(&low, 0, 1);
  /* The bands (0, 1] and (1, 4] together make the whole table (0, 4]. */
  band_sums(&high, 1, 4);
  band_sums(&all, 0, 4);
  for (int k = 0; k < NLON * NLAT; ++k) {
    check_same("sbf_ fld over level 1 is coef(1)", low.fld[k], coef_band[0]);
    check_same("sbf_ wsum over level 1 is wt(1)", low.wsum[k], (double)wt_band[0]);
    check_near("sbf_ fld of the bands add up", all.fld[k], (long double)low.fld[k] + high.fld[k],
               REL);
    check_near("sbf_ wsum of the bands add up", all.wsum[k],
               (long double)low.wsum[k] + high.wsum[k], REL);
  }

  /* An empty band (llo >= lhi) sums nothing and meets no center. */
  static struct band_result empty;
  band_sums(&empty, 3, 3);
  for (int k = 0; k < NLON * NLAT; ++k) {
    check_same("sbf_ empty band fld", empty.fld[k], 0.0);
    check_same("sbf_ empty band wsum", empty.wsum[k], 0.0);
  }
  check_same("sbf_ empty band leaves clast", empty.clast, -99.0);
}

/* ---- Nearest-point marking and clearing -------------------------------- */

/* Inside the selection routines a point's colatitude is
 * (90 - lat) PI_S / 180 and its longitude lon PI_S / 180 radians, with the
 * single-precision PI_S: the sphere they measure on is that of these
 * angles. */
static long double colatitude_s(double lat) { return (90.0L - lat) * (long double)PI_S / 180.0L; }
static long double longitude_s(double lon) { return lon * (long double)PI_S / 180.0L; }

/* Great-circle distance by the haversine formula, from degrees. */
static long double distance_deg(double lat_a, double lon_a, double lat_b, double lon_b) {
  const long double ta = colatitude_s(lat_a), tb = colatitude_s(lat_b);
  const long double sdt = sinl((tb - ta) / 2.0L);
  const long double sdl = sinl((longitude_s(lon_b) - longitude_s(lon_a)) / 2.0L);
  return 2.0L * asinl(sqrtl(sdt * sdt + sinl(ta) * sinl(tb) * sdl * sdl));
}

/* Six data points in degrees (column 1 latitudes, column 2 longitudes):
 * 1 and 2 lie close together, 5 sits across the date line from (10, 170). */
enum { ND = 6 };
static const double data_pts[ND * 2] = {10.0, 10.3, -40.0, 60.0,   10.0,   0.0,
                                        20.0, 20.2, 100.0, -150.0, -170.0, 0.0};

struct marking {
  double cosw[ND], dist[ND], dmin, bcolat, blon;
  int32_t mark[ND], inear;
};

typedef void marking_routine(const double *, const double *, double *, double *, double *,
                             int32_t *, double *, double *, const double *, int32_t *,
                             const int32_t *, const int32_t *, const int32_t *);

static void run_marking(marking_routine *routine, struct marking *r, const int32_t *marks_before,
                        const double *bnd, int32_t nb, double radius, int32_t code) {
  const int32_t n = ND;
  memcpy(r->mark, marks_before, sizeof r->mark);
  r->inear = -1;
  routine(data_pts, bnd, r->cosw, r->dist, &r->dmin, r->mark, &r->bcolat, &r->blon, &radius,
          &r->inear, &n, &nb, &code);
}

static void check_marks(const char *what, const int32_t *got, const int32_t *want) {
  for (int k = 0; k < ND; ++k) {
    if (got[k] != want[k]) {
      ++failures;
      fprintf(stderr, "FAIL %s: mark(%d) = %d, want %d\n", what, k + 1, got[k], want[k]);
    }
  }
}

static void check_index(const char *what, int32_t got, int32_t want) {
  if (got != want) {
    ++failures;
    fprintf(stderr, "FAIL %s: %d, want %d\n", what, got, want);
  }
}

static void test_selection(void) {
  /* Two boundary points near data point 1 (0.11 and 0.06 degrees away);
   * data point 2 is next, 0.25 and 0.31 degrees away; the rest are far. */
  const double near1[2 * 2] = {10.1, 10.05, 20.05, 20.02};
  const double one_degree = 0.017453292519943295;
  const int32_t before[ND] = {0, 9, 7, 0, -4, 0};
  struct marking r;

  /* Every data point competes: both boundary points mark point 1. */
  run_marking(disboun_, &r, before, near1, 2, one_degree, 7);
  check_marks("disboun_ both mark the nearest", r.mark, (const int32_t[ND]){7, 9, 7, 0, -4, 0});
  check_index("disboun_ inear", r.inear, 1);
  check_near("disboun_ dmin", r.dmin, distance_deg(10.05, 20.02, 10.0, 20.0), 1e-11L);
  check_same("disboun_ bcolat", r.bcolat, ((90.0 - 10.05) * PI_S) / 180.0);
  check_same("disboun_ blon", r.blon, (20.02 * PI_S) / 180.0);
  for (int k = 0; k < ND; ++k) {
    check_near("disboun_ dist of the last boundary point", r.dist[k],
               distance_deg(10.05, 20.02, data_pts[k], data_pts[ND + k]), 1e-11L);
  }

  /* Only unmarked points compete: the second boundary point finds point 1
   * taken and marks point 2, once its code 9 is out of the way. */
  const int32_t free2[ND] = {0, 0, 7, 0, -4, 0};
  run_marking(sedisboun_, &r, free2, near1, 2, one_degree, 7);
  check_marks("sedisboun_ claims two points", r.mark, (const int32_t[ND]){7, 7, 7, 0, -4, 0});
  check_index("sedisboun_ inear", r.inear, 2);
  check_near("sedisboun_ dmin", r.dmin, distance_deg(10.05, 20.02, 10.3, 20.2), 1e-11L);

  /* A NaN radius qualifies nothing: no mark moves, and the last pass ends
   * with no point and the initial distance PI_S. */
  run_marking(disboun_, &r, before, near1, 2, NAN, 7);
  check_marks("disboun_ NaN radius", r.mark, before);
  check_index("disboun_ NaN radius inear", r.inear, 0);
  check_same("disboun_ NaN radius dmin", r.dmin, PI_S);

  /* Across the date line: (10, 170) and (10, -170) are 19.7 degrees apart
   * (0.344 radians), through the 340-degree longitude difference. */
  const double dateline[2] = {10.0, 170.0};
  const long double across = distance_deg(10.0, 170.0, 10.0, -170.0);
  check(fabsl(across - 0.34372L) < 1e-4L, "independent date-line distance", (double)across,
        0.34372L);
  run_marking(disboun_, &r, before, dateline, 1, 0.35, 3);
  check_marks("disboun_ across the date line", r.mark, (const int32_t[ND]){0, 9, 7, 0, 3, 0});
  check_near("disboun_ date-line dmin", r.dmin, across, 1e-12L);
  run_marking(disboun_, &r, before, dateline, 1, 0.34, 3);
  check_marks("disboun_ date line out of radius", r.mark, before);

  /* Clearing with the marking's boundary points, code and radius takes back
   * every mark of that code near them; marks of other codes, and of the
   * code farther away, stay. */
  run_marking(disboun_, &r, before, near1, 2, one_degree, 7);
  const int32_t n = ND, nb = 2, code = 7;
  double bnlon = 0.0;
  const double radius = one_degree;
  seselc_(data_pts, near1, r.cosw, r.dist, r.mark, &r.bcolat, &bnlon, &radius, &n, &nb, &code);
  check_marks("seselc_ clears its code near the boundary", r.mark,
              (const int32_t[ND]){0, 9, 7, 0, -4, 0});
  check_same("seselc_ bnlon", bnlon, -((20.02 * PI_S) / 180.0));
}

int main(void) {
  test_ls();
  test_ridge();
  test_cov();
  test_sbf();
  test_selection();
  if (failures) {
    fprintf(stderr, "host_c: %d checks failed\n", failures);
    return 1;
  }
  printf("host_c: all seven routines agree with the independent values\n");
  return 0;
}
