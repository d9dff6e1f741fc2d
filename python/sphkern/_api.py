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
:func:`covariance` and :func:`band_sums` (degrees with ``degrees=True``),
always degrees in the point lists of :func:`mark_nearest` and
:func:`clear_marks`; radii are always radians.  Indices returned by this
layer are 0-based, with -1 for none.

Threads: :func:`design_matrix` and :func:`band_sums` split their output
into disjoint blocks and call the routine once per block on a pool of
threads (``threads=``, default every core).  Each output element is
computed by the same arithmetic in the same order as in one whole call, so
the results are the same bits for any thread count.
"""

from __future__ import annotations

from typing import List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _checks as c
from . import _parallel, raw

__all__ = ["design_matrix", "covariance", "band_sums", "mark_nearest", "clear_marks",
           "DesignMatrix", "Covariance", "BandSums", "Marking", "Clearing"]

Reals = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int32]

#: Bytes of work arrays each thread of :func:`design_matrix` uses: its
#: blocks of centers are made narrow enough to fit, so the work arrays stay
#: small beside the matrix however many observations there are.
DESIGN_WORK_BYTES = 8 * 2**20

#: Blocks per thread: a few, taken from the pool as threads come free, so
#: that a core slowed by other work does not hold up the whole call.
BLOCKS_PER_THREAD = 4

#: Narrowest longitude run of a grid tile worth a call of its own.
MIN_TILE_LONGITUDES = 8


def _fortran_zeros(what: str, rows: int, cols: int) -> Tuple[Reals, Reals]:
    """A zero-filled Fortran-ordered (rows, cols) matrix and the flat buffer
    behind it, which has room for at least one element: several routines
    store to element (1, 1) whatever the counts."""
    buffer = c.zeros(what, max(rows * cols, 1))
    return buffer, buffer[: rows * cols].reshape((rows, cols), order="F")


def _vector_zeros(length: int, dtype: npt.DTypeLike = np.float64) -> np.ndarray:
    return np.zeros(max(length, 1), dtype=dtype)


def _vectors(names: Sequence[str], values: Sequence[npt.ArrayLike],
             ndim: int = 1) -> Tuple[np.ndarray, ...]:
    return tuple(c.shaped(n, v, ndim) for n, v in zip(names, values))


def _real_vectors(names: Sequence[str], arrays: Sequence[np.ndarray]) -> Tuple[Reals, ...]:
    return tuple(c.float_vector(n, a) for n, a in zip(names, arrays))


def _coordinates(pairs: Sequence[Tuple[Tuple[str, Reals], Tuple[str, Reals]]],
                 degrees: bool) -> List[Reals]:
    """Checked latitude and longitude vectors, in radians for the routines.

    ``pairs`` holds ((lat_name, lat), (lon_name, lon)) tuples of float64
    vectors.  With ``degrees`` each is checked in degrees and converted by
    one multiplication by :data:`RADIANS_PER_DEGREE` (pi/180), rounded once.
    """
    out = []
    for (lat_name, lat), (lon_name, lon) in pairs:
        c.latitudes(lat_name, lat, degrees)
        c.longitudes(lon_name, lon, degrees)
        out += [lat * c.RADIANS_PER_DEGREE, lon * c.RADIANS_PER_DEGREE] if degrees else [lat, lon]
    return out


# -- design matrix -----------------------------------------------------------

class DesignMatrix(NamedTuple):
    """The design matrix and its two blocks (views of it).

    Attributes
    ----------
    matrix : ndarray, shape (q, p) or (q + p, p), Fortran order
        The kernel block, stacked on the ridge block when there is one.
    kernel_block : ndarray, shape (q, p)
        ``matrix[:q]``: ``kernel_block[j, i]`` is the basis function of
        center i at observation j.
    ridge_block : ndarray, shape (p, p) or (0, p)
        ``matrix[q:]``: ``ridge * identity(p)``, or an empty view without ridge.
    """
    matrix: Reals
    kernel_block: Reals
    ridge_block: Reals


def design_matrix(center_lat: npt.ArrayLike, center_lon: npt.ArrayLike,
                  obs_lat: npt.ArrayLike, obs_lon: npt.ArrayLike, levels: npt.ArrayLike,
                  h: npt.ArrayLike, *, ridge: Optional[float] = None, degrees: bool = False,
                  threads: Optional[int] = None) -> DesignMatrix:
    """Design matrix of kernel values for a fit of one coefficient per center.

    Without ``ridge`` this is the least-squares design matrix (``ls_``);
    with it, the same matrix stacked on ``ridge * identity(p)`` (what
    ``ridge_`` builds), the stacked system of a ridge-penalised fit: solve
    ``matrix @ coef ~ concatenate([y, zeros(p)])``.

    Parameters
    ----------
    center_lat, center_lon : array_like, shape (p,)
        Center coordinates, radians (degrees with ``degrees=True``).
    obs_lat, obs_lon : array_like, shape (q,)
        Observation coordinates, in the same unit.
    levels : array_like of int, shape (p,)
        The level of each center, 1-based into ``h`` (each in 1..len(h)).
    h : array_like, shape (m,)
        Level table: the kernel parameter g of each level, 0 <= g < 1.  The
        kernel of parameter g at angle cosine t is
        (1 - g)^3 / (1 - 2 g t + g^2)^(3/2).
    ridge : float, optional
        The ridge parameter (finite), put on the diagonal as given (neither
        squared nor rooted).  None (default): no ridge block.
    degrees : bool, optional
        True: every coordinate is in degrees (latitudes in [-90, 90],
        longitudes in [-360, 360]), each multiplied by pi/180.
        False (default): radians (latitudes in [-pi/2, pi/2], longitudes
        in [-2 pi, 2 pi]).
    threads : int, optional
        Threads to use (default: every core this process may run on).  The
        result is the same bits for any number.

    Returns
    -------
    DesignMatrix
        ``matrix[j, i]`` is the kernel of center i's level at the cosine of
        the angle between center i and observation j.

    Raises
    ------
    ValueError
        For any bad argument (named, with its value), and when the matrix
        would need more memory than the machine has.

    Notes
    -----
    The matrix is built in blocks of adjacent centers, each block one call
    of ``ls_`` with small work arrays reused from block to block (at most
    :data:`DESIGN_WORK_BYTES` per thread, and together at most an eighth
    of the matrix unless one column's work needs more), so the peak memory
    is about the matrix's own rather than the three matrices of one call.
    Each entry depends only on its center and observation, so the blocks'
    entries are those of a single call; the ridge diagonal is stored as
    ``ridge_`` stores it, and the result equals ``ridge_``'s bit for bit.

    Examples
    --------
    One center at (0, 0) of level 1 (g = 0.5), observed there and 90
    degrees away (the kernel is 1 at the center, 0.125 / 1.25**1.5 at a
    right angle):

    >>> import sphkern
    >>> d = sphkern.design_matrix([0.0], [0.0], [0.0, 90.0], [0.0, 0.0], [1], [0.5],
    ...                           degrees=True)
    >>> d.matrix.round(4)
    array([[1.    ],
           [0.0894]])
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
    threads = _parallel.resolve_threads(threads)
    rows = q if lam is None else q + p
    sizes = {"p*q": p * q} if lam is None else {"(q+p)*p": rows * p}
    # The matrix and its threads' work arrays (at most an eighth of the
    # matrix, see _kernel_columns).
    c.room_for("design_matrix", sizes, rows * p + min(rows * p // 8,
                                                      threads * DESIGN_WORK_BYTES // 8))
    clat, clon, olat, olon, h = _real_vectors(
        ("center_lat", "center_lon", "obs_lat", "obs_lon", "h"), (clat, clon, olat, olon, h))
    clat, clon, olat, olon = _coordinates(
        ((("center_lat", clat), ("center_lon", clon)), (("obs_lat", olat), ("obs_lon", olon))),
        degrees)
    c.level_table("h", h)
    lev = c.int32_vector("levels", lev)
    c.levels_in_table("levels", lev, m)

    x_buffer, x = _fortran_zeros("design_matrix", rows, p)
    if p > 0 and q > 0:
        _kernel_columns(x_buffer, x, lam is not None, clat, clon, olat, olon, lev, h, threads)
    if lam is not None:
        # ridge_ stores lambda on the diagonal of the lower block as given;
        # the off-diagonal stays the zeros it was allocated with.
        x[q + np.arange(p), np.arange(p)] = lam
    return DesignMatrix(x, x[:q], x[q:])


def _kernel_columns(x_buffer: Reals, x: Reals, staged: bool, clat: Reals, clon: Reals,
                    olat: Reals, olon: Reals, lev: Ints, h: Reals, threads: int) -> None:
    """Fill the kernel block x[:q] by calls of ``ls_`` on blocks of centers.

    The centers a..b-1 are columns a..b-1 of x.  Without a ridge block
    those columns are one contiguous stretch of memory with leading
    dimension q, exactly the matrix ``ls_`` writes for those centers, so
    each block writes x directly.  With a ridge block the leading dimension
    is q + p, which no call of ``ls_`` writes; each block then goes through
    a small q x width staging matrix that is copied into place.
    """
    q, p, m = olat.shape[0], clat.shape[0], h.shape[0]
    arrays_per_column = 3 if staged else 2          # kern and cosw, and the staging block
    # Each thread's work arrays hold at most DESIGN_WORK_BYTES and, for a
    # small matrix, at most an eighth of the matrix shared among the threads:
    # the peak is then about 1.125 matrices, never the three of one call.
    budget = min(DESIGN_WORK_BYTES, x.nbytes // (8 * threads))
    width = max(1, budget // (8 * q * arrays_per_column))

    def one_chunk(chunk: Tuple[int, int]) -> None:
        start, stop = chunk
        w = min(width, stop - start)
        kern, cosw = np.zeros(w * q), np.zeros(w * q)
        stage = np.zeros(w * q) if staged else None
        for a in range(start, stop, w):
            b = min(a + w, stop)
            out = stage if staged else x_buffer[a * q: b * q]
            raw.ls(out, kern, clat[a:b], clon[a:b], olat, olon, cosw, lev[a:b], h,
                   b - a, q, m)
            if staged:
                x[:q, a:b] = stage[: (b - a) * q].reshape((q, b - a), order="F")

    chunks = _parallel.split_range(p, BLOCKS_PER_THREAD * threads)
    _parallel.run_blocks(one_chunk, chunks, threads)


# -- covariance ---------------------------------------------------------------

class Covariance(NamedTuple):
    """The kernel covariance between points.

    Attributes
    ----------
    matrix : ndarray, shape (n, n), Fortran order
        The symmetric covariance.
    upper : ndarray, shape (n, n), Fortran order
        The same on and above the diagonal, zeros below it.
    """
    matrix: Reals
    upper: Reals


def covariance(lat: npt.ArrayLike, lon: npt.ArrayLike, levels: npt.ArrayLike,
               h: npt.ArrayLike, *, degrees: bool = False) -> Covariance:
    """Symmetric kernel covariance between n points, each with a level (``cov_``).

    Parameters
    ----------
    lat, lon : array_like, shape (n,)
        Coordinates, radians (degrees with ``degrees=True``).
    levels : array_like of int, shape (n,)
        1-based into ``h`` (each in 1..len(h)).
    h : array_like, shape (m,)
        Level table, parameters 0 <= g < 1.
    degrees : bool, optional
        As for :func:`design_matrix`.

    Returns
    -------
    Covariance

    Raises
    ------
    ValueError
        For any bad argument, and when the four n x n arrays (covariance,
        its upper triangle and two work matrices) would need more memory
        than the machine has.

    Notes
    -----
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
    c.room_for("covariance", {"n*n": n * n}, 4 * n * n)
    lat, lon, h = _real_vectors(("lat", "lon", "h"), (lat, lon, h))
    lat, lon = _coordinates(((("lat", lat), ("lon", lon)),), degrees)
    c.level_table("h", h)
    lev = c.int32_vector("levels", lev)
    c.levels_in_table("levels", lev, m)

    cv_buffer, cv = _fortran_zeros("covariance", n, n)
    cvu_buffer, cvu = _fortran_zeros("covariance", n, n)
    cosw, _ = _fortran_zeros("covariance", n, n)
    kern, _ = _fortran_zeros("covariance", n, n)
    raw.cov(cv_buffer, cvu_buffer, cosw, 0.0, kern, lat, lon, h, 0.0, 0.0, lev, n, m)
    return Covariance(cv, cvu)


# -- band sums on a grid --------------------------------------------------------

class BandSums(NamedTuple):
    """Field and weight sums on a grid, in map orientation.

    Attributes
    ----------
    field : ndarray, shape (nlat, nlon), C order
        Sum over in-band centers of coef * basis value; ``field[j, i]`` is
        at (grid_lat[j], grid_lon[i]).
    weight_sum : ndarray, shape (nlat, nlon), C order
        Sum over in-band centers of weight * basis value.
    """
    field: Reals
    weight_sum: Reals


def band_sums(grid_lat: npt.ArrayLike, grid_lon: npt.ArrayLike, center_lat: npt.ArrayLike,
              center_lon: npt.ArrayLike, coef: npt.ArrayLike, levels: npt.ArrayLike,
              h: npt.ArrayLike, *, weights: Optional[npt.ArrayLike] = None, llo: int = 0,
              lhi: Optional[int] = None, degrees: bool = False,
              threads: Optional[int] = None) -> BandSums:
    """Field and weight sums over a band of levels at every point of a grid (``sbf_``).

    The band is the levels llo + 1 .. lhi; the grid is every pair of a
    grid latitude and a grid longitude.

    Parameters
    ----------
    grid_lat : array_like, shape (nlat,)
        Grid latitudes, radians (degrees with ``degrees=True``).
    grid_lon : array_like, shape (nlon,)
        Grid longitudes, in the same unit.
    center_lat, center_lon : array_like, shape (nc,)
        Center coordinates, in the same unit.
    coef : array_like, shape (nc,)
        Coefficient of each center (finite).
    levels : array_like of int, shape (nc,)
        1-based into ``h`` (each in 1..len(h)).
    h : array_like, shape (m,)
        Level table, parameters 0 <= g < 1.
    weights : array_like of int, shape (nc,), optional
        Integer (int32) weight of each center; default 1 for every center.
    llo, lhi : int, optional
        The band: levels llo + 1 to lhi, both inclusive; defaults 0 and
        len(h), every level.  They must satisfy 0 <= llo <= lhi <= len(h);
        llo == lhi is an empty band (every sum 0), llo > lhi is refused as
        a likely mix-up.
    degrees : bool, optional
        As for :func:`design_matrix`.
    threads : int, optional
        Threads to use (default: every core); the same bits for any number.

    Returns
    -------
    BandSums
        ``field[j, i]`` is the sum over centers k in band of
        coef[k] * kernel(h[levels[k] - 1], cosine of the angle between grid
        point (grid_lat[j], grid_lon[i]) and center k), summed in center
        order; ``weight_sum`` the same with weights[k] for coef[k].

    Raises
    ------
    ValueError
        For any bad argument, and when the two grids would need more memory
        than the machine has.

    Notes
    -----
    ``sbf_`` writes a grid indexed [longitude, latitude] in Fortran order,
    which is the same memory as a C-ordered [latitude, longitude] map, so
    the map is returned without a copy.  A run of adjacent latitudes is
    one contiguous stretch of that memory: the grid is split into such
    runs (and, for grids of few latitudes, into longitude runs as well,
    through a small buffer), each one call of ``sbf_`` with fresh
    zero-filled work vectors, and a grid point's sums are those of a
    single call.

    Examples
    --------
    A center of coefficient 2 at (0, 0), on a 2 x 2 grid (rows are the
    latitudes 0 and 45, columns the longitudes 0 and 90):

    >>> import sphkern
    >>> b = sphkern.band_sums([0.0, 45.0], [0.0, 90.0], [0.0], [0.0], [2.0], [1], [0.5],
    ...                       degrees=True)
    >>> b.field.round(4)
    array([[2.    , 0.1789],
           [0.625 , 0.1789]])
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
    llo, lhi = _band(llo, lhi, m)
    threads = _parallel.resolve_threads(threads)
    c.room_for("band_sums", {"nlon*nlat": nlon * nlat}, 2 * nlon * nlat)
    glat, glon, clat, clon, coef_a, h = _real_vectors(
        ("grid_lat", "grid_lon", "center_lat", "center_lon", "coef", "h"),
        (glat, glon, clat, clon, coef_a, h))
    glat, glon, clat, clon = _coordinates(
        ((("grid_lat", glat), ("grid_lon", glon)), (("center_lat", clat), ("center_lon", clon))),
        degrees)
    c.level_table("h", h)
    lev = c.int32_vector("levels", lev)
    c.levels_in_table("levels", lev, m)
    wt = np.ones(nc, dtype=np.int32) if wt is None else c.int32_vector("weights", wt)

    fld = c.zeros("band_sums", max(nlon * nlat, 1))
    wsum = c.zeros("band_sums", max(nlon * nlat, 1))

    field_map = fld[: nlat * nlon].reshape((nlat, nlon))
    weight_map = wsum[: nlat * nlon].reshape((nlat, nlon))

    def tile(block: Tuple[Tuple[int, int], Tuple[int, int]]) -> None:
        (a, b), (i, k) = block
        cphi, phi, wphi, cosw = (_vector_zeros(nc) for _ in range(4))
        if (i, k) == (0, nlon):
            # Whole latitude rows: their stretch of the output, written in place.
            out_f, out_w = fld[a * nlon: b * nlon], wsum[a * nlon: b * nlon]
        else:
            out_f, out_w = np.zeros((b - a) * (k - i)), np.zeros((b - a) * (k - i))
        raw.sbf(out_f, out_w, 0.0, cphi, 0.0, phi, wphi, glat[a:b], glon[i:k], clat, clon,
                cosw, coef_a, 0.0, lev, wt, h, k - i, b - a, nc, lhi, llo)
        if (i, k) != (0, nlon):
            field_map[a:b, i:k] = out_f.reshape((b - a, k - i))
            weight_map[a:b, i:k] = out_w.reshape((b - a, k - i))

    _parallel.run_blocks(tile, _grid_tiles(nlat, nlon, BLOCKS_PER_THREAD * threads), threads)
    return BandSums(field_map, weight_map)


def _grid_tiles(nlat: int, nlon: int, wanted: int
                ) -> List[Tuple[Tuple[int, int], Tuple[int, int]]]:
    """About ``wanted`` tiles of the grid, each (latitude run, longitude run).

    Runs of longitudes over all latitudes first: a call shares each
    center's longitude-difference cosine down its grid columns, so cutting
    the latitudes would repeat those cosines in every tile (at 8 rows a
    tile the whole grid costs 1.7 times one call), while cutting the
    longitudes repeats nothing.  Runs are at least ``MIN_TILE_LONGITUDES``
    wide; only a grid too narrow for ``wanted`` such runs is cut in
    latitude as well.  A tile of every longitude is a contiguous stretch of
    the output, written in place; other tiles go through a small buffer.
    """
    if nlat <= 0 or nlon <= 0:
        return []
    columns = _parallel.split_range(nlon, wanted, MIN_TILE_LONGITUDES)
    rows = _parallel.split_range(nlat, -(-wanted // len(columns)))
    return [(r, col) for r in rows for col in columns]


def _band(llo: object, lhi: object, m: int) -> Tuple[int, int]:
    """The checked band llo + 1 .. lhi of a table of m levels."""
    llo = c.integer("llo", llo)
    lhi = m if lhi is None else c.integer("lhi", lhi)
    if llo < 0:
        raise ValueError(f"llo={llo} must be >= 0: the band llo+1..lhi starts at level 1 "
                         "at the lowest")
    if lhi > m:
        raise ValueError(f"lhi={lhi} exceeds the level table's length len(h)={m}")
    if llo > lhi:
        raise ValueError(f"llo={llo} exceeds lhi={lhi}: the band is llo+1..lhi; "
                         "pass llo == lhi for an empty band")
    return llo, lhi


# -- marking and clearing ------------------------------------------------------

class Marking(NamedTuple):
    """The result of :func:`mark_nearest`.

    Attributes
    ----------
    marks : ndarray of int32, shape (n,)
        The mark vector after the call (the caller's array itself when
        ``inplace=True``).
    nearest : ndarray of int64, shape (nb,), or None
        0-based index of the data point that boundary point i marked, -1
        where none lay within the radius; None unless ``report_nearest=True``.
    distance : ndarray, shape (nb,), or None
        That point's angular distance, radians; NaN where none; None unless
        ``report_nearest=True``.
    """
    marks: Ints
    nearest: Optional[npt.NDArray[np.int64]]
    distance: Optional[Reals]


class Clearing(NamedTuple):
    """The result of :func:`clear_marks`.

    Attributes
    ----------
    marks : ndarray of int32, shape (n,)
        The mark vector after the call.
    cleared : ndarray of bool, shape (n,)
        True where a mark equal to ``code`` was set to 0.
    """
    marks: Ints
    cleared: npt.NDArray[np.bool_]


def _selection_inputs(points: npt.ArrayLike, boundary: npt.ArrayLike, radius: object,
                      code: object, marks: Optional[npt.ArrayLike], inplace: bool
                      ) -> Tuple[Reals, Reals, int, int, float, int, Ints]:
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
    c.point_list_ranges("points", pts)
    c.point_list_ranges("boundary", bnd)
    return pts, bnd, n, nb, r, code, mark


def _radius(radius: object) -> float:
    r = c.finite_real("radius", radius)
    if r < 0:
        raise ValueError(f"radius={r} is negative: no point would lie within it")
    return r


def _code(code: object) -> int:
    v = c.int32("code", code)
    if v == 0:
        raise ValueError("code=0 is the unmarked value; pass a non-zero code")
    return v


def _marks(marks: Optional[npt.ArrayLike], n: int, inplace: bool) -> Ints:
    """The mark vector the routine will update: the caller's own array when
    inplace=True (checked to be exactly what the routine takes), otherwise a
    fresh int32 copy (zeros when marks is None)."""
    if marks is None:
        if inplace:
            raise ValueError("inplace=True needs a marks array to update")
        return np.zeros(n, dtype=np.int32)
    if inplace:
        _updatable_marks(marks)
    m = c.shaped("marks", marks, 1)
    if m.shape[0] != n:
        raise ValueError(f"marks has length {m.shape[0]} but points has {n} rows")
    converted = c.int32_vector("marks", m)
    return converted if inplace else np.array(converted, dtype=np.int32, copy=True)


def _updatable_marks(marks: object) -> None:
    """Refuse a mark vector that the routine could not update in place."""
    if not isinstance(marks, np.ndarray):
        raise ValueError("marks must be a numpy int32 array for inplace=True, "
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
        raise ValueError("marks cannot be updated in place: " + ", ".join(problems)
                         + "; pass inplace=False to get an updated copy")


def mark_nearest(points: npt.ArrayLike, boundary: npt.ArrayLike, radius: float, code: int,
                 marks: Optional[npt.ArrayLike] = None, *, exclusive: bool = False,
                 inplace: bool = False, report_nearest: bool = False) -> Marking:
    """Mark, for each boundary point, the nearest data point within a radius.

    For each boundary point in turn, the mark of the nearest data point
    within ``radius`` is set to ``code`` (``disboun_``; with
    ``exclusive=True`` ``sedisboun_``, where only data points whose mark is
    0 at that moment compete, so each boundary point claims a different
    data point).

    **Units: the points are in DEGREES, the radius in RADIANS**, as the
    routines take them.

    Parameters
    ----------
    points : array_like, shape (n, 2)
        Data points [latitude, longitude], degrees (latitudes in
        [-90, 90], longitudes in [-360, 360]).
    boundary : array_like, shape (nb, 2)
        Boundary points [latitude, longitude], degrees.
    radius : float
        Search radius, radians, finite and >= 0; a data point qualifies
        when its great-circle distance d <= radius.
    code : int
        The non-zero int32 mark to write.
    marks : array_like of int, shape (n,), optional
        The marks before the call (default all 0); with ``exclusive`` only
        the points marked 0 compete.
    exclusive : bool, optional
        Use ``sedisboun_`` (see above).
    inplace : bool, optional
        False (default): ``marks`` is left as it is and the result holds an
        updated copy.  True: ``marks`` must be a contiguous writable int32
        numpy array of length n, updated in place (and returned as
        ``Marking.marks``).
    report_nearest : bool, optional
        False (default): one call over all boundary points, and
        ``Marking.nearest`` and ``.distance`` are None.  True: one call per
        boundary point, which reports each one's nearest point and distance
        and gives the same marks, but repeats the routine's per-call work on
        the data points nb times (much slower for large n and nb).

    Returns
    -------
    Marking

    Raises
    ------
    ValueError
        For any bad argument, before any mark is written.

    Notes
    -----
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
    cosw, dist = _vector_zeros(n), _vector_zeros(n)
    if not report_nearest:
        if n > 0 and nb > 0:
            routine(pts, bnd, cosw, dist, 0.0, mark, 0.0, 0.0, r, 0, n, nb, code)
        return Marking(mark, None, None)

    nearest = np.full(nb, -1, dtype=np.int64)
    distance = np.full(nb, np.nan)
    if n == 0:
        return Marking(mark, nearest, distance)
    # One boundary point per call, each a 1 x 2 point list.  The routine's
    # passes are independent apart from the marks, which carry over from
    # call to call, so the marks are those of one call over every boundary
    # point, and each call's inear and dmin are that boundary point's
    # nearest point and distance.
    rows = np.ascontiguousarray(bnd)    # each row alone is then a contiguous 1 x 2 list
    for i in range(nb):
        out = routine(pts, rows[i:i + 1], cosw, dist, 0.0, mark, 0.0, 0.0, r, 0, n, 1, code)
        if out.inear > 0:
            nearest[i] = out.inear - 1
            distance[i] = out.dmin
    return Marking(mark, nearest, distance)


def clear_marks(points: npt.ArrayLike, boundary: npt.ArrayLike, radius: float, code: int,
                marks: npt.ArrayLike, *, inplace: bool = False) -> Clearing:
    """Set to 0 every mark equal to ``code`` near a boundary point (``seselc_``).

    A mark is cleared when its data point lies within ``radius`` of any
    boundary point.  **Units: the points are in DEGREES, the radius in
    RADIANS**, as the routine takes them.

    Parameters
    ----------
    points : array_like, shape (n, 2)
        Data points [latitude, longitude], degrees.
    boundary : array_like, shape (nb, 2)
        Boundary points [latitude, longitude], degrees.
    radius : float
        Clearing radius, radians, finite and >= 0 (d <= radius clears).
    code : int
        The non-zero int32 mark to clear; other marks are untouched.
    marks : array_like of int, shape (n,)
        The marks before the call.  Required: there is no default, since
        clearing an all-zero vector could do nothing (``None`` is refused).
    inplace : bool, optional
        False (default): ``marks`` is left as it is and the result holds an
        updated copy.  True: ``marks`` must be a contiguous writable int32
        numpy array of length n, updated in place.

    Returns
    -------
    Clearing

    Raises
    ------
    ValueError
        For any bad argument (``marks=None`` included), before any mark is
        written.
    """
    if marks is None:
        raise ValueError("marks=None: clear_marks needs the mark vector to clear "
                         "(an all-zero vector has no mark equal to a non-zero code)")
    pts, bnd, n, nb, r, code, mark = _selection_inputs(points, boundary, radius, code,
                                                        marks, inplace)
    had_code = mark == code
    if n > 0 and nb > 0:
        cosw, dist = _vector_zeros(n), _vector_zeros(n)
        raw.seselc(pts, bnd, cosw, dist, mark, 0.0, 0.0, r, n, nb, code)
    return Clearing(mark, had_code & (mark == 0))
