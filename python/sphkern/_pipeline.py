"""The steps of the multi-resolution fit, as pure functions.

These are the pieces that :func:`sphkern.fit` (in memory) and
:mod:`sphkern.dask` (distributed) put together, in the order
``docs/pipeline.md`` fixes for every host:

1. :func:`plan_levels`      the level table: kernel parameter, node count,
                            reach and minimum separation of each level
2. :func:`fibonacci_nodes`  a level's node set (a Fibonacci lattice)
3. :func:`choose_centers`   the centers: each node claims its nearest free
                            observation (``sedisboun_``), crowding claims
                            are released (``seselc_``)
4. :func:`design_block`     the kernel block of some observations (``ls_``)
5. :func:`reduce_block`     the ``(p+1) x (p+1)`` triangle ``R_aug`` of the
                            weighted QR factorisation of one block, and
   :func:`merge_reduced`    the triangle of several blocks from theirs
6. :func:`solve_reduced`    coefficients, ridge weight (given or by exact
                            GCV), effective degrees of freedom, residual sum
                            of squares and what the posterior needs
7. :func:`posterior_covariance`, :func:`standard_errors`

Everything here is deterministic: the same inputs give the same bits.  No
function starts threads; :func:`reduce_observations` is the one helper that
runs blocks concurrently, and its results do not depend on its ``threads``.

Units: the point lists of the center choice are degrees (the marking
routines' convention), the design and the grid take radians, radii are
radians.
"""

from __future__ import annotations

import ctypes
import math
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Callable, List, NamedTuple, Optional, Sequence, Union

import numpy as np

from . import raw
from ._loader import library

__all__ = ["LevelPlan", "Centers", "Solution", "RADIANS_PER_DEGREE", "BLOCK_ROWS",
           "plan_levels", "fibonacci_nodes", "wrap_longitude", "choose_centers",
           "explicit_centers", "design_block", "reduce_block", "merge_reduced",
           "reduce_observations", "energy_matrix", "solve_reduced", "gcv_score",
           "posterior_covariance", "standard_errors", "blas_single_thread"]

#: Degrees to radians: the double nearest pi / 180, the same multiplication
#: in every host (C++ ``PI / 180.0``, R ``pi / 180``).
RADIANS_PER_DEGREE = np.pi / 180.0

#: Observations per block of the design and the reduction.  Fixed, never
#: derived from the thread count: the blocks and their merge order are what
#: make the bits independent of ``threads``.
BLOCK_ROWS = 2048

#: Blocks reduced per round before merging into the running triangle (it
#: bounds the memory held in triangles, whatever the number of blocks);
#: fewer for large systems, so that a round's triangles stay within
#: ROUND_BYTES.  Both depend on the number of centers only, never on threads.
ROUND_BLOCKS = 64
ROUND_BYTES = 2 ** 31

_dp = ctypes.POINTER(ctypes.c_double)
_ip = ctypes.POINTER(ctypes.c_int32)


# -- levels -------------------------------------------------------------------

class LevelPlan(NamedTuple):
    """One resolution level of the fit.

    level    1-based level, also the mark code of its centers and its index
             into the ``h`` table
    h        kernel parameter (larger: narrower kernel)
    nodes    node count of the level's Fibonacci lattice
    spacing  typical node spacing, ``sqrt(4 pi / nodes)`` radians
    reach    a node claims an observation at most this far away (radians)
    min_sep  the level's centers are kept at least this far apart (radians)
    """
    level: int
    h: float
    nodes: int
    spacing: float
    reach: float
    min_sep: float


