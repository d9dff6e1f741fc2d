"""The numpy layer: what users of the library do, with checked arguments.

Inputs may be numpy arrays or anything ``numpy.asarray`` reads (lists,
tuples).  They are converted to what the routines take (``float64``,
``int32``, Fortran order for point lists) only when they are not so
already: an input that fits is passed as it is, without a copy.  No input
array is ever written, except the mark vector given to
:func:`mark_nearest` or :func:`clear_marks` with ``inplace=True``.

Every output and work array is allocated here, zero-filled, so that the
entries a routine does not write (the ridge block's off-diagonal, the band
sums' work entries of centers outside the band) hold the zeros the
routines count on.

Every argument is checked before anything is allocated or written; a bad
one raises ``ValueError`` naming it and its value.

Units: latitudes and longitudes are radians in :func:`design_matrix`,
:func:`covariance` and :func:`band_sums`, degrees in the point lists of
:func:`mark_nearest` and :func:`clear_marks`; radii are radians.  Indices
returned by this layer are 0-based, with -1 for none.
"""

from __future__ import annotations

import ctypes
from typing import Any, NamedTuple, Optional

import numpy as np

from . import _checks as c
from . import raw
from ._loader import library

__all__ = ["design_matrix", "covariance", "band_sums", "mark_nearest", "clear_marks",
           "DesignMatrix", "Covariance", "BandSums", "Marking", "Clearing"]


def _fortran_zeros(rows: int, cols: int):
    """A zero-filled Fortran-ordered (rows, cols) matrix and the flat buffer
    behind it, which has room for at least one element: several routines
    store to element (1, 1) whatever the counts."""
    buffer = np.zeros(max(rows * cols, 1), dtype=np.float64)
    return buffer, buffer[: rows * cols].reshape((rows, cols), order="F")


def _vector_zeros(length: int, dtype=np.float64) -> np.ndarray:
    return np.zeros(max(length, 1), dtype=dtype)


def _vectors(names, values, ndim=1):
    return tuple(c.shaped(n, v, ndim) for n, v in zip(names, values))


def _real_vectors(names, arrays):
    return tuple(c.float_vector(n, a) for n, a in zip(names, arrays))


# -- design matrix -----------------------------------------------------------

class DesignMatrix(NamedTuple):
    """The design matrix and its two blocks (views of it).

    matrix        (q, p), or (q + p, p) with a ridge block; Fortran order
    kernel_block  matrix[:q]: kernel_block[j, i] is the basis function of
                  center i at observation j
    ridge_block   matrix[q:]: ridge * identity(p), or an empty (0, p) view
                  without ridge
    """
    matrix: np.ndarray
    kernel_block: np.ndarray
    ridge_block: np.ndarray


