"""The seven routines as they are, every argument included.

Each function takes the routine's arguments in the routine's order, under
the routine's names, and returns every argument the routine writes (its
outputs, work arrays and work scalars) as a named tuple.

Arrays are passed to the routine as they are and are updated in place: they
must already be numpy arrays of the routine's element type (``float64`` for
reals, ``int32`` for integers), contiguous, with at least as many elements
as the counts require (and at least one: several routines store to element
1 whatever the counts).  A matrix is either a Fortran-ordered 2-D array
whose first dimension is the routine's leading dimension, or a flat array.
Nothing is converted: a converted copy would take the routine's writes
and the caller would never see them.

Scalars are Python numbers.  The out and work scalars are given with the
value they hold before the call, because some passes leave them unchanged
(for example ``inear`` when ``nb <= 0``); the returned tuple holds their
values after the call.

The checks made here are those that keep the call within the arrays:
element types, writability, sizes against the counts (the level table
``h`` of ``sbf`` against the band's top level ``lhi``), counts within
int32.  Everything else has an effect the routines define and is passed
through: non-positive counts, a NaN radius, levels outside the table (no
kernel value in ``ls`` and ``ridge``, a NaN row parameter in ``cov``, out
of band in ``sbf``), ``llo < 0``, non-zero ``cphi``/``wphi``.  Every check
is made before the call.

Indices in the results (``inear``) and in ``mark`` are the routine's own:
1-based, 0 meaning none.
"""

from __future__ import annotations

import ctypes
from typing import Callable, NamedTuple, Tuple

import numpy as np
import numpy.typing as npt

from . import _checks as c
from ._loader import library

__all__ = ["ls", "ridge", "cov", "sbf", "disboun", "sedisboun", "seselc",
           "LsResult", "RidgeResult", "CovResult", "SbfResult", "MarkResult",
           "ClearResult"]

F64 = np.dtype(np.float64)
I32 = np.dtype(np.int32)

#: A float64 array, updated in place when the routine writes it.
Reals = npt.NDArray[np.float64]
#: An int32 array.
Ints = npt.NDArray[np.int32]


def _pos(k: int) -> int:
    """A count as the routines read it: non-positive counts run no passes."""
    return max(k, 0)


def _ref(scalar: "ctypes.c_double | ctypes.c_int32") -> object:
    return ctypes.byref(scalar)


def _reals(name: str, value: object, need: int, written: bool = False,
           rows: "int | None" = None) -> Reals:
    return c.raw_array(name, value, F64, need, written, rows)


def _ints(name: str, value: object, need: int, written: bool = False) -> Ints:
    return c.raw_array(name, value, I32, need, written)


class LsResult(NamedTuple):
    x: Reals
    kern: Reals
    cosw: Reals


class RidgeResult(NamedTuple):
    x: Reals
    kern: Reals
    cosw: Reals


class CovResult(NamedTuple):
    cv: Reals
    cvu: Reals
    cosw: Reals
    dfac: float
    kern: Reals
    hrow: float
    hscan: float


class SbfResult(NamedTuple):
    fld: Reals
    wsum: Reals
    fldlast: float
    cphi: Reals
    wsumlast: float
    phi: Reals
    wphi: Reals
    cosw: Reals
    clast: float


class MarkResult(NamedTuple):
    cosw: Reals
    dist: Reals
    dmin: float
    mark: Ints
    bcolat: float
    blon: float
    inear: int


class ClearResult(NamedTuple):
    cosw: Reals
    dist: Reals
    mark: Ints
    bcolat: float
    bnlon: float