def plan_levels(levels: int = 3, nodes: Union[int, Sequence[int]] = 40, thin: float = 0.35,
                h: Optional[Sequence[float]] = None) -> List[LevelPlan]:
    """The level table of the fit.

    Parameters
    ----------
    levels : int
        Number of levels L (ignored when ``h`` is given: then ``len(h)``).
    nodes : int or sequence of int
        Node count of level 1, four times more per level
        (``int(min(1e8, nodes * 4**(l-1)))``); or one count per level.
    thin : float
        Minimum center separation of a level, in node spacings.
    h : sequence of float, optional
        Explicit kernel parameters, one per level, each in [0, 1); default
        ``h_l = 1 - 2**-l``.

    Returns
    -------
    list of LevelPlan
    """
    if h is not None:
        table = [float(v) for v in h]
        if not table:
            raise ValueError("h must list at least one level's kernel parameter")
        for k, v in enumerate(table):
            if not (0.0 <= v < 1.0):
                raise ValueError(f"h[{k}]={v} must lie in [0, 1)")
        levels = len(table)
    else:
        if isinstance(levels, bool) or not isinstance(levels, (int, np.integer)) or not 1 <= levels <= 12:
            raise ValueError(f"levels={levels!r} must be an integer from 1 to 12")
        table = [1.0 - math.ldexp(1.0, -l) for l in range(1, levels + 1)]
    if np.ndim(nodes) == 0:
        if isinstance(nodes, bool) or not isinstance(nodes, (int, np.integer)) or nodes < 1:
            raise ValueError(f"nodes={nodes!r} must be a positive integer")
        # The demo's arithmetic: an int times a double power of four, capped.
        counts = [int(min(1e8, int(nodes) * math.pow(4.0, l - 1))) for l in range(1, levels + 1)]
    else:
        counts = [int(v) for v in nodes]
        if len(counts) != levels or min(counts) < 1:
            raise ValueError(f"nodes={list(nodes)!r} must give one positive count per level "
                             f"({levels} levels)")
    thin = float(thin)
    if not (thin >= 0.0 and math.isfinite(thin)):
        raise ValueError(f"thin={thin!r} must be a finite number >= 0")
    plan = []
    for l, (hl, n) in enumerate(zip(table, counts), start=1):
        spacing = math.sqrt(4.0 * math.pi / n)
        plan.append(LevelPlan(l, hl, n, spacing, 0.75 * spacing, thin * spacing))
    return plan


def fibonacci_nodes(n: int) -> np.ndarray:
    """``n`` nearly uniform points on the sphere, a Fibonacci lattice, as an
    ``(n, 2)`` Fortran-ordered point list in degrees (column 0 latitudes).

    ``lat_k = asin(1 - (2k+1)/n) / (pi/180)`` and
    ``lon_k = fmod(k * golden, 360) - 180`` with
    ``golden = 180 (3 - sqrt 5)``.  The arcsine is the platform libm's
    (``math.asin``, one call per node), not numpy's own, so the nodes have
    the demo's bits; ``fmod`` is exact in any implementation.
    """
    golden = 180.0 * (3.0 - math.sqrt(5.0))
    k = np.arange(n, dtype=np.float64)
    z = 1.0 - (2.0 * k + 1.0) / n
    nodes = np.empty((n, 2), dtype=np.float64, order="F")
    nodes[:, 0] = [math.asin(v) for v in z.tolist()]
    nodes[:, 0] /= RADIANS_PER_DEGREE
    nodes[:, 1] = np.fmod(k * golden, 360.0) - 180.0
    return nodes


def wrap_longitude(lon_deg: np.ndarray) -> np.ndarray:
    """Longitudes outside [-180, 180] wrapped into it
    (``lon - 360 floor((lon + 180) / 360)``); those inside are kept as they
    are, so 180 stays 180."""
    lon = np.asarray(lon_deg, dtype=np.float64)
    outside = (lon < -180.0) | (lon > 180.0)
    if not outside.any():
        return lon
    wrapped = lon.copy()
    wrapped[outside] = lon[outside] - 360.0 * np.floor((lon[outside] + 180.0) / 360.0)
    return wrapped


# -- centers ------------------------------------------------------------------

