/*
 * Sets and clears marks on points by their angular distance from boundary points. disboun and
 * sedisboun share marking, which gives code to the nearest point within the radius of each
 * boundary point; seselc sets to 0 the marks equal to code within the radius. Positions are in
 * degrees, latitudes first and then longitudes, but distances and radius are in radians. The
 * colatitude and longitude returned belong to the last boundary point.
 */
#include "select.h"

#include <math.h>

#include "reference.h"

namespace sphkern_ref {
namespace {

long long ld_of(long long rows) { return rows > 0 ? rows : 0; }

// Mend: a cosine pushed past +-1 by rounding is clamped, so that a point at
// the boundary point's own position is at distance 0.  A NaN fails both
// comparisons and stays NaN.
double clamped_acos(double t) {
  if (t > 1.0) t = 1.0;
  if (t < -1.0) t = -1.0;
  return acos(t);
}

// disboun (only_unmarked = false) and sedisboun (true), step by step.
void marking(const double* pts, const double* bnd, double* cosw, double* dist, double* dmin,
             std::int32_t* mark, double* bcolat, double* blon, const double* radius,
             std::int32_t* inear, const std::int32_t* n, const std::int32_t* nb,
             const std::int32_t* code, bool only_unmarked) {
  int N = *n, NB = *nb;
  long long ldp = ld_of(N), ldb = ld_of(NB);
  *dmin = 0.0;
  *bcolat = 0.0;
  *blon = 0.0;
  // inear is not written on this path.
  if (NB <= 0) return;
  double best = 0.0, colat = 0.0, lonr = 0.0;
  int k = 0;
  for (int i = 1; i <= NB; ++i) {
    dist[0] = 0.0;
    cosw[0] = 0.0;
    double blat = bnd[i - 1], blo = bnd[(i - 1) + ldb];
    colat = ((90.0 - blat) * PI_S) / 180.0;
    lonr = (blo * PI_S) / 180.0;
    // PI_S lies just above pi, so even an antipodal point can pass d <= best. With no point in
    // range, dmin ends as PI_S.
    best = PI_S;
    k = 0;
    for (int j = 1; j <= N; ++j) {
      // Marks set for earlier boundary points count here, so with a nonzero code a point is chosen
      // at most once. Skipped points keep their old cosw and dist, except element 1, reset above.
      if (only_unmarked && mark[j - 1] != 0) continue;
      double t = cosangd(blat, blo, pts[j - 1], pts[(j - 1) + ldp]);
      cosw[j - 1] = t;
      double d = clamped_acos(t);
      dist[j - 1] = d;
      // Ties go to the later point: distances 0.2, 0.1, 0.1 with radius 0.15 choose point 3.
      if (d <= *radius && d <= best) {
        best = d;
        k = j;
      }
    }
    // Mend: no qualifying point, nothing marked.
    if (k != 0) mark[k - 1] = *code;
  }
  *dmin = best;
  *inear = k;
  *bcolat = colat;
  *blon = lonr;
}

}  // namespace

void disboun(const double* pts, const double* bnd, double* cosw, double* dist, double* dmin,
             std::int32_t* mark, double* bcolat, double* blon, const double* radius,
             std::int32_t* inear, const std::int32_t* n, const std::int32_t* nb,
             const std::int32_t* code) {
  marking(pts, bnd, cosw, dist, dmin, mark, bcolat, blon, radius, inear, n, nb, code, false);
}

void sedisboun(const double* pts, const double* bnd, double* cosw, double* dist, double* dmin,
               std::int32_t* mark, double* bcolat, double* blon, const double* radius,
               std::int32_t* inear, const std::int32_t* n, const std::int32_t* nb,
               const std::int32_t* code) {
  marking(pts, bnd, cosw, dist, dmin, mark, bcolat, blon, radius, inear, n, nb, code, true);
}

void seselc(const double* pts, const double* bnd, double* cosw, double* dist, std::int32_t* mark,
            double* bcolat, double* bnlon, const double* radius, const std::int32_t* n,
            const std::int32_t* nb, const std::int32_t* code) {
  int N = *n, NB = *nb;
  long long ldp = ld_of(N), ldb = ld_of(NB);
  *bcolat = 0.0;
  *bnlon = 0.0;
  if (NB <= 0) return;
  double colat = 0.0, nlon = 0.0;
  for (int i = 1; i <= NB; ++i) {
    dist[0] = 0.0;
    cosw[0] = 0.0;
    colat = ((90.0 - bnd[i - 1]) * PI_S) / 180.0;
    // Kept negated, so the sum with lonr_j below is a longitude difference; bnlon returns it with
    // this sign.
    nlon = -((bnd[(i - 1) + ldb] * PI_S) / 180.0);
    for (int j = 1; j <= N; ++j) {
      // Read afresh on each pass, so with a nonzero code a point cleared for one boundary point is
      // skipped for the rest.
      if (mark[j - 1] != *code) continue;
      double colat_j = ((90.0 - pts[j - 1]) * PI_S) / 180.0;
      double lonr_j = (pts[(j - 1) + ldp] * PI_S) / 180.0;
      double c = cos(colat_j) * cos(colat);
      double s = (sin(colat_j) * sin(colat)) * cos(lonr_j + nlon);
      double t = c + s;
      cosw[j - 1] = t;
      double d = clamped_acos(t);
      dist[j - 1] = d;
      if (d <= *radius) mark[j - 1] = 0;
    }
  }
  *bcolat = colat;
  *bnlon = nlon;
}

}  // namespace sphkern_ref