def _design_checks(x: Reals, x_rows: Callable[[int, int], int], kern: Reals, clat: Reals,
                   clon: Reals, olat: Reals, olon: Reals, cosw: Reals, lev: Ints, h: Reals,
                   p: int, q: int, m: int) -> Tuple[tuple, Tuple[ctypes.c_int32, ...]]:
    """The checked arrays and the counts of an ``ls_`` or ``ridge_`` call;
    ``x_rows(p, q)`` is x's leading dimension."""
    p, q, m = c.int32("p", p), c.int32("q", q), c.int32("m", m)
    pq = _pos(p) * _pos(q)
    rows = x_rows(p, q)
    arrays = (
        _reals("x", x, max(1, _pos(rows) * _pos(p)), True, rows),
        _reals("kern", kern, max(1, pq), True, p),
        _reals("clat", clat, _pos(p)), _reals("clon", clon, _pos(p)),
        _reals("olat", olat, _pos(q)), _reals("olon", olon, _pos(q)),
        _reals("cosw", cosw, max(1, pq), True, p),
        _ints("lev", lev, _pos(p)), _reals("h", h, _pos(m)))
    return arrays, (ctypes.c_int32(p), ctypes.c_int32(q), ctypes.c_int32(m))


def ls(x: Reals, kern: Reals, clat: Reals, clon: Reals, olat: Reals, olon: Reals,
       cosw: Reals, lev: Ints, h: Reals, p: int, q: int, m: int) -> LsResult:
    """``ls_``: least-squares design matrix, x(j, i) = kernel of center i at observation j.

    Parameters
    ----------
    x : float64 array, out
        q x p, leading dimension max(q, 0); x(1, 1) is set to 0 first.
    kern : float64 array, work
        p x q kernel value per (center, observation); (1, 1) reads 0 when p >= 2.
    clat, clon : float64 arrays, in
        p center latitudes and longitudes, radians.
    olat, olon : float64 arrays, in
        q observation latitudes and longitudes, radians.
    cosw : float64 array, work
        p x q cosine of each pair's angle; (1, 1) reads 0 when p >= 2.
    lev : int32 array, in
        p levels, 1-based into h; a level outside 1..m writes no kernel value
        (its column of x copies kern).
    h : float64 array, in
        m level parameters.
    p, q, m : int
        Counts.

    Returns
    -------
    LsResult
        The arrays written (the caller's own, updated in place).
    """
    (x, kern, clat, clon, olat, olon, cosw, lev, h), (p, q, m) = _design_checks(
        x, lambda p, q: q, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m)
    library().ls_(x, kern, clat, clon, olat, olon, cosw, lev, h, _ref(p), _ref(q), _ref(m))
    return LsResult(x, kern, cosw)


def ridge(x: Reals, kern: Reals, clat: Reals, clon: Reals, olat: Reals, olon: Reals,
          cosw: Reals, lev: Ints, h: Reals, p: int, q: int, m: int,
          lam: float) -> RidgeResult:
    """``ridge_``: the ``ls`` design matrix stacked on a p x p ridge block.

    Parameters
    ----------
    x : float64 array, out
        (q + p) x p, leading dimension max(q + p, 0): rows 1..q as ``ls``,
        then x(q + i, i) = lam when p >= 1 and q >= 0; the ridge block's
        off-diagonal elements are not written (they are 0 in the stacked
        ridge system: pass them so).
    kern, clat, clon, olat, olon, cosw, lev, h, p, q, m
        As for :func:`ls`.
    lam : float, in
        Ridge parameter, stored as given (the C argument ``lambda``).

    Returns
    -------
    RidgeResult
    """
    lam = c.real("lam", lam)
    (x, kern, clat, clon, olat, olon, cosw, lev, h), (p, q, m) = _design_checks(
        x, lambda p, q: p + q, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m)
    library().ridge_(x, kern, clat, clon, olat, olon, cosw, lev, h, _ref(p), _ref(q), _ref(m),
                     _ref(ctypes.c_double(lam)))
    return RidgeResult(x, kern, cosw)