class Centers(NamedTuple):
    """The centers of a fit, ordered by level, then by observation.

    lat_deg, lon_deg  (p,) places, degrees
    lat_rad, lon_rad  (p,) the same in radians (``deg * (pi / 180)``)
    level             (p,) int32 levels, 1-based into the ``h`` table
    index             (p,) int64 observation each center sits on (-1 for
                      explicit centers)
    claimed, released, kept
                      per level: observations claimed by the nodes, claims
                      released for crowding, centers kept (empty for
                      explicit centers)
    """
    lat_deg: np.ndarray
    lon_deg: np.ndarray
    lat_rad: np.ndarray
    lon_rad: np.ndarray
    level: np.ndarray
    index: np.ndarray
    claimed: tuple = ()
    released: tuple = ()
    kept: tuple = ()

    @property
    def size(self) -> int:
        return int(self.level.shape[0])


def choose_centers(lat_deg: np.ndarray, lon_deg: np.ndarray,
                   plan: Sequence[LevelPlan]) -> Centers:
    """The centers, level by level, exactly as the demo chooses them.

    For each level in order (mark code = level): every node of the level's
    lattice marks its nearest still unmarked observation within ``reach``
    (``sedisboun_``, so no observation serves two levels); then the
    observations are walked in index order, each one still marked with the
    code is kept (marked ``-code`` for the walk) and ``seselc_`` releases
    every other claim of the level within ``min_sep`` of it.  Afterwards
    the keepers get the code back.

    Parameters
    ----------
    lat_deg, lon_deg : (n,) float64
        Observation places in degrees, longitudes already wrapped.
    plan : sequence of LevelPlan

    Returns
    -------
    Centers
    """
    lat = np.ascontiguousarray(lat_deg, dtype=np.float64)
    lon = np.ascontiguousarray(lon_deg, dtype=np.float64)
    n = lat.shape[0]
    pts = np.empty((n, 2), dtype=np.float64, order="F")
    pts[:, 0], pts[:, 1] = lat, lon
    mark = np.zeros(max(n, 1), dtype=np.int32)
    cosw = np.zeros(max(n, 1))
    dist = np.zeros(max(n, 1))
    claimed, released, kept = [], [], []
    lib = library()
    here = np.zeros(2)  # a 1 x 2 point list: the keeper's degrees
    bcolat, bnlon, one = ctypes.c_double(0.0), ctypes.c_double(0.0), ctypes.c_int32(1)
    here_p = here.ctypes.data_as(_dp)
    for lp in plan:
        code = lp.level
        nodes = fibonacci_nodes(lp.nodes)
        raw.sedisboun(pts, nodes, cosw, dist, 0.0, mark, 0.0, 0.0, lp.reach, 0, n, lp.nodes, code)
        candidates = np.flatnonzero(mark[:n] == code)
        claimed.append(int(candidates.size))
        # The thinning walk.  seselc_ clears only marks equal to the code,
        # and each point's distance to the keeper is computed on its own, so
        # calling it on the level's claimed observations alone (a point list
        # of those rows, with their marks) clears exactly what a call on all
        # observations would: the same marks, in a fraction of the time.
        k = candidates.size
        sub = np.empty((max(k, 1), 2), dtype=np.float64, order="F")
        sub[:k, 0], sub[:k, 1] = lat[candidates], lon[candidates]
        sub_mark = np.full(max(k, 1), code, dtype=np.int32)
        sub_cosw, sub_dist = np.zeros(max(k, 1)), np.zeros(max(k, 1))
        sub_p, sub_mark_p = sub.ctypes.data_as(_dp), sub_mark.ctypes.data_as(_ip)
        cosw_p, dist_p = sub_cosw.ctypes.data_as(_dp), sub_dist.ctypes.data_as(_dp)
        radius, code_c, k_c = ctypes.c_double(lp.min_sep), ctypes.c_int32(code), ctypes.c_int32(k)
        # In index order: a claim released by an earlier keeper is skipped,
        # exactly as the demo's loop over every observation skips it.
        for i in range(k):
            if sub_mark[i] != code:
                continue
            sub_mark[i] = -code
            here[0], here[1] = sub[i, 0], sub[i, 1]
            lib.seselc_(sub_p, here_p, cosw_p, dist_p, sub_mark_p, ctypes.byref(bcolat),
                        ctypes.byref(bnlon), ctypes.byref(radius), ctypes.byref(k_c),
                        ctypes.byref(one), ctypes.byref(code_c))
        sub_mark[sub_mark == -code] = code
        mark[candidates] = sub_mark[:k]
        kept.append(int(np.count_nonzero(mark[:n] == code)))
        released.append(claimed[-1] - kept[-1])
    order = []
    for lp in plan:
        order.append(np.flatnonzero(mark[:n] == lp.level))
    index = np.concatenate(order) if order else np.zeros(0, dtype=np.int64)
    level = mark[index].astype(np.int32)
    clat, clon = lat[index], lon[index]
    return Centers(clat, clon, clat * RADIANS_PER_DEGREE, clon * RADIANS_PER_DEGREE, level,
                   index.astype(np.int64), tuple(claimed), tuple(released), tuple(kept))


