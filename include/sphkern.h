/*
 * sphkern: exact kernel modelling of data on the sphere.
 *
 * Seven subroutines, every argument passed by address (Fortran style), so
 * that C, C++, Fortran, R (.C) and Python (ctypes) call them as they are.
 * The routines return nothing, validate nothing, allocate nothing and keep
 * nothing between calls; every array and scalar belongs to the caller.
 *
 * Conventions used in the argument lists below:
 *   - Matrices are column-major and 1-based in the text: element (i, j) of a
 *     matrix with r rows lies at offset (i - 1) + (j - 1) * max(r, 0).
 *   - A "point list" is an n x 2 matrix in degrees: column 1 latitudes,
 *     column 2 longitudes (leading dimension max(n, 0)).
 *   - in: read only.  out: written.  work: scratch the caller may ignore;
 *     what it holds on return is stated.
 *   - Every array has room for at least one element even when its counts
 *     are 0 or negative: some routines store to element 1 regardless.
 *   - Counts and levels are 32-bit signed integers; reals are IEEE doubles.
 *   - pi and sqrt(2) inside the routines are the single-precision values of
 *     3.141593 and 1.414214 widened to double, by design.
 *
 * Results are bit-for-bit those of a plain evaluation, in the documented
 * order, with the platform's sin, cos, pow and acos.
 */
#ifndef SPHKERN_H
#define SPHKERN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ls_: least-squares design matrix, x(j, i) = kernel of center i at
 * observation j.  p centers, q observations, m levels.
 *   x     out   q x p      design matrix, leading dimension max(q, 0);
 *                          x(1, 1) is set to 0 first
 *   kern  work  p x q      kernel value per (center, observation); (1, 1)
 *                          reads 0 on return when p >= 2
 *   clat  in    p          center latitudes, radians
 *   clon  in    p          center longitudes, radians
 *   olat  in    q          observation latitudes, radians
 *   olon  in    q          observation longitudes, radians
 *   cosw  work  p x q      cosine of each pair's angle; (1, 1) reads 0 on
 *                          return when p >= 2
 *   lev   in    p          level of each center, 1-based into h; a level
 *                          outside 1..m writes no kernel value, so its
 *                          column of x copies what kern held
 *   h     in    m          level table, kernel parameter per level
 *   p, q, m in  scalars    counts                                       */
void ls_(double *x, double *kern, const double *clat, const double *clon,
         const double *olat, const double *olon, double *cosw,
         const int32_t *lev, const double *h, const int32_t *p,
         const int32_t *q, const int32_t *m);

/* ridge_: the ls_ design matrix stacked on a p x p ridge block.
 *   x     out   (q+p) x p  leading dimension max(q + p, 0); rows 1..q as
 *                          ls_, then x(q + i, i) = lambda when p >= 1 and
 *                          q >= 0; the ridge block's off-diagonal elements
 *                          are not written (pass them as 0)
 *   kern, clat, clon, olat, olon, cosw, lev, h, p, q, m: as for ls_
 *   lambda in   scalar     ridge parameter, stored as given              */
void ridge_(double *x, double *kern, const double *clat, const double *clon,
            const double *olat, const double *olon, double *cosw,
            const int32_t *lev, const double *h, const int32_t *p,
            const int32_t *q, const int32_t *m, const double *lambda);

/* cov_: symmetric n x n kernel covariance between points with levels.
 *   cv    out   n x n      covariance, both triangles
 *   cvu   out   n x n      covariance on and above the diagonal only
 *   cosw  work  n x n      cosine of each pair's angle, on/above diagonal
 *   dfac  work  scalar     pair factor of h(m) and the last row's parameter
 *   kern  work  n x n      paired kernel, on and above the diagonal
 *   lat   in    n          latitudes, radians
 *   lon   in    n          longitudes, radians
 *   h     in    m          level table
 *   hrow  work  scalar     level parameter of the last row point (NaN when
 *                          its level lies outside 1..m)
 *   hscan work  scalar     h(m); left unchanged when m <= 0
 *   lev   in    n          level of each point, 1-based into h; a row point
 *                          outside 1..m gets parameter NaN
 *   n, m  in    scalars    counts (all leading dimensions max(n, 0))    */
void cov_(double *cv, double *cvu, double *cosw, double *dfac, double *kern,
          const double *lat, const double *lon, const double *h, double *hrow,
          double *hscan, const int32_t *lev, const int32_t *n,
          const int32_t *m);