def cov(cv: Reals, cvu: Reals, cosw: Reals, dfac: float, kern: Reals, lat: Reals,
        lon: Reals, h: Reals, hrow: float, hscan: float, lev: Ints, n: int,
        m: int) -> CovResult:
    """``cov_``: symmetric n x n kernel covariance between points with levels.

    Parameters
    ----------
    cv : float64 array, out
        n x n covariance, both triangles.
    cvu : float64 array, out
        n x n covariance on and above the diagonal (below: untouched).
    cosw : float64 array, work
        n x n cosine of each pair's angle, on and above the diagonal.
    dfac : float, work
        Pair factor of h(m) and the last row's parameter.
    kern : float64 array, work
        n x n paired kernel, on and above the diagonal.
    lat, lon : float64 arrays, in
        n latitudes and longitudes, radians.
    h : float64 array, in
        m level parameters.
    hrow : float, work
        Level parameter of the last row point.
    hscan : float, work
        h(m).
    lev : int32 array, in
        n levels, 1-based into h; a row point outside 1..m takes the
        parameter NaN (its covariances and hrow are NaN), a column point
        outside it leaves kern as passed.
    n, m : int
        Counts; with n <= 0 only cv(1,1), cosw(1,1), cvu(1,1) are written
        (0) and the scalars keep the values passed; with m <= 0 hscan and
        dfac keep them.

    Returns
    -------
    CovResult
        The arrays written and the work scalars' values after the call.
    """
    n, m = c.int32("n", n), c.int32("m", m)
    nn = _pos(n) * _pos(n)
    cv = _reals("cv", cv, max(1, nn), True, n)
    cvu = _reals("cvu", cvu, max(1, nn), True, n)
    cosw = _reals("cosw", cosw, max(1, nn), True, n)
    kern = _reals("kern", kern, max(1, nn), True, n)
    lat, lon = _reals("lat", lat, _pos(n)), _reals("lon", lon, _pos(n))
    h, lev = _reals("h", h, _pos(m)), _ints("lev", lev, _pos(n))
    dfac_c, hrow_c, hscan_c = (ctypes.c_double(c.real(k, v))
                               for k, v in (("dfac", dfac), ("hrow", hrow), ("hscan", hscan)))
    n_c, m_c = ctypes.c_int32(n), ctypes.c_int32(m)
    library().cov_(cv, cvu, cosw, _ref(dfac_c), kern, lat, lon, h, _ref(hrow_c),
                   _ref(hscan_c), lev, _ref(n_c), _ref(m_c))
    return CovResult(cv, cvu, cosw, dfac_c.value, kern, hrow_c.value, hscan_c.value)