def explicit_centers(lat_deg, lon_deg, level, n_levels: int) -> Centers:
    """Centers a user brings: places in degrees and 1-based levels into the
    ``h`` table of ``n_levels`` entries.  Ordered by level, then as given
    (a stable sort), the order the chosen centers have."""
    lat = np.asarray(lat_deg, dtype=np.float64).ravel()
    lon = np.asarray(lon_deg, dtype=np.float64).ravel()
    lev = np.asarray(level).ravel()
    if not (lat.shape == lon.shape == lev.shape):
        raise ValueError(f"centers: latitude, longitude and level lengths differ "
                         f"({lat.size}, {lon.size}, {lev.size})")
    if lat.size == 0:
        raise ValueError("centers: at least one center is needed")
    if not (np.all(np.isfinite(lat)) and np.all(np.isfinite(lon))):
        raise ValueError("centers: latitudes and longitudes must be finite")
    if np.any(np.abs(lat) > 90.0):
        bad = int(np.flatnonzero(np.abs(lat) > 90.0)[0])
        raise ValueError(f"centers: latitude {lat[bad]} (center {bad}) lies outside [-90, 90]")
    if not np.issubdtype(lev.dtype, np.integer) and not np.all(lev == np.round(lev)):
        raise ValueError("centers: levels must be integers")
    lev = lev.astype(np.int64)
    if lev.min() < 1 or lev.max() > n_levels:
        raise ValueError(f"centers: levels must lie in 1..{n_levels} (the level table), "
                         f"got {lev.min()}..{lev.max()}")
    lon = wrap_longitude(lon)
    order = np.argsort(lev, kind="stable")
    lat, lon, lev = lat[order], lon[order], lev[order].astype(np.int32)
    return Centers(lat, lon, lat * RADIANS_PER_DEGREE, lon * RADIANS_PER_DEGREE, lev,
                   np.full(lat.size, -1, dtype=np.int64))


# -- design and reduction --------------------------------------------------------

def design_block(obs_lat_rad: np.ndarray, obs_lon_rad: np.ndarray, centers: Centers,
                 h: np.ndarray) -> np.ndarray:
    """The ``(rows, p)`` Fortran-ordered kernel block of some observations:
    ``X[j, i]`` is center ``i``'s basis function at observation ``j``
    (``ls_``).  One routine call, on arrays of its own: safe to run for
    disjoint blocks on several threads at once."""
    olat = np.ascontiguousarray(obs_lat_rad, dtype=np.float64)
    olon = np.ascontiguousarray(obs_lon_rad, dtype=np.float64)
    h = np.ascontiguousarray(h, dtype=np.float64)
    q, p = olat.shape[0], centers.size
    x = np.zeros(max(q * p, 1))
    kern = np.zeros(max(q * p, 1))
    cosw = np.zeros(max(q * p, 1))
    raw.ls(x, kern, centers.lat_rad, centers.lon_rad, olat, olon, cosw, centers.level, h,
           p, q, h.shape[0])
    return x[: q * p].reshape((q, p), order="F")


_LAPACK = []


