/*
 * Fills the caller's matrices one element at a time, column major with 1-based indices. ls and
 * ridge both go through kernel_block, which writes p by q cosines and kernel values and copies the
 * latter transposed into x; ridge then sets lambda in p further rows below that block. cov works
 * alone over the upper triangle and mirrors only cv below it.
 */
#include <math.h>

#include "reference.h"

namespace sphkern_ref {
namespace {

long long ld_of(long long rows) { return rows > 0 ? rows : 0; }

// Copies share the caller's storage. With ld = 4, element (3, 2) is a[2 + 4].
struct mat {
  double* a;
  long long ld;
  double& operator()(long long i, long long j) const { return a[(i - 1) + (j - 1) * ld]; }
};

void kernel_block(mat x, mat kern, mat cosw, const double* clat, const double* clon,
                  const double* olat, const double* olon, const std::int32_t* lev, const double* h,
                  int p, int q, int m) {
  x(1, 1) = 0.0;
  for (int i = 1; i <= p; ++i) {
    // Reset on every pass, so with p >= 2 and q >= 1 these two elements end as 0, while x(1, 1)
    // keeps the value copied on the first pass.
    cosw(1, 1) = 0.0;
    kern(1, 1) = 0.0;
    for (int j = 1; j <= q; ++j) {
      double t = cosang(clat[i - 1], clon[i - 1], olat[j - 1], olon[j - 1]);
      cosw(i, j) = t;
      for (int k = 1; k <= m; ++k) {
        // A level outside 1..m matches nothing, and kern(i, j) keeps what it held before.
        if (k == lev[i - 1]) kern(i, j) = sbfker(h[k - 1], t);
      }
      x(j, i) = kern(i, j);
    }
  }
}

double pairfac(double g, double r) {
  double P = g * r;
  double A = (1.0 - g) * (1.0 - r);
  double B = 1.0 - P;
  return ((((P + 1.0) * (A * A)) / (r + 1.0)) / (g + 1.0)) / (B * B);
}

}  // namespace

void ls(double* x, double* kern, const double* clat, const double* clon, const double* olat,
        const double* olon, double* cosw, const std::int32_t* lev, const double* h,
        const std::int32_t* p, const std::int32_t* q, const std::int32_t* m) {
  int P = *p, Q = *q, M = *m;
  kernel_block(mat{x, ld_of(Q)}, mat{kern, ld_of(P)}, mat{cosw, ld_of(P)}, clat, clon, olat, olon,
               lev, h, P, Q, M);
}

void ridge(double* x, double* kern, const double* clat, const double* clon, const double* olat,
           const double* olon, double* cosw, const std::int32_t* lev, const double* h,
           const std::int32_t* p, const std::int32_t* q, const std::int32_t* m,
           const double* lambda) {
  int P = *p, Q = *q, M = *m;
  // Widened before adding, since the sum of two 32-bit counts can pass the int range.
  mat X{x, ld_of((long long)Q + P)};
  kernel_block(X, mat{kern, ld_of(P)}, mat{cosw, ld_of(P)}, clat, clon, olat, olon, lev, h, P, Q,
               M);
  // A negative q could put row q + i before the first row.
  if (P >= 1 && Q >= 0) {
    // Only the diagonal of the lower block is written: q = 3, p = 2 sets (4, 1) and (5, 2).
    for (int i = 1; i <= P; ++i) X((long long)Q + i, i) = *lambda;
  }
}

// With the one mend: a row point whose level is outside 1..m takes the
// parameter NaN instead of reading outside h, and with m <= 0 the scan
// never runs, so hscan and dfac are not written.
void cov(double* cv, double* cvu, double* cosw, double* dfac, double* kern, const double* lat,
         const double* lon, const double* h, double* hrow, double* hscan, const std::int32_t* lev,
         const std::int32_t* n, const std::int32_t* m) {
  int N = *n, M = *m;
  mat CV{cv, ld_of(N)}, CVU{cvu, ld_of(N)}, C{cosw, ld_of(N)}, K{kern, ld_of(N)};
  CV(1, 1) = 0.0;
  C(1, 1) = 0.0;
  CVU(1, 1) = 0.0;
  for (int i = 1; i <= N; ++i) {
    double r = (lev[i - 1] >= 1 && lev[i - 1] <= M) ? h[lev[i - 1] - 1] : NAN;
    double d = 0.0;
    for (int j = i; j <= N; ++j) {
      double t = cosang(lat[i - 1], lon[i - 1], lat[j - 1], lon[j - 1]);
      C(i, j) = t;
      for (int k = 1; k <= M; ++k) {
        double g = h[k - 1];
        // Evaluated at every level, not just the matching one, so d leaves the scan holding level
        // m's factor, which dfac receives.
        d = pairfac(g, r);
        if (k == lev[j - 1]) {
          double P = g * r;
          double B = 1.0 - P;
          double base = P * P + (1.0 - ((r + r) * g) * t);
          K(i, j) = ((B * (B * B)) * d) / pow(base, 1.5);
        }
      }
      if (M >= 1) *hscan = h[M - 1];
      double v = ((4.0 * K(i, j)) * PI_S) * SQRT2_S;
      CV(i, j) = v;
      CV(j, i) = v;
      CVU(i, j) = v;
    }
    if (M >= 1) *dfac = d;
    *hrow = r;
  }
}

}  // namespace sphkern_ref