def sbf(fld: Reals, wsum: Reals, fldlast: float, cphi: Reals, wsumlast: float, phi: Reals,
        wphi: Reals, glat: Reals, glon: Reals, clat: Reals, clon: Reals, cosw: Reals,
        coef: Reals, clast: float, lev: Ints, wt: Ints, h: Reals, nlon: int, nlat: int,
        nc: int, lhi: int, llo: int) -> SbfResult:
    """``sbf_``: field and weight sums over the band llo < lev <= lhi on a grid.

    Parameters
    ----------
    fld : float64 array, out
        nlon x nlat: sum of coef * basis value at grid point (longitude i,
        latitude j).
    wsum : float64 array, out
        nlon x nlat: sum of wt * basis value.
    fldlast : float, work
        Field at the last latitude of each longitude pass.
    cphi : float64 array, work
        nc: coef * basis value of in-band centers at the last grid point;
        the sums read every entry, so pass it zero-filled.
    wsumlast : float, work
        Weight sum at the last latitude of each pass.
    phi : float64 array, work
        nc: basis value of in-band centers at the last grid point.
    wphi : float64 array, work
        nc: wt * basis value, as cphi; pass it zero-filled.
    glat : float64 array, in
        nlat grid latitudes, radians.
    glon : float64 array, in
        nlon grid longitudes, radians.
    clat, clon : float64 arrays, in
        nc center latitudes and longitudes, radians.
    cosw : float64 array, work
        nc: cosines of the last grid point to each center.
    coef : float64 array, in
        nc coefficients.
    clast : float, work
        Coefficient of the last in-band center met.
    lev : int32 array, in
        nc levels; a level below 1 is never in band.
    wt : int32 array, in
        nc weights.
    h : float64 array, in
        Level table, at least lhi entries when the band is not empty.
    nlon, nlat, nc : int
        Counts.
    lhi : int
        Highest level of the band.
    llo : int
        The level just below the band.

    Returns
    -------
    SbfResult
        The arrays written and the work scalars' values after the call.
    """
    nlon, nlat, nc = c.int32("nlon", nlon), c.int32("nlat", nlat), c.int32("nc", nc)
    lhi, llo = c.int32("lhi", lhi), c.int32("llo", llo)
    grid = max(1, _pos(nlon) * _pos(nlat))
    centers = _pos(nc)
    fld = _reals("fld", fld, grid, True, nlon)
    wsum = _reals("wsum", wsum, grid, True, nlon)
    cphi = _reals("cphi", cphi, max(1, centers), True)
    phi = _reals("phi", phi, max(1, centers), True)
    wphi = _reals("wphi", wphi, max(1, centers), True)
    cosw = _reals("cosw", cosw, max(1, centers), True)
    glat, glon = _reals("glat", glat, _pos(nlat)), _reals("glon", glon, _pos(nlon))
    clat, clon = _reals("clat", clat, centers), _reals("clon", clon, centers)
    coef = _reals("coef", coef, centers)
    lev, wt = _ints("lev", lev, centers), _ints("wt", wt, centers)
    # A center of level l in the band llo+1..lhi reads h(l), and levels
    # below 1 are never in band: a non-empty band reads at most h(1..lhi).
    h = _reals("h", h, 0 if llo >= lhi else lhi)
    fldlast_c, wsumlast_c, clast_c = (
        ctypes.c_double(c.real(k, v)) for k, v in
        (("fldlast", fldlast), ("wsumlast", wsumlast), ("clast", clast)))
    counts = [ctypes.c_int32(v) for v in (nlon, nlat, nc, lhi, llo)]
    library().sbf_(fld, wsum, _ref(fldlast_c), cphi, _ref(wsumlast_c), phi, wphi, glat, glon,
                   clat, clon, cosw, coef, _ref(clast_c), lev, wt, h, *map(_ref, counts))
    return SbfResult(fld, wsum, fldlast_c.value, cphi, wsumlast_c.value, phi, wphi, cosw,
                     clast_c.value)


def _marking(routine: str, pts: Reals, bnd: Reals, cosw: Reals, dist: Reals, dmin: float,
             mark: Ints, bcolat: float, blon: float, radius: float, inear: int, n: int,
             nb: int, code: int) -> MarkResult:
    n, nb, code = c.int32("n", n), c.int32("nb", nb), c.int32("code", code)
    pts = _reals("pts", pts, 2 * _pos(n), False, n)
    bnd = _reals("bnd", bnd, 2 * _pos(nb), False, nb)
    cosw = _reals("cosw", cosw, max(1, n), True)
    dist = _reals("dist", dist, max(1, n), True)
    mark = _ints("mark", mark, max(1, n), True)
    dmin_c, bcolat_c, blon_c, radius_c = (
        ctypes.c_double(c.real(k, v)) for k, v in
        (("dmin", dmin), ("bcolat", bcolat), ("blon", blon), ("radius", radius)))
    inear_c = ctypes.c_int32(c.int32("inear", inear))
    counts = [ctypes.c_int32(v) for v in (n, nb, code)]
    getattr(library(), routine)(pts, bnd, cosw, dist, _ref(dmin_c), mark, _ref(bcolat_c),
                                _ref(blon_c), _ref(radius_c), _ref(inear_c),
                                *map(_ref, counts))
    return MarkResult(cosw, dist, dmin_c.value, mark, bcolat_c.value, blon_c.value,
                      inear_c.value)