def _dtpqrt():
    """LAPACK's ``dtpqrt_`` from the LAPACK numpy itself loaded (the same
    shared object, so the BLAS thread limits below apply to it), called by
    ctypes, which lets go of the GIL during the call: blocks on several
    threads then factorise at once.  scipy's wrapper keeps the GIL."""
    if not _LAPACK:
        import ctypes.util
        routine = None
        for name in ("liblapack.so.3", ctypes.util.find_library("lapack")):
            if not name:
                continue
            try:
                routine = ctypes.CDLL(name).dtpqrt_
                break
            except (OSError, AttributeError):
                continue
        _LAPACK.append(routine)
    return _LAPACK[0]


def _tpqrt(top: np.ndarray, below: np.ndarray, trapezoid_rows: int) -> np.ndarray:
    """The upper triangle of the QR factorisation of ``[top; below]``, top
    an ``(n, n)`` upper triangle (LAPACK ``dtpqrt``, which never touches
    the zeros below ``top``'s diagonal, nor those of ``below`` beneath its
    first ``trapezoid_rows`` rows when it is upper trapezoidal)."""
    n = top.shape[1]
    m = below.shape[0]
    nb = max(1, min(64, n))
    routine = _dtpqrt()
    if routine is None:  # pragma: no cover - every LAPACK since 3.4 has it
        from scipy.linalg import lapack
        a, _, _, info = lapack.dtpqrt(trapezoid_rows, nb, top, below)
    else:
        a = np.array(top, dtype=np.float64, order="F", copy=True)
        b = np.array(below, dtype=np.float64, order="F", copy=True)
        t = np.zeros((nb, n), order="F")
        work = np.zeros(max(1, nb * n))
        ints = [ctypes.c_int(v) for v in (m, n, trapezoid_rows, nb, max(1, n), max(1, m), nb)]
        info_c = ctypes.c_int(0)
        M, N, L, NB, LDA, LDB, LDT = (ctypes.byref(v) for v in ints)
        routine(M, N, L, NB, a.ctypes.data_as(_dp), LDA, b.ctypes.data_as(_dp), LDB,
                t.ctypes.data_as(_dp), LDT, work.ctypes.data_as(_dp), ctypes.byref(info_c))
        info = info_c.value
    if info != 0:
        raise RuntimeError(f"LAPACK dtpqrt failed, info = {info}")
    return np.asfortranarray(np.triu(a))


def reduce_block(X: np.ndarray, y_anomaly: np.ndarray, w: Optional[np.ndarray] = None) -> np.ndarray:
    """``R_aug``, the ``(p+1) x (p+1)`` upper triangle of the QR
    factorisation of ``[sqrt(w) X | sqrt(w) y]`` for one block.

    With ``R_aug = [[R, z], [0, rho]]``: ``R'R = X'WX``,
    ``R'z = X'W y`` and ``rho^2`` the block's least-squares residual.
    ``y_anomaly`` is the values minus the fit's weighted mean.  A block of
    fewer rows than ``p + 1`` gives a triangle with zero rows at the
    bottom.  Signs are LAPACK's Householder ones; ``R'R`` is what counts.
    """
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y_anomaly, dtype=np.float64)
    q, p = X.shape
    a = np.empty((q, p + 1), order="F")
    if w is None:
        a[:, :p], a[:, p] = X, y
    else:
        sw = np.sqrt(np.asarray(w, dtype=np.float64))
        a[:, :p] = X * sw[:, None]
        a[:, p] = y * sw
    # The QR factorisation of [0; a]: the zero triangle on top gives the
    # triangle of a itself, padded with zero rows when a is short.
    return _tpqrt(np.zeros((p + 1, p + 1), order="F"), a, 0)


def merge_reduced(triangles: Sequence[np.ndarray]) -> np.ndarray:
    """The ``R_aug`` of the union of blocks, from theirs: the triangle of
    the QR factorisation of the triangles stacked in the order given,
    folded in from the first (the order fixes the bits).  Each fold is a
    triangle-on-triangle factorisation, about a fifth of the work of
    factorising the stacked pair as a dense matrix."""
    triangles = list(triangles)
    running = np.asfortranarray(triangles[0])
    for t in triangles[1:]:
        running = _tpqrt(running, np.asfortranarray(t), t.shape[0])
    return running