def design_matrix(center_lat: Any, center_lon: Any, obs_lat: Any, obs_lon: Any,
                  levels: Any, h: Any, *, ridge: Optional[float] = None) -> DesignMatrix:
    """Design matrix of kernel values for a least-squares fit of one
    coefficient per center (``ls_``), or with ``ridge`` the same matrix
    stacked on ``ridge * identity(p)`` (``ridge_``), the stacked system of a
    ridge-penalised fit: solve ``matrix @ c ~ concatenate([y, zeros(p)])``.

    center_lat, center_lon  (p,) center coordinates, radians
    obs_lat, obs_lon        (q,) observation coordinates, radians
    levels                  (p,) integers, the level of each center, 1-based
                            into h (each must lie in 1..len(h))
    h                       (m,) level table: the kernel parameter of each
                            level, normally in [0, 1); the kernel of
                            parameter g at angle cosine t is
                            (1 - g)^3 / (1 - 2 g t + g^2)^(3/2)
    ridge                   None, or the ridge parameter (finite), put on
                            the diagonal as given (neither squared nor rooted)

    Returns a :class:`DesignMatrix`; ``matrix[j, i]`` is the kernel of
    center i's level at the cosine of the angle between center i and
    observation j.
    """
    clat, clon, lev = _vectors(("center_lat", "center_lon", "levels"),
                               (center_lat, center_lon, levels))
    olat, olon, h = _vectors(("obs_lat", "obs_lon", "h"), (obs_lat, obs_lon, h))
    p = c.count("p (number of centers)", c.same_length(
        ("center_lat", "center_lon", "levels"), (clat, clon, lev)))
    q = c.count("q (number of observations)",
                c.same_length(("obs_lat", "obs_lon"), (olat, olon)))
    m = c.count("m (len(h))", h.shape[0])
    lam = None if ridge is None else c.finite_real("ridge", ridge)
    clat, clon, olat, olon, h = _real_vectors(
        ("center_lat", "center_lon", "obs_lat", "obs_lon", "h"), (clat, clon, olat, olon, h))
    lev = c.int32_vector("levels", lev)
    c.levels_in_table("levels", lev, m)

    rows = q if lam is None else q + p
    x_buffer, x = _fortran_zeros(rows, p)
    kern, _ = _fortran_zeros(p, q)
    cosw, _ = _fortran_zeros(p, q)
    if lam is None:
        raw.ls(x_buffer, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m)
    else:
        raw.ridge(x_buffer, kern, clat, clon, olat, olon, cosw, lev, h, p, q, m, lam)
    return DesignMatrix(x, x[:q], x[q:])


# -- covariance ---------------------------------------------------------------

class Covariance(NamedTuple):
    """matrix  (n, n) symmetric covariance, Fortran order
    upper   (n, n) the same on and above the diagonal, zeros below it"""
    matrix: np.ndarray
    upper: np.ndarray


def covariance(lat: Any, lon: Any, levels: Any, h: Any) -> Covariance:
    """Symmetric kernel covariance between n points, each with a level (``cov_``).

    lat, lon  (n,) coordinates, radians
    levels    (n,) integers, 1-based into h (each must lie in 1..len(h))
    h         (m,) level table, parameters normally in [0, 1)

    With g and r the parameters of two points, P = g r and t the cosine of
    their angle, the covariance is
    4 pi sqrt(2) (1 + P)(1 - P)(1 - g)^2 (1 - r)^2
    / ((1 + g)(1 + r)(1 - 2 P t + P^2)^(3/2)),
    pi and sqrt(2) being the library's single-precision values widened.
    """
    lat, lon, lev, h = _vectors(("lat", "lon", "levels", "h"), (lat, lon, levels, h))
    n = c.count("n (number of points)",
                c.same_length(("lat", "lon", "levels"), (lat, lon, lev)))
    m = c.count("m (len(h))", h.shape[0])
    lat, lon, h = _real_vectors(("lat", "lon", "h"), (lat, lon, h))
    lev = c.int32_vector("levels", lev)
    c.levels_in_table("levels", lev, m)

    cv_buffer, cv = _fortran_zeros(n, n)
    cvu_buffer, cvu = _fortran_zeros(n, n)
    cosw, _ = _fortran_zeros(n, n)
    kern, _ = _fortran_zeros(n, n)
    raw.cov(cv_buffer, cvu_buffer, cosw, 0.0, kern, lat, lon, h, 0.0, 0.0, lev, n, m)
    return Covariance(cv, cvu)


# -- band sums on a grid --------------------------------------------------------

class BandSums(NamedTuple):
    """field       (nlon, nlat): sum over in-band centers of coef * basis value
    weight_sum  (nlon, nlat): sum over in-band centers of weight * basis value
    Both are indexed [longitude, latitude] and Fortran-ordered; ``.T`` gives
    the (nlat, nlon) map orientation without a copy."""
    field: np.ndarray
    weight_sum: np.ndarray