_MARKING_DOC = """

    Parameters
    ----------
    pts : float64 array, in
        n x 2 point list, degrees (column 1 latitude).
    bnd : float64 array, in
        nb x 2 boundary point list, degrees.
    cosw : float64 array, work
        max(n, 1): cosines of the last boundary point to the data points.
    dist : float64 array, work
        max(n, 1): their distances, radians: acos of the cosine clamped to
        [-1, 1] (a NaN cosine stays NaN and never qualifies).
    dmin : float, out
        Nearest qualifying distance of the last pass (3.1415929794311523,
        the single-precision pi, when none qualified).
    mark : int32 array, {mark}
        max(n, 1) mark vector, updated in place.
    bcolat : float, work
        Colatitude of the last boundary point, radians.
    blon : float, work
        Longitude of the last boundary point, radians.
    radius : float, in
        Search radius, radians (d <= radius qualifies; NaN qualifies nothing).
    inear : int, out
        1-based index of the last pass's nearest point, 0 if none; unchanged
        when nb <= 0.  A pass with no qualifying point marks nothing.
    n, nb : int
        Counts.
    code : int, in
        The mark to write.

    Returns
    -------
    MarkResult
        The arrays written and the scalars' values after the call.
    """


def disboun(pts: Reals, bnd: Reals, cosw: Reals, dist: Reals, dmin: float, mark: Ints,
            bcolat: float, blon: float, radius: float, inear: int, n: int, nb: int,
            code: int) -> MarkResult:
    return _marking("disboun_", pts, bnd, cosw, dist, dmin, mark, bcolat, blon,
                    radius, inear, n, nb, code)


def sedisboun(pts: Reals, bnd: Reals, cosw: Reals, dist: Reals, dmin: float, mark: Ints,
              bcolat: float, blon: float, radius: float, inear: int, n: int, nb: int,
              code: int) -> MarkResult:
    return _marking("sedisboun_", pts, bnd, cosw, dist, dmin, mark, bcolat, blon,
                    radius, inear, n, nb, code)


disboun.__doc__ = ("``disboun_``: for each boundary point in turn, write code into the mark "
                   "of the nearest data point within radius (ties to the higher index)."
                   + _MARKING_DOC.format(mark="out"))
sedisboun.__doc__ = ("``sedisboun_``: as ``disboun``, but only data points whose mark is 0 "
                     "at that moment compete; cosw and dist entries of points that did not "
                     "compete in the last pass keep their earlier values."
                     + _MARKING_DOC.format(mark="inout"))


def seselc(pts: Reals, bnd: Reals, cosw: Reals, dist: Reals, mark: Ints, bcolat: float,
           bnlon: float, radius: float, n: int, nb: int, code: int) -> ClearResult:
    """``seselc_``: set to 0 every mark equal to code within radius of a boundary point.

    Parameters
    ----------
    pts : float64 array, in
        n x 2 point list, degrees.
    bnd : float64 array, in
        nb x 2 boundary point list, degrees.
    cosw : float64 array, work
        max(n, 1): cosines of the last pass, at the tested points.
    dist : float64 array, work
        max(n, 1): distances of the last pass, radians, at the tested points.
    mark : int32 array, inout
        max(n, 1) mark vector, updated in place.
    bcolat : float, work
        Colatitude of the last boundary point, radians.
    bnlon : float, work
        Negated longitude of the last boundary point, radians.
    radius : float, in
        Clearing radius, radians (NaN clears nothing).
    n, nb : int
        Counts.
    code : int, in
        The mark to clear.

    Returns
    -------
    ClearResult
        The arrays written and the scalars' values after the call.
    """
    n, nb, code = c.int32("n", n), c.int32("nb", nb), c.int32("code", code)
    pts = _reals("pts", pts, 2 * _pos(n), False, n)
    bnd = _reals("bnd", bnd, 2 * _pos(nb), False, nb)
    cosw = _reals("cosw", cosw, max(1, n), True)
    dist = _reals("dist", dist, max(1, n), True)
    mark = _ints("mark", mark, max(1, n), True)
    bcolat_c, bnlon_c, radius_c = (
        ctypes.c_double(c.real(k, v)) for k, v in
        (("bcolat", bcolat), ("bnlon", bnlon), ("radius", radius)))
    counts = [ctypes.c_int32(v) for v in (n, nb, code)]
    library().seselc_(pts, bnd, cosw, dist, mark, _ref(bcolat_c), _ref(bnlon_c),
                      _ref(radius_c), *map(_ref, counts))
    return ClearResult(cosw, dist, mark, bcolat_c.value, bnlon_c.value)