/* sbf_: field and weight sums over the centers whose level lies in the
 * band llo < lev <= lhi (a level below 1 never does), at every point of an
 * nlon x nlat grid.  At each grid point the two sums take cphi(k) and
 * wphi(k) of every center k in order, from 0: in-band centers' entries are
 * formed there, the others' are read as the caller left them (entry 1 is
 * reset to 0 at every grid point), so pass cphi and wphi zero-filled.
 * fld(1, 1) and wsum(1, 1) are set to 0 first; with no grid point nothing
 * else is written.  Work values on return are those of the last grid point
 * (nlon, nlat); entries of out-of-band centers keep the caller's values.
 *   fld      out   nlon x nlat  field, leading dimension max(nlon, 0)
 *   wsum     out   nlon x nlat  weight sum, leading dimension max(nlon, 0)
 *   fldlast  work  scalar       field at (nlon, nlat)
 *   cphi     work  nc           coef * basis value; pass zero-filled
 *   wsumlast work  scalar       weight sum at (nlon, nlat)
 *   phi      work  nc           basis value of in-band centers
 *   wphi     work  nc           wt * basis value; pass zero-filled
 *   glat     in    nlat         grid latitudes, radians
 *   glon     in    nlon         grid longitudes, radians
 *   clat     in    nc           center latitudes, radians
 *   clon     in    nc           center longitudes, radians
 *   cosw     work  nc           cosine of the last grid point to each center
 *   coef     in    nc           coefficient per center
 *   clast    work  scalar       coef of the last in-band center (if any)
 *   lev      in    nc           level per center
 *   wt       in    nc           integer weight per center
 *   h        in    >= lhi       level table
 *   nlon, nlat, nc in scalars   counts
 *   lhi      in    scalar       highest level of the band
 *   llo      in    scalar       the level just below the band           */
void sbf_(double *fld, double *wsum, double *fldlast, double *cphi,
          double *wsumlast, double *phi, double *wphi, const double *glat,
          const double *glon, const double *clat, const double *clon,
          double *cosw, const double *coef, double *clast, const int32_t *lev,
          const int32_t *wt, const double *h, const int32_t *nlon,
          const int32_t *nlat, const int32_t *nc, const int32_t *lhi,
          const int32_t *llo);

/* disboun_: for each boundary point in turn, write code into the mark of
 * the nearest data point within radius (ties to the higher index).  The
 * distance is acos of the cosine clamped to [-1, 1], so a cosine that
 * rounding pushed past 1 (a point at the boundary point's own position, at
 * some latitudes) gives distance 0, not NaN; at other latitudes such a
 * point's cosine rounds 1 or 2 ulp below 1 (distance about 1.5e-8 or
 * 2.1e-8), so a radius of 0 may still miss it.  A NaN cosine stays NaN and
 * never qualifies.  A pass with no qualifying point marks nothing.
 *   pts    in    n x 2    data point list, degrees
 *   bnd    in    nb x 2   boundary point list, degrees
 *   cosw   work  max(n,1) cosines of the last boundary point to each point
 *   dist   work  max(n,1) distances, radians, of the last boundary point
 *   dmin   out   scalar   nearest qualifying distance of the last pass
 *                         (the single-precision pi when none)
 *   mark   out   n        marks; unmarked entries keep the caller's values
 *   bcolat work  scalar   colatitude of the last boundary point, radians
 *   blon   work  scalar   longitude of the last boundary point, radians
 *   radius in    scalar   search radius, radians; NaN qualifies nothing
 *   inear  out   scalar   nearest qualifying point of the last pass, or 0
 *   n, nb  in    scalars  counts
 *   code   in    scalar   the mark to write                             */
void disboun_(const double *pts, const double *bnd, double *cosw, double *dist,
              double *dmin, int32_t *mark, double *bcolat, double *blon,
              const double *radius, int32_t *inear, const int32_t *n,
              const int32_t *nb, const int32_t *code);

/* sedisboun_: as disboun_, but only data points whose mark is 0 at that
 * moment compete; cosw and dist entries of points that did not compete in
 * the last pass keep their earlier values (entry 1 reads 0 then).
 *   mark   in/out n       the mark vector                               */
void sedisboun_(const double *pts, const double *bnd, double *cosw,
                double *dist, double *dmin, int32_t *mark, double *bcolat,
                double *blon, const double *radius, int32_t *inear,
                const int32_t *n, const int32_t *nb, const int32_t *code);

/* seselc_: set to 0 every mark equal to code whose data point lies within
 * radius of any boundary point.
 *   pts    in    n x 2    data point list, degrees
 *   bnd    in    nb x 2   boundary point list, degrees
 *   cosw   work  max(n,1) cosines of the last pass, at the tested points
 *   dist   work  max(n,1) distances of the last pass, at the tested points
 *   mark   in/out n       the mark vector
 *   bcolat work  scalar   colatitude of the last boundary point, radians
 *   bnlon  work  scalar   negated longitude of the last boundary point
 *   radius in    scalar   clearing radius, radians; NaN clears nothing
 *   n, nb  in    scalars  counts
 *   code   in    scalar   the mark to clear                             */
void seselc_(const double *pts, const double *bnd, double *cosw, double *dist,
             int32_t *mark, double *bcolat, double *bnlon, const double *radius,
             const int32_t *n, const int32_t *nb, const int32_t *code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SPHKERN_H */