def band_sums(grid_lat: Any, grid_lon: Any, center_lat: Any, center_lon: Any, coef: Any,
              levels: Any, h: Any, *, weights: Any = None, llo: int = 0,
              lhi: Optional[int] = None) -> BandSums:
    """Field and weight sums, at every point of a longitude by latitude grid,
    over the centers whose level lies in the band llo + 1 .. lhi (``sbf_``).

    grid_lat    (nlat,) grid latitudes, radians
    grid_lon    (nlon,) grid longitudes, radians
    center_lat, center_lon  (nc,) center coordinates, radians
    coef        (nc,) coefficient of each center (finite)
    levels      (nc,) integers, 1-based into h (each must lie in 1..len(h))
    h           (m,) level table, parameters normally in [0, 1)
    weights     (nc,) integers (int32), default 1 for every center
    llo, lhi    the band: levels llo + 1 to lhi, both inclusive; defaults
                0 and len(h), every level.  They must satisfy
                0 <= llo <= lhi <= len(h); llo == lhi is an empty band
                (every sum 0), llo > lhi is refused as a likely mix-up.

    Returns :class:`BandSums`: ``field[i, j]`` is the sum over centers k in
    band of coef[k] * kernel(h[levels[k] - 1], cosine of the angle between
    grid point (grid_lat[j], grid_lon[i]) and center k), summed in center
    order; ``weight_sum`` the same with weights[k] for coef[k].
    """
    glat, glon, clat, clon, coef_a, lev, h = _vectors(
        ("grid_lat", "grid_lon", "center_lat", "center_lon", "coef", "levels", "h"),
        (grid_lat, grid_lon, center_lat, center_lon, coef, levels, h))
    nc_names, nc_arrays = ["center_lat", "center_lon", "coef", "levels"], [clat, clon, coef_a, lev]
    wt = None
    if weights is not None:
        (wt,) = _vectors(("weights",), (weights,))
        nc_names.append("weights")
        nc_arrays.append(wt)
    nc = c.count("nc (number of centers)", c.same_length(tuple(nc_names), tuple(nc_arrays)))
    nlat = c.count("nlat (len(grid_lat))", glat.shape[0])
    nlon = c.count("nlon (len(grid_lon))", glon.shape[0])
    m = c.count("m (len(h))", h.shape[0])
    llo = c.integer("llo", llo)
    lhi = m if lhi is None else c.integer("lhi", lhi)
    if llo < 0:
        c.fail(f"llo={llo} must be >= 0: the band llo+1..lhi starts at level 1 at the lowest")
    if lhi > m:
        c.fail(f"lhi={lhi} exceeds the level table's length len(h)={m}")
    if llo > lhi:
        c.fail(f"llo={llo} exceeds lhi={lhi}: the band is llo+1..lhi; "
               "pass llo == lhi for an empty band")
    glat, glon, clat, clon, coef_a, h = _real_vectors(
        ("grid_lat", "grid_lon", "center_lat", "center_lon", "coef", "h"),
        (glat, glon, clat, clon, coef_a, h))
    lev = c.int32_vector("levels", lev)
    c.levels_in_table("levels", lev, m)
    wt = np.ones(nc, dtype=np.int32) if wt is None else c.int32_vector("weights", wt)

    fld_buffer, fld = _fortran_zeros(nlon, nlat)
    wsum_buffer, wsum = _fortran_zeros(nlon, nlat)
    work = [_vector_zeros(nc) for _ in range(4)]  # cphi, phi, wphi, cosw
    cphi, phi, wphi, cosw = work
    raw.sbf(fld_buffer, wsum_buffer, 0.0, cphi, 0.0, phi, wphi, glat, glon, clat, clon, cosw,
            coef_a, 0.0, lev, wt, h, nlon, nlat, nc, lhi, llo)
    return BandSums(fld, wsum)


# -- marking and clearing ------------------------------------------------------

class Marking(NamedTuple):
    """marks     (n,) int32 mark vector after the call (the caller's array
                 itself when inplace=True)
    nearest   (nb,) 0-based index of the data point that boundary point i
              marked, -1 where none lay within the radius; None unless
              report_nearest=True
    distance  (nb,) that point's angular distance, radians; NaN where none;
              None unless report_nearest=True"""
    marks: np.ndarray
    nearest: Optional[np.ndarray]
    distance: Optional[np.ndarray]


