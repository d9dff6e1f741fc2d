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
#define AT(a, ld, i, j) ((a)[((i) - 1) + ((j) - 1) * (ld)])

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
      const long double t = cosine_by_vectors(lat_pts[i - 1], lon_pts[i - 1], lat_pts[j - 1],
                                              lon_pts[j - 1]);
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

int main(void) {
  test_ls();
  test_ridge();
  test_cov();
  if (failures) {
    fprintf(stderr, "host_c: %d checks failed\n", failures);
    return 1;
  }
  printf("host_c: ls_, ridge_ and cov_ agree with the independent values\n");
  return 0;
}