class PointPasses:
    """Many passes of ``sedisboun_`` (:meth:`claim`) or ``seselc_``
    (:meth:`clear`) with one boundary point each, over point lists loaded
    into work arrays held here (:meth:`load`), as the center choice makes
    them: thousands of calls a level, each on a few nearby observations.

    The arrays are this object's own, allocated and typed here, so a pass
    costs the routine's work and the conversion of its scalars, not the
    checks of every array that :func:`sedisboun` and :func:`seselc` make;
    the arguments and the results are those of those functions.
    """

    def __init__(self) -> None:
        self._size = 0
        self._k = ctypes.c_int32(0)
        self._here = np.zeros(2)  # the 1 x 2 boundary point list, degrees
        self._here_p = self._here.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        self._dmin, self._bcolat, self._blon = (ctypes.c_double(0.0) for _ in range(3))
        self._inear, self._one = ctypes.c_int32(0), ctypes.c_int32(1)

    def load(self, lat_deg: Reals, lon_deg: Reals, mark: Ints) -> None:
        """Load a point list (degrees) and its marks for the next passes."""
        k = int(np.shape(lat_deg)[0])
        if k > self._size:
            self._size = max(k, 2 * self._size, 64)
            self._pts = np.zeros(2 * self._size)
            self._mark = np.zeros(self._size, dtype=np.int32)
            self._cosw, self._dist = np.zeros(self._size), np.zeros(self._size)
            self._p = [a.ctypes.data_as(ctypes.POINTER(
                ctypes.c_int32 if a.dtype == np.int32 else ctypes.c_double))
                for a in (self._pts, self._mark, self._cosw, self._dist)]
        self._pts[:k], self._pts[k:2 * k] = lat_deg, lon_deg
        self._mark[:k] = mark
        self._k.value = k

    @property
    def marks(self) -> Ints:
        """The loaded points' marks after the passes."""
        return self._mark[:self._k.value]

    def _at(self, lat_deg: float, lon_deg: float, radius: float, code: int):
        self._here[0], self._here[1] = lat_deg, lon_deg
        return ctypes.c_double(radius), ctypes.c_int32(code)

    def claim(self, lat_deg: float, lon_deg: float, radius: float, code: int) -> None:
        """``sedisboun_`` for the boundary point (lat_deg, lon_deg)."""
        radius_c, code_c = self._at(lat_deg, lon_deg, radius, code)
        pts, mark, cosw, dist = self._p
        library().sedisboun_(pts, self._here_p, cosw, dist, _ref(self._dmin), mark,
                             _ref(self._bcolat), _ref(self._blon), _ref(radius_c),
                             _ref(self._inear), _ref(self._k), _ref(self._one), _ref(code_c))

    def clear(self, lat_deg: float, lon_deg: float, radius: float, code: int) -> None:
        """``seselc_`` for the boundary point (lat_deg, lon_deg)."""
        radius_c, code_c = self._at(lat_deg, lon_deg, radius, code)
        pts, mark, cosw, dist = self._p
        library().seselc_(pts, self._here_p, cosw, dist, mark, _ref(self._bcolat),
                          _ref(self._blon), _ref(radius_c), _ref(self._k), _ref(self._one),
                          _ref(code_c))