class Clearing(NamedTuple):
    """marks    (n,) int32 mark vector after the call
    cleared  (n,) bool, True where a mark equal to code was set to 0"""
    marks: np.ndarray
    cleared: np.ndarray


def _selection_inputs(points, boundary, radius, code, marks, inplace):
    """The checked arguments of a marking or clearing call: the point lists
    as Fortran-ordered float64, their counts, the radius, the code and the
    mark vector the routine will update."""
    pts = c.point_list("points", points)
    bnd = c.point_list("boundary", boundary)
    n = c.count("n (number of points)", pts.shape[0])
    nb = c.count("nb (number of boundary points)", bnd.shape[0])
    r = _radius(radius)
    code = _code(code)
    mark = _marks(marks, n, inplace)
    pts = c.float_fortran("points", pts)
    bnd = c.float_fortran("boundary", bnd)
    return pts, bnd, n, nb, r, code, mark


def _radius(radius) -> float:
    r = c.finite_real("radius", radius)
    if r < 0:
        c.fail(f"radius={r} is negative: no point would lie within it")
    return r


def _code(code) -> int:
    v = c.int32("code", code)
    if v == 0:
        c.fail("code=0 is the unmarked value; pass a non-zero code")
    return v


def _marks(marks, n: int, inplace: bool) -> np.ndarray:
    """The mark vector the routine will update: the caller's own array when
    inplace=True (checked to be exactly what the routine takes), otherwise a
    fresh int32 copy (zeros when marks is None)."""
    if marks is None:
        if inplace:
            c.fail("inplace=True needs a marks array to update")
        return np.zeros(n, dtype=np.int32)
    if inplace:
        if not isinstance(marks, np.ndarray):
            c.fail("marks must be a numpy int32 array for inplace=True, "
                   f"got {type(marks).__name__}")
        problems = []
        if marks.dtype != np.int32:
            problems.append(f"dtype {marks.dtype} (not int32)")
        if marks.ndim != 1:
            problems.append(f"shape {marks.shape} (not 1-D)")
        elif not marks.flags.c_contiguous:
            problems.append("not contiguous")
        if not marks.flags.writeable:
            problems.append("read-only")
        if problems:
            c.fail("marks cannot be updated in place: " + ", ".join(problems)
                   + "; pass inplace=False to get an updated copy")
    m = c.shaped("marks", marks, 1)
    if m.shape[0] != n:
        c.fail(f"marks has length {m.shape[0]} but points has {n} rows")
    converted = c.int32_vector("marks", m)
    return converted if inplace else np.array(converted, dtype=np.int32, copy=True)