#: Reduced systems up to this size are decomposed on one BLAS thread.
SOLVE_SINGLE_THREAD = 1500


@contextmanager
def _nothing():
    yield


@contextmanager
def blas_single_thread():
    """Hold the BLAS/LAPACK to one thread inside the block.

    Several blocks are reduced at once, each on one thread, so the
    threads of the fit are the parallelism; a single-threaded LAPACK also
    gives the same bits for a block whatever else runs.  Without
    threadpoolctl the BLAS keeps its own setting (the bits are still those
    of one fixed BLAS configuration)."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # pragma: no cover - threadpoolctl is a dependency
        yield
        return
    with threadpool_limits(limits=1, user_api="blas"):
        yield


def reduce_observations(lat_rad: np.ndarray, lon_rad: np.ndarray, y_anomaly: np.ndarray,
                        w: Optional[np.ndarray], centers: Centers, h: np.ndarray,
                        threads: int = 1, block_rows: int = BLOCK_ROWS,
                        progress: Optional[Callable[[int, int], None]] = None) -> np.ndarray:
    """``R_aug`` of all observations, block by block on ``threads`` threads.

    The observations are cut into consecutive blocks of ``block_rows``
    (fixed, not derived from ``threads``); each block's design
    (:func:`design_block`) and triangle (:func:`reduce_block`) are computed
    on one thread with the BLAS held to one thread; the triangles of each
    round of ``ROUND_BLOCKS`` blocks are merged pairwise in a fixed tree and
    each round's triangle is merged into the running one in order.  The
    result is therefore bit for bit the same for any ``threads``.

    ``progress(done_rows, total_rows)`` is called after each round.
    """
    q = lat_rad.shape[0]
    starts = list(range(0, q, block_rows))
    triangle_bytes = 8 * (centers.size + 1) ** 2
    round_blocks = max(2, min(ROUND_BLOCKS, ROUND_BYTES // triangle_bytes))

    def block(s):
        e = min(s + block_rows, q)
        X = design_block(lat_rad[s:e], lon_rad[s:e], centers, h)
        return reduce_block(X, y_anomaly[s:e], None if w is None else w[s:e])

    running = None
    with blas_single_thread(), ThreadPoolExecutor(max_workers=max(1, threads)) as pool:
        for r0 in range(0, len(starts), round_blocks):
            layer = list(pool.map(block, starts[r0:r0 + round_blocks]))
            # Pairwise tree over the round's blocks, in index order.
            while len(layer) > 1:
                pairs = [layer[k:k + 2] for k in range(0, len(layer), 2)]
                layer = list(pool.map(merge_reduced, pairs))
            running = layer[0] if running is None else merge_reduced([running, layer[0]])
            if progress is not None:
                progress(min(q, (r0 + round_blocks) * block_rows), q)
    return running


def energy_matrix(centers: Centers, h: np.ndarray) -> np.ndarray:
    """``K``, the kernel covariance of the centers (``cov_``): ``c'Kc`` is
    sqrt(2) times the integral over the sphere of the fitted field's square
    (its energy)."""
    from ._api import covariance
    return np.array(covariance(centers.lat_rad, centers.lon_rad, centers.level, h).matrix,
                    order="F")


# -- the solve ----------------------------------------------------------------

class Solution(NamedTuple):
    """What the solve of the reduced system gives.

    coef        (p,) coefficients of the centers
    lam         ridge weight used (the penalty is ``lam**2 |c|^2``)
    by_gcv      True when ``lam`` was chosen by generalised cross-validation
    gcv_lam, gcv_score
                (61,) the GCV curve on the search grid (empty when ``lam``
                was given)
    edf         effective degrees of freedom, the trace of the hat matrix
    rss         weighted residual sum of squares at the observations
    sigma2      ``rss / (q - edf)`` (NaN when ``q <= edf``)
    q           number of observations
    G           energy weight
    basis, denom
                the posterior in factored form:
                ``(R'R + lam^2 I + G K)^-1 = basis diag(1 / (denom)) basis'``
    """
    coef: np.ndarray
    lam: float
    by_gcv: bool
    gcv_lam: np.ndarray
    gcv_score: np.ndarray
    edf: float
    rss: float
    sigma2: float
    q: int
    G: float
    basis: np.ndarray
    denom: np.ndarray


class _Spectral(NamedTuple):
    # The reduced system in a basis where every lambda is a diagonal solve:
    # c(lam) = basis @ (num / (ev + lam^2)); edf(lam) = sum(lev / (ev + lam^2)).
    basis: np.ndarray
    ev: np.ndarray      # eigenvalues of R'R + G K (s_i^2 when G = 0)
    num: np.ndarray     # basis' R'z
    lev: np.ndarray     # diag(basis' R'R basis)
    R: np.ndarray
    z: np.ndarray
    rho2: float
    uz: Optional[np.ndarray]  # U'z when G = 0, for the closed-form RSS
    top: float          # s_max, or sqrt(max m)


def _spectral(R_aug: np.ndarray, G: float, K: Optional[np.ndarray]) -> _Spectral:
    p = R_aug.shape[0] - 1
    R, z, rho2 = R_aug[:p, :p], R_aug[:p, p], float(R_aug[p, p]) ** 2
    if G == 0.0:
        U, s, Vt = np.linalg.svd(R)
        ev = s * s
        uz = U.T @ z
        return _Spectral(Vt.T, ev, s * uz, ev, R, z, rho2, uz, float(s.max()) if p else 0.0)
    A = R.T @ R + G * K
    A = 0.5 * (A + A.T)
    m, Q = np.linalg.eigh(A)
    m = np.maximum(m, 0.0)  # a covariance plus a Gram matrix: negatives are rounding
    RQ = R @ Q
    return _Spectral(Q, m, Q.T @ (R.T @ z), np.einsum("ij,ij->j", RQ, RQ), R, z, rho2, None,
                     math.sqrt(float(m.max())) if p else 0.0)


def _edf_rss(sp: _Spectral, lam: float):
    d = sp.ev + lam * lam
    edf = float(np.sum(sp.lev / d))
    if sp.uz is not None:
        shrink = (lam * lam) / d
        rss = float(np.sum((shrink * sp.uz) ** 2)) + sp.rho2
    else:
        c = sp.basis @ (sp.num / d)
        r = sp.z - sp.R @ c
        rss = float(r @ r) + sp.rho2
    return edf, rss


def gcv_score(q: int, edf: float, rss: float) -> float:
    """``GCV = q RSS / (q - edf)^2`` (infinite when ``edf >= q``)."""
    return q * rss / (q - edf) ** 2 if q > edf else math.inf


def _gcv_search(sp: _Spectral, q: int):
    """The 61-point grid ``s_max 10^t``, ``t = -6, -5.9, .., 0``, then a
    golden-section search on ``log10 lam`` between the best point's
    neighbours, to a width of 1e-6."""
    ts = np.array([(k - 60) / 10.0 for k in range(61)])
    top = sp.top if sp.top > 0 else 1.0
    lams = top * 10.0 ** ts
    scores = np.array([gcv_score(q, *_edf_rss(sp, float(l))) for l in lams])
    best = int(np.argmin(scores))
    lo = math.log10(top) + ts[max(best - 1, 0)]
    hi = math.log10(top) + ts[min(best + 1, 60)]

    def f(t):
        return gcv_score(q, *_edf_rss(sp, 10.0 ** t))

    g = (math.sqrt(5.0) - 1.0) / 2.0
    a, b = lo, hi
    c, d = b - g * (b - a), a + g * (b - a)
    fc, fd = f(c), f(d)
    while b - a > 1e-6:
        if fc <= fd:
            b, d, fd = d, c, fc
            c = b - g * (b - a)
            fc = f(c)
        else:
            a, c, fc = c, d, fd
            d = a + g * (b - a)
            fd = f(d)
    t = 0.5 * (a + b)
    lam = 10.0 ** t
    # Never worse than the best grid point (the curve may be flat or kinked).
    if f(t) > scores[best]:
        lam = float(lams[best])
    return lam, lams, scores


def solve_reduced(R_aug: np.ndarray, q: int, lam: Union[str, float] = "gcv", G: float = 0.0,
                  K: Optional[np.ndarray] = None) -> Solution:
    """Coefficients minimising
    ``||W^(1/2)(y - ybar - X c)||^2 + lam^2 ||c||^2 + G c'Kc`` from the
    reduced triangle alone.

    Parameters
    ----------
    R_aug : ((p+1), (p+1)) ndarray
        From :func:`reduce_block` / :func:`merge_reduced` /
        :func:`reduce_observations`.
    q : int
        Number of observations.
    lam : "gcv" or float
        Ridge weight (>= 0), or ``"gcv"`` to choose it by exact generalised
        cross-validation from one decomposition (an SVD of ``R`` when
        ``G = 0``; otherwise an eigendecomposition of ``R'R + G K``).
    G : float
        Energy weight (>= 0); ``K`` is then required (:func:`energy_matrix`).

    Returns
    -------
    Solution
    """
    G = float(G)
    if not (G >= 0.0 and math.isfinite(G)):
        raise ValueError(f"G={G!r} must be a finite number >= 0")
    if G > 0.0 and K is None:
        raise ValueError("G > 0 needs K, the kernel covariance of the centers")
    R_aug = np.asarray(R_aug, dtype=np.float64)
    # A small system is decomposed on one BLAS thread: as fast as many
    # threads at this size on an idle machine, many times faster on a busy
    # one (the BLAS's threads wait for each other), and its bits then do
    # not depend on the machine's core count.  A large one uses the BLAS's
    # own threads.  Neither depends on the fit's threads=.
    with (blas_single_thread() if R_aug.shape[0] <= SOLVE_SINGLE_THREAD else _nothing()):
        sp = _spectral(R_aug, G, K)
    if isinstance(lam, str):
        if lam != "gcv":
            raise ValueError(f"lam={lam!r} must be a number >= 0 or 'gcv'")
        lam_v, gl, gs = _gcv_search(sp, q)
        by_gcv = True
    else:
        lam_v = float(lam)
        if not (lam_v >= 0.0 and math.isfinite(lam_v)):
            raise ValueError(f"lam={lam!r} must be a finite number >= 0 or 'gcv'")
        gl, gs, by_gcv = np.zeros(0), np.zeros(0), False
    d = sp.ev + lam_v * lam_v
    with np.errstate(divide="ignore", invalid="ignore"):
        coef = sp.basis @ (sp.num / d)
    edf, rss = _edf_rss(sp, lam_v)
    sigma2 = rss / (q - edf) if q > edf else math.nan
    return Solution(coef, lam_v, by_gcv, gl, gs, edf, rss, sigma2, q, G, sp.basis, d)


def posterior_covariance(sol: Solution) -> np.ndarray:
    """``Sigma = sigma^2 (R'R + lam^2 I + G K)^-1``: the posterior
    covariance of the coefficients under the prior
    ``c ~ N(0, sigma^2 (lam^2 I + G K)^-1)``."""
    B = sol.basis
    return sol.sigma2 * (B / sol.denom) @ B.T


def standard_errors(sol: Solution, X: np.ndarray) -> np.ndarray:
    """Standard errors of the fitted field at points with design rows
    ``X`` (``(rows, p)``, from :func:`design_block`):
    ``sqrt(k' Sigma k)`` per row.  The error of the field, not of a new
    observation (add ``sigma2 / w`` for that)."""
    T = np.asarray(X) @ sol.basis
    return np.sqrt(sol.sigma2 * np.einsum("ij,ij->i", T, T / sol.denom))