def mark_nearest(points: Any, boundary: Any, radius: float, code: int, marks: Any = None, *,
                 exclusive: bool = False, inplace: bool = False,
                 report_nearest: bool = False) -> Marking:
    """For each boundary point in turn, set the mark of the nearest data
    point within ``radius`` to ``code`` (``disboun_``; with
    ``exclusive=True`` ``sedisboun_``, where only data points whose mark is
    0 at that moment compete, so each boundary point claims a different
    data point).

    points    (n, 2) data points [latitude, longitude], degrees
    boundary  (nb, 2) boundary points [latitude, longitude], degrees
    radius    search radius, radians, finite and >= 0; a data point
              qualifies when its great-circle distance d <= radius
    code      the non-zero int32 mark to write
    marks     (n,) integers, the marks before the call (default all 0);
              with ``exclusive`` only the points marked 0 compete
    inplace   False (default): ``marks`` is left as it is and the result
              holds an updated copy.  True: ``marks`` must be a contiguous
              writable int32 numpy array of length n, and it is updated in
              place (and returned as ``Marking.marks``).
    report_nearest
              False (default): one call over all boundary points, and
              ``Marking.nearest`` and ``.distance`` are None.  True: one
              call per boundary point, which reports each one's nearest
              point and distance and gives the same marks, but repeats the
              routine's per-call work on the data points nb times (much
              slower for large n and nb).

    Ties go to the later data point.  A data point may be marked by several
    boundary points (not with ``exclusive``), the last one winning.
    Distances are acos of the angle cosine (clamped to [-1, 1]) computed
    with the library's single-precision pi, so they carry its rounding: a
    data point at a boundary point's own position is at distance 0 or about
    2e-8 rad, which ``radius=0`` may miss.
    """
    pts, bnd, n, nb, r, code, mark = _selection_inputs(points, boundary, radius, code,
                                                        marks, inplace)
    routine = raw.sedisboun if exclusive else raw.disboun
    if not report_nearest:
        if n > 0 and nb > 0:
            routine(pts, bnd, _vector_zeros(n), _vector_zeros(n), 0.0, mark, 0.0, 0.0, r, 0,
                    n, nb, code)
        return Marking(mark, None, None)

    nearest = np.full(nb, -1, dtype=np.int64)
    distance = np.full(nb, np.nan)
    if n == 0 or nb == 0:
        return Marking(mark, nearest, distance)
    # One boundary point per call: each row of a C-ordered copy is a 1 x 2
    # point list.  The routine's passes are independent apart from the
    # marks, which carry over from call to call, so the marks are those of
    # one call over every boundary point, and each call's inear and dmin
    # are that boundary point's nearest point and distance.
    rows = np.ascontiguousarray(bnd)
    lib = library()
    call = lib.sedisboun_ if exclusive else lib.disboun_
    cosw, dist = _vector_zeros(n), _vector_zeros(n)
    dmin, bcolat, blon = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
    radius_c, inear = ctypes.c_double(r), ctypes.c_int32(0)
    n_c, one, code_c = ctypes.c_int32(n), ctypes.c_int32(1), ctypes.c_int32(code)
    dp = ctypes.POINTER(ctypes.c_double)
    pts_p = pts.ctypes.data_as(dp)
    after = (cosw.ctypes.data_as(dp), dist.ctypes.data_as(dp), ctypes.byref(dmin),
             mark.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)), ctypes.byref(bcolat),
             ctypes.byref(blon), ctypes.byref(radius_c), ctypes.byref(inear),
             ctypes.byref(n_c), ctypes.byref(one), ctypes.byref(code_c))
    base, row_bytes = rows.ctypes.data, rows.strides[0]
    for i in range(nb):
        inear.value = 0
        call(pts_p, ctypes.cast(base + i * row_bytes, dp), *after)
        if inear.value > 0:
            nearest[i] = inear.value - 1
            distance[i] = dmin.value
    return Marking(mark, nearest, distance)


def clear_marks(points: Any, boundary: Any, radius: float, code: int, marks: Any, *,
                inplace: bool = False) -> Clearing:
    """Set to 0 every mark equal to ``code`` whose data point lies within
    ``radius`` of any boundary point (``seselc_``).

    points    (n, 2) data points [latitude, longitude], degrees
    boundary  (nb, 2) boundary points [latitude, longitude], degrees
    radius    clearing radius, radians, finite and >= 0 (d <= radius clears)
    code      the non-zero int32 mark to clear; other marks are untouched
    marks     (n,) integers, the marks before the call
    inplace   False (default): ``marks`` is left as it is and the result
              holds an updated copy.  True: ``marks`` must be a contiguous
              writable int32 numpy array of length n, updated in place.
    """
    pts, bnd, n, nb, r, code, mark = _selection_inputs(points, boundary, radius, code,
                                                        marks, inplace)
    had_code = mark == code
    if n > 0 and nb > 0:
        cosw, dist = _vector_zeros(n), _vector_zeros(n)
        raw.seselc(pts, bnd, cosw, dist, mark, 0.0, 0.0, r, n, nb, code)
    return Clearing(mark, had_code & (mark == 0))
