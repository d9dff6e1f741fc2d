"""The fit's rules and steps, as pure functions: the pipeline every host runs.

:func:`sphkern.fit` (in memory) and :mod:`sphkern.dask` (distributed) put
these together, in the order ``docs/pipeline.md`` fixes for every host, and
own no rule of their own (``docs/python-layers.md``):

0. The inputs, checked once (from the pipeline's first module,
   ``sphkern._inputs``, exported here): :func:`observations` (or, chunk by
   chunk, :func:`faults`, :func:`merged_faults` and :func:`refuse`), the
   weighted mean from exact sums (:func:`mean_sums`, :func:`mean_of`,
   :func:`weighted_mean`), places to predict at (:func:`points`), grid
   axes and coordinates, level bands, and the memory of each step.
1. :func:`plan_levels` (:func:`level_options` for the fit's options): the
   level table, kernel parameter, node count, reach and minimum
   separation of each level.
2. :func:`fibonacci_nodes`: a level's node set, a Fibonacci lattice.
3. :func:`choose_centers`: each node claims its nearest free observation
   (``sedisboun_``), crowding claims are released (``seselc_``); or
   :func:`given_centers`.
4. :func:`design_block`: the kernel block of some observations (``ls_``).
5. The reduction, by QR, not the normal equations (``docs/pipeline.md``
   gives the evidence): :func:`reduce_leaf` folds a leaf's observations
   into its ``(p+1) x (p+1)`` triangle ``R_aug``, :func:`merge_into`
   merges two, on the tree of :func:`merge_plan`; :func:`reduce_observations`
   runs it all on threads in leaves of :func:`leaf_rows`;
   :func:`reduce_block` and :func:`merge_reduced` are the same for a
   single block and a list; :func:`bin_observations` optionally first
   averages the observations in small cells (off by default).
6. :func:`solve_reduced`: coefficients, ridge weight (given or by exact
   GCV), effective degrees of freedom, residual sum of squares and what
   the posterior needs.
7. :func:`posterior_covariance`, :func:`standard_errors`,
   :func:`block_values`.

Everything here is deterministic: the same inputs give the same bits.
Only :func:`reduce_observations`, and :func:`reduce_block` and
:func:`merge_reduced` given ``threads > 1``, start threads, and their
results do not depend on how many.  The BLAS thread count is taken in one
place, :func:`blas_threads`, safe under concurrent fits.

Units: the point lists of the center choice are degrees (the marking
routines' convention), the design and the grid take radians, radii are
radians; degrees become radians by one multiplication by
:data:`RADIANS_PER_DEGREE`.
"""

from __future__ import annotations

import itertools
import math
import threading
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
from scipy.spatial import cKDTree
# Imported here, not when first needed: a module's first import loads shared
# objects, and doing that inside a fit while another thread's fit walks the
# loaded objects (the BLAS limit) could deadlock the two.
from scipy.linalg import eigh, solve_triangular

from . import _checks as c
from . import raw
from ._api import covariance as _covariance
from ._inputs import *  # noqa: F401,F403  (the checked inputs, part of this module's face)
from ._inputs import RADIANS_PER_DEGREE, Band, numbers, wrap_longitude  # noqa: F401
from ._inputs import __all__ as _inputs_names
from ._lapack import (fold_into, singular_values_projected, tpqrt, upper_invert,
                      upper_inverse_chunks)
from ._parallel import MergePlan, default_threads, run_merge_tree

__all__ = ["LevelPlan", "Centers", "Solution", "RADIANS_PER_DEGREE", "BLOCK_ROWS",
           "plan_levels", "fibonacci_nodes", "node_band", "wrap_longitude", "choose_centers", "CenterWalk",
           "explicit_centers", "design_block", "reduce_block", "merge_reduced",
           "merge_plan", "leaf_blocks", "reduction_plan", "reduction_bytes", "held_triangles",
           "reduce_observations", "Binned", "bin_observations", "CellSums", "cell_sums", "cells_of", "unbin_triangle", "energy_matrix", "solve_reduced", "score_reduced", "ReducedScore", "solve_by_level", "level_scales", "gcv_score",
           "ridge_triangle", "checked_penalties", "posterior_covariance", "standard_errors", "blas_single_thread",
           "blas_threads", "round_leaves", "leaf_rows", "reduce_leaf", "merge_into",
           "level_options", "given_centers", "subset_centers", "room_for_centers",
           "reduction_elements", "block_elements", "solve_elements", "room_for_fit", "check_counts", "fit_settings",
           "block_values", "thread_pool", "GRID_POINT", "SE_POINT", "BAND_POINT", "PREDICT_POINT", "design_work"]
__all__ += [n for n in _inputs_names if n not in __all__]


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

#: A leaf of the reduction holds at least this many times p + 1 rows
#: (:func:`leaf_blocks`).
LEAF_ROWS_PER_CENTER = 4

#: Leaves are made at once only while their triangles fit in this many
#: bytes (at least one leaf): the reduction's memory is then a few
#: triangles, not one per thread.
REDUCE_TRIANGLE_BYTES = 2 ** 30

#: Rows of a design block built per task when threads are to spare.
DESIGN_PART_ROWS = 256


# -- levels -------------------------------------------------------------------

class LevelPlan(NamedTuple):
    """One resolution level of the fit.

    Attributes
    ----------
    level : int
        1-based level, also the mark code of its centers and its index into
        the ``h`` table.
    h : float
        Kernel parameter (larger: narrower kernel).
    nodes : int
        Node count of the level's Fibonacci lattice.
    spacing : float
        Typical node spacing, ``sqrt(4 pi / nodes)`` radians.
    reach : float
        A node claims an observation at most this far away (radians).
    min_sep : float
        The level's centers are kept at least this far apart (radians).
    """
    level: int
    h: float
    nodes: int
    spacing: float
    reach: float
    min_sep: float


def plan_levels(levels: int = 3, nodes: Union[int, Sequence[int]] = 40, thin: float = 0.35,
                h: Optional[Sequence[float]] = None, shift: int = 0) -> List[LevelPlan]:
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
    shift : int
        Start the table ``shift`` levels finer: level ``l`` gets the kernel
        parameter and node count of level ``l + shift`` of the unshifted
        table (the node counts only, when ``h`` is given).  A data set
        covering a quarter of the sphere per unit of shift gets as many
        centers per level as a global one (see
        :func:`sphkern._resolution.level_shift`).  0: today's table.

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
        table = [1.0 - math.ldexp(1.0, -l) for l in range(1 + shift, levels + shift + 1)]
    if np.ndim(nodes) == 0:
        if isinstance(nodes, bool) or not isinstance(nodes, (int, np.integer)) or nodes < 1:
            raise ValueError(f"nodes={nodes!r} must be a positive integer")
        # The demo's arithmetic: an int times a double power of four, capped.
        counts = [int(min(1e8, int(nodes) * math.pow(4.0, l - 1)))
                  for l in range(1 + shift, levels + shift + 1)]
    else:
        counts = [int(v) for v in nodes]
        if len(counts) != levels or min(counts) < 1:
            raise ValueError(f"nodes={list(nodes)!r} must give one positive count per level "
                             f"({levels} levels)")
    if isinstance(shift, bool) or not isinstance(shift, (int, np.integer)) or not 0 <= shift <= 11:
        raise ValueError(f"shift={shift!r} must be an integer from 0 to 11")
    thin = float(thin)
    if not (thin >= 0.0 and math.isfinite(thin)):
        raise ValueError(f"thin={thin!r} must be a finite number >= 0")
    plan = []
    for l, (hl, n) in enumerate(zip(table, counts), start=1):
        spacing = math.sqrt(4.0 * math.pi / n)
        plan.append(LevelPlan(l, hl, n, spacing, 0.75 * spacing, thin * spacing))
    return plan


def fibonacci_nodes(n: int, first: int = 0, stop: Optional[int] = None) -> np.ndarray:
    """``n`` nearly uniform points on the sphere, a Fibonacci lattice, as an
    ``(n, 2)`` Fortran-ordered point list in degrees (column 0 latitudes).

    ``lat_k = asin(1 - (2k+1)/n) / (pi/180)`` and
    ``lon_k = fmod(k * golden, 360) - 180`` with
    ``golden = 180 (3 - sqrt 5)``.  The arcsine is the platform libm's
    (``math.asin``, one call per node), not numpy's own, so the nodes have
    the demo's bits; ``fmod`` is exact in any implementation.

    ``first`` and ``stop`` give the nodes ``k = first .. stop-1`` of the
    ``n``-node lattice alone (the same bits as those rows of the whole
    lattice: each node is computed on its own).  The lattice runs from the
    north pole to the south, so a run of ``k`` is a band of latitudes.
    """
    stop = n if stop is None else stop
    return lattice_nodes(n, np.arange(first, stop, dtype=np.float64))


#: The golden angle of the lattice, degrees.
_GOLDEN = 180.0 * (3.0 - math.sqrt(5.0))


def lattice_nodes(n: int, k: np.ndarray) -> np.ndarray:
    """The nodes ``k`` (float64 indices, any subset in any order) of the
    ``n``-node lattice of :func:`fibonacci_nodes`, with the bits of those
    rows of the whole lattice."""
    z = 1.0 - (2.0 * k + 1.0) / n
    nodes = np.empty((k.size, 2), dtype=np.float64, order="F")
    nodes[:, 0] = [math.asin(v) for v in z.tolist()]
    nodes[:, 0] /= RADIANS_PER_DEGREE
    nodes[:, 1] = np.fmod(k * _GOLDEN, 360.0) - 180.0
    return nodes


def nodes_near(n: int, first: int, stop: int, cells: "ObservationCells") -> np.ndarray:
    """The indices (float64) of the nodes ``first .. stop-1`` of the
    ``n``-node lattice that may lie within ``cells.radius`` of an
    observation: every such node, and others nearby.  Found without the
    nodes' exact places: their unit vectors from ``z`` directly (no
    arcsine) differ from the exact ones by rounding, far below the cells'
    margin."""
    k = np.arange(first, stop, dtype=np.float64)
    if not cells.useful(k.size):
        return k
    z = 1.0 - (2.0 * k + 1.0) / n
    lon = (np.fmod(k * _GOLDEN, 360.0) - 180.0) * RADIANS_PER_DEGREE
    r = np.sqrt(np.maximum(1.0 - z * z, 0.0))
    return k[cells.near(np.column_stack((r * np.cos(lon), r * np.sin(lon), z)))]


class ObservationCells:
    """The cubes of side ``radius`` (a chord, plus a margin) of 3-space
    that hold observations, and their neighbours: a point within
    ``radius`` of an observation lies in one of them.  A membership test
    for many nodes costs a sort of the observations' cubes and a search
    per node, instead of a neighbour search per node."""

    #: Margin added to the side, far above the rounding of unit vectors.
    MARGIN = 1e-9

    def __init__(self, xyz: np.ndarray, radius: float):
        self.radius = radius
        self.side = radius + self.MARGIN
        self.span = int(2.0 / self.side) + 3  # cube indices 0 .. span-1 per axis
        self._xyz = xyz
        self._own = None  # the observations' cubes, when first needed
        self._all = None

    def _keys(self, xyz: np.ndarray) -> np.ndarray:
        c = np.floor((xyz + 1.0) / self.side).astype(np.int64) + 1
        return (c[:, 0] * self.span + c[:, 1]) * self.span + c[:, 2]

    def useful(self, nodes: int) -> bool:
        """Whether testing ``nodes`` nodes here is cheaper than searching
        them all: when the observations' cubes and their neighbours (27 per
        cube) number fewer than eight times the nodes (a node's test costs
        a fraction of its search).  Otherwise the data fill most of the
        nodes' reach and every node is searched."""
        if 27 * min(self._xyz.shape[0], self.span ** 3) >= 8 * nodes:
            return False  # not even with one observation per cube
        if self._own is None:
            self._own = np.unique(self._keys(self._xyz))
        return 27 * self._own.size < 8 * nodes

    def near(self, xyz: np.ndarray) -> np.ndarray:
        """For each point, whether its cube is or touches an observation's."""
        if self._own is None:
            self._own = np.unique(self._keys(self._xyz))
        if self._all is None:
            s = self.span
            off = np.array([(a * s + b) * s + c for a in (-1, 0, 1) for b in (-1, 0, 1)
                            for c in (-1, 0, 1)], dtype=np.int64)
            self._all = np.unique((self._own[:, None] + off[None, :]).ravel())
        keys = self._keys(xyz)
        at = np.searchsorted(self._all, keys)
        hit = at < self._all.size
        hit[hit] = self._all[at[hit]] == keys[hit]
        return hit


def node_band(n: int, lat_lo_deg: float, lat_hi_deg: float) -> Tuple[int, int]:
    """``(first, stop)``: a run of the ``n``-node lattice that holds every
    node with latitude in ``[lat_lo_deg, lat_hi_deg]`` (one node of slack
    each side, for the rounding of the arcsine)."""
    z_hi = math.sin(min(90.0, lat_hi_deg) * RADIANS_PER_DEGREE)
    z_lo = math.sin(max(-90.0, lat_lo_deg) * RADIANS_PER_DEGREE)
    # z_k = 1 - (2k+1)/n decreases with k: k = (n (1 - z) - 1) / 2.
    first = max(0, int(math.floor((n * (1.0 - z_hi) - 1.0) / 2.0)) - 1)
    stop = min(n, int(math.ceil((n * (1.0 - z_lo) - 1.0) / 2.0)) + 2)
    return first, max(first, stop)


# -- centers ------------------------------------------------------------------

class Centers(NamedTuple):
    """The centers of a fit, ordered by level, then by observation.

    Attributes
    ----------
    lat_deg, lon_deg : ndarray (p,)
        Places, degrees.
    lat_rad, lon_rad : ndarray (p,)
        The same in radians (``deg * (pi / 180)``).
    level : ndarray (p,) of int32
        Levels, 1-based into the ``h`` table.
    index : ndarray (p,) of int64
        The observation each center sits on (-1 for explicit centers).
    claimed, released, kept : tuple
        Per level: observations claimed by the nodes, claims released for
        crowding, centers kept (empty for explicit centers).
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


def unit_vectors(lat_deg: np.ndarray, lon_deg: np.ndarray) -> np.ndarray:
    """``(n, 3)`` unit vectors of places in degrees: the geometry of the
    neighbour searches (which only find candidates; every distance that
    decides something is the marking routines' own)."""
    la = np.asarray(lat_deg, dtype=np.float64) * RADIANS_PER_DEGREE
    lo = np.asarray(lon_deg, dtype=np.float64) * RADIANS_PER_DEGREE
    cl = np.cos(la)
    return np.column_stack((cl * np.cos(lo), cl * np.sin(lo), np.sin(la)))


#: Slack added to every search radius (radians) so that a neighbour search
#: in double-precision unit vectors finds every point the marking routines
#: would find: their angles are measured through single-precision pi
#: (``PI_S``), a relative difference of about 1e-7 in both coordinates.
SEARCH_SLACK = 1e-5


def chord(angle: float) -> float:
    """The chord of an angle on the unit sphere, with the search slack."""
    return 2.0 * math.sin(min(math.pi, angle + SEARCH_SLACK) / 2.0)


def search_workers(points: int, threads: int) -> int:
    """Threads for a neighbour search of ``points`` points: one below a
    thousand or so, where starting threads costs more than it saves (the
    lists found do not depend on it)."""
    return threads if points >= 1024 else 1


def node_support(node_xyz: np.ndarray, tree, obs_xyz: np.ndarray, radius: float,
                 threads: int = 1) -> Tuple[np.ndarray, np.ndarray]:
    """For each node, the number of observations within ``radius``
    (radians) and the smaller standard deviation of their offsets in the
    node's tangent plane (radians, 0 for fewer than two), the spread of the
    data across their narrowest direction.  Observations all along one
    line (a ground track, a coastline) give a small spread however many
    they are."""
    lists = tree.query_ball_point(node_xyz, chord(radius), workers=search_workers(len(node_xyz), threads))
    counts = np.fromiter(map(len, lists), dtype=np.int64, count=len(lists))
    spread = np.zeros(len(lists))
    if counts.sum() == 0:
        return counts, spread
    owner = np.repeat(np.arange(len(lists)), counts)
    members = np.fromiter(itertools.chain.from_iterable(lists), dtype=np.int64,
                          count=int(counts.sum()))
    u = node_xyz
    # A tangent basis of each node: east and north.
    east = np.column_stack((-u[:, 1], u[:, 0], np.zeros(len(u))))
    norm = np.linalg.norm(east, axis=1)
    polar = norm < 1e-12
    east[polar] = (1.0, 0.0, 0.0)
    east /= np.where(polar, 1.0, norm)[:, None]
    north = np.cross(u, east)
    d = obs_xyz[members] - u[owner]
    a = np.einsum("ij,ij->i", d, east[owner])
    b = np.einsum("ij,ij->i", d, north[owner])
    k = np.maximum(counts, 1).astype(np.float64)
    sa, sb = np.bincount(owner, a, len(u)) / k, np.bincount(owner, b, len(u)) / k
    caa = np.bincount(owner, a * a, len(u)) / k - sa * sa
    cbb = np.bincount(owner, b * b, len(u)) / k - sb * sb
    cab = np.bincount(owner, a * b, len(u)) / k - sa * sb
    # The smaller eigenvalue of [[caa, cab], [cab, cbb]].
    half = 0.5 * (caa + cbb)
    small = half - np.sqrt(np.maximum(0.25 * (caa - cbb) ** 2 + cab * cab, 0.0))
    spread = np.sqrt(np.maximum(small, 0.0))
    spread[counts < 2] = 0.0
    return counts, spread


def choose_centers(lat_deg: np.ndarray, lon_deg: np.ndarray,
                   plan: Sequence[LevelPlan], support: float = 0.0,
                   threads: int = 1) -> Centers:
    """The centers, level by level, exactly as the demo chooses them.

    For each level in order (mark code = level): every node of the level's
    lattice marks its nearest still unmarked observation within ``reach``
    (``sedisboun_``, so no observation serves two levels); then the
    observations are walked in index order, each one still marked with the
    code is kept (marked ``-code`` for the walk) and ``seselc_`` releases
    every other claim of the level within ``min_sep`` of it.  Afterwards
    the keepers get the code back.

    The routines are called on the few observations that can matter to
    each call: a node's candidates are the observations within its reach
    (a neighbour search, with slack), a keeper's those within ``min_sep``
    of it.  The routines measure every point's distance on its own and
    only points within the radius can be marked or cleared, so the marks
    are exactly those of calls on every observation (nodes with no
    observation in reach mark nothing and are skipped), at a cost that
    grows with the number of observations rather than with observations
    times nodes.  The neighbour searches run on ``threads`` threads; the
    claims stay in node order, so the result is the same for any
    ``threads``.

    Parameters
    ----------
    lat_deg, lon_deg : (n,) float64
        Observation places in degrees, longitudes already wrapped.
    plan : sequence of LevelPlan
    support : float
        0 (default): every node may claim.  Above 0, a node of a level may
        claim only when the observations within the level's spacing of it
        are at least three and spread across their narrowest direction by
        at least ``support`` spacings (standard deviation; observations
        filling the disc evenly give 0.5): a center is placed only where
        the data determine a function of the level's width all around it.
        Where the data leave gaps at a level's scale (between ground
        tracks, beyond a coast) the coarser levels carry the field instead
        of centers that the data hold on one side only.
    threads : int
        Threads for the neighbour searches.

    Returns
    -------
    Centers
    """
    walk = CenterWalk(lat_deg, lon_deg, support, threads)
    for lp in plan:
        walk.add(lp)
    return walk.centers(plan)


class CenterWalk:
    """The center choice of :func:`choose_centers`, one level at a time:
    ``add(lp)`` runs level ``lp``'s claims and thinning on the marks the
    levels before left, ``centers(plan)`` gives the centers of the levels
    added so far that ``plan`` lists.  A level's centers depend only on the
    levels before it, so a walk that has added levels 1..L serves every
    level count up to L (the level choice adds levels one by one)."""

    def __init__(self, lat_deg: np.ndarray, lon_deg: np.ndarray, support: float = 0.0,
                 threads: int = 1):
        self.lat = np.ascontiguousarray(lat_deg, dtype=np.float64)
        self.lon = np.ascontiguousarray(lon_deg, dtype=np.float64)
        n = self.n = self.lat.shape[0]
        support = float(support)
        if not (support >= 0.0 and math.isfinite(support)):
            raise ValueError(f"support={support!r} must be a finite number >= 0")
        self.support, self.threads = support, threads
        self.mark = np.zeros(max(n, 1), dtype=np.int32)
        self.claimed, self.released, self.kept = [], [], []
        self.xyz = unit_vectors(self.lat, self.lon)
        self.tree = cKDTree(self.xyz) if n else None
        self.levels = 0
        self._passes = raw.PointPasses()

    def add(self, lp: LevelPlan) -> None:
        """Claims and thinning of level ``lp`` (the next level)."""
        if lp.level != self.levels + 1:
            raise ValueError(f"levels are added in order: level {lp.level} after {self.levels}")
        self.levels = lp.level
        lat, lon, mark, n, threads = self.lat, self.lon, self.mark, self.n, self.threads
        passes = self._passes
        code = lp.level
        if n == 0:
            self.claimed.append(0), self.released.append(0), self.kept.append(0)
            return
        # The lattice's nodes in the latitudes the observations span (plus
        # the reach): the others have no observation within reach.
        pad = lp.reach / RADIANS_PER_DEGREE + 1e-6
        first, stop = node_band(lp.nodes, float(lat.min()) - pad, float(lat.max()) + pad)
        # Of those, the nodes near some observation (regional data leave
        # most of the band's longitudes empty); the rest would find no
        # observation in the search below and claim nothing.
        reach = chord(lp.reach)
        nodes = lattice_nodes(lp.nodes, nodes_near(lp.nodes, first, stop,
                                                   ObservationCells(self.xyz, reach)))
        nxyz = unit_vectors(nodes[:, 0], nodes[:, 1])
        lists = self.tree.query_ball_point(nxyz, reach, workers=search_workers(len(nodes), threads)) \
            if len(nodes) else []
        active = np.fromiter(map(len, lists), dtype=np.int64, count=len(lists)) > 0
        if self.support > 0.0 and active.any():
            idx = np.flatnonzero(active)
            counts, spread = node_support(nxyz[idx], self.tree, self.xyz, lp.spacing, threads)
            active[idx] = (counts >= 3) & (spread >= self.support * lp.spacing)
        for i in np.flatnonzero(active):
            rows = np.asarray(lists[i], dtype=np.int64)
            rows.sort()  # index order: ties go to the later observation
            if not (mark[rows] == 0).any():
                continue  # nothing left to claim here
            passes.load(lat[rows], lon[rows], mark[rows])
            passes.claim(nodes[i, 0], nodes[i, 1], lp.reach, code)
            mark[rows] = passes.marks
        candidates = np.flatnonzero(mark[:n] == code)
        self.claimed.append(int(candidates.size))
        # The thinning walk, in index order: a claim released by an earlier
        # keeper is skipped, exactly as a loop over every observation skips
        # it; each keeper's seselc_ call sees the level's claims within
        # min_sep of it.
        if candidates.size:
            near = cKDTree(self.xyz[candidates]).query_ball_point(
                self.xyz[candidates], chord(lp.min_sep),
                workers=search_workers(candidates.size, threads))
            for i, j in enumerate(candidates):
                if mark[j] != code:
                    continue
                mark[j] = -code
                if len(near[i]) < 2:
                    continue
                rows = candidates[np.sort(np.asarray(near[i], dtype=np.int64))]
                if not (mark[rows] == code).any():
                    continue
                passes.load(lat[rows], lon[rows], mark[rows])
                passes.clear(lat[j], lon[j], lp.min_sep, code)
                mark[rows] = passes.marks
            mark[candidates[mark[candidates] == -code]] = code
        self.kept.append(int(np.count_nonzero(mark[:n] == code)))
        self.released.append(self.claimed[-1] - self.kept[-1])

    def centers(self, plan: Sequence[LevelPlan]) -> Centers:
        """The centers of the levels of ``plan`` (all added already)."""
        L = len(plan)
        if L > self.levels:
            raise ValueError(f"{L} levels asked for, {self.levels} added")
        mark, n = self.mark, self.n
        order = [np.flatnonzero(mark[:n] == lp.level) for lp in plan]
        index = np.concatenate(order) if order else np.zeros(0, dtype=np.int64)
        level = mark[index].astype(np.int32)
        clat, clon = self.lat[index], self.lon[index]
        return Centers(clat, clon, clat * RADIANS_PER_DEGREE, clon * RADIANS_PER_DEGREE, level,
                       index.astype(np.int64), tuple(self.claimed[:L]),
                       tuple(self.released[:L]), tuple(self.kept[:L]))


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


def _augmented(X: np.ndarray, y: np.ndarray, w: Optional[np.ndarray],
               out: Optional[np.ndarray] = None) -> np.ndarray:
    """``[sqrt(w) X | sqrt(w) y]``, Fortran-ordered (into ``out`` if given)."""
    q, p = X.shape
    a = np.empty((q, p + 1), order="F") if out is None else out
    if w is None:
        a[:, :p], a[:, p] = X, y
    else:
        sw = np.sqrt(np.asarray(w, dtype=np.float64))
        np.multiply(X, sw[:, None], out=a[:, :p])
        a[:, p] = y * sw
    return a


def thread_pool(threads: int):
    """A context giving a pool (an executor) of ``threads`` threads for
    :func:`sphkern._lapack.fold_into` and the design rows, or None for one
    thread (the caller then runs everything itself)."""
    @contextmanager
    def pool():
        if threads <= 1:
            yield None
            return
        with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="sphkern-fold") as ex:
            yield ex
    return pool()


def reduce_block(X: np.ndarray, y_anomaly: np.ndarray, w: Optional[np.ndarray] = None,
                 threads: int = 1) -> np.ndarray:
    """``R_aug``, the ``(p+1) x (p+1)`` upper triangle of the QR
    factorisation of ``[sqrt(w) X | sqrt(w) y]`` for one block.

    With ``R_aug = [[R, z], [0, rho]]``: ``R'R = X'WX``,
    ``R'z = X'W y`` and ``rho^2`` the block's least-squares residual.
    ``y_anomaly`` is the values minus the fit's weighted mean.  A block of
    fewer rows than ``p + 1`` gives a triangle with zero rows at the
    bottom.  Signs are LAPACK's Householder ones; ``R'R`` is what counts.
    ``threads`` share the factorisation (:func:`sphkern._lapack.fold_into`);
    the bits do not depend on it.  Call it with the BLAS on one thread
    (:func:`blas_single_thread`).
    """
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y_anomaly, dtype=np.float64)
    a = _augmented(X, y, w)
    R = np.zeros((X.shape[1] + 1, X.shape[1] + 1), order="F")
    with thread_pool(threads) as run:
        fold_into(R, a, 0, run)
    return R


def merge_reduced(triangles: Sequence[np.ndarray], threads: int = 1) -> np.ndarray:
    """The ``R_aug`` of the union of blocks, from theirs: the triangle of
    the QR factorisation of the triangles stacked in the order given,
    folded in from the first (the order fixes the bits).  Each fold is a
    triangle-on-triangle factorisation ((2/3)(p+1)^3 flops), shared by
    ``threads`` (the bits do not depend on it).  The inputs are not
    changed."""
    triangles = list(triangles)
    running = np.array(triangles[0], dtype=np.float64, order="F", copy=True)
    with thread_pool(threads) as run:
        for t in triangles[1:]:
            fold_into(running, np.array(t, dtype=np.float64, order="F", copy=True),
                      running.shape[0], run)
    return running


#: Reduced systems up to this size are decomposed on one BLAS thread.
SOLVE_SINGLE_THREAD = 1500


class _BlasLimit:
    """The process's one BLAS thread limit, shared by every fit.

    The BLAS thread count is a process-wide setting, so two fits on two
    threads that each set it on entry and put it back on exit race: one
    puts back the caller's count while the other is still factorising, whose
    bits then change, and the last to leave may restore the other's limit
    instead of the caller's.  Here the limit is reference counted under one
    lock: the first section to enter records the count in force and sets
    its own, later sections asking for the same count join it, a section
    asking for another count waits until every holder has left (and holds
    back new entrants while it waits), and the last to leave restores what
    the first recorded.  So a section always runs at exactly the count it
    asked for, whatever else runs in the process, and the caller's setting
    is back when no fit is running.

    A section nested in one the same thread already holds runs at the
    outer section's count (waiting there would wait for itself).

    The libraries are found once, at import: finding them walks the
    process's loaded objects (``dl_iterate_phdr``) holding the loader's
    lock, and doing that during a fit while another thread loads a module
    can deadlock the two.
    """

    def __init__(self, libraries):
        self._libraries = list(libraries)
        self._cond = threading.Condition()
        self._holders = 0
        self._waiting = 0
        self._threads = 0
        self._saved: List[int] = []
        self._local = threading.local()

    @contextmanager
    def hold(self, threads: int):
        if not self._libraries:
            yield
            return
        local = self._local
        if getattr(local, "depth", 0):
            local.depth += 1
            try:
                yield
            finally:
                local.depth -= 1
            return
        with self._cond:
            if self._holders and self._threads != threads:
                self._waiting += 1
                try:
                    while self._holders and self._threads != threads:
                        self._cond.wait()
                finally:
                    self._waiting -= 1
            elif self._holders and self._waiting:
                # Fairness: a section waiting for another count goes first.
                while self._holders and self._waiting:
                    self._cond.wait()
            if self._holders == 0:
                self._saved = [lib.num_threads for lib in self._libraries]
                for lib in self._libraries:
                    lib.set_num_threads(threads)
                self._threads = threads
            self._holders += 1
        local.depth = 1
        try:
            yield
        finally:
            local.depth = 0
            with self._cond:
                self._holders -= 1
                if self._holders == 0:
                    for lib, n in zip(self._libraries, self._saved):
                        lib.set_num_threads(n)
                    self._threads, self._saved = 0, []
                self._cond.notify_all()


def _blas_libraries():
    try:
        from threadpoolctl import ThreadpoolController
    except ImportError:  # pragma: no cover - threadpoolctl is a dependency
        return []
    return ThreadpoolController().select(user_api="blas").lib_controllers


_BLAS_LIMIT = _BlasLimit(_blas_libraries())


def blas_threads(threads: int):
    """A context in which the BLAS/LAPACK runs on exactly ``threads``
    threads (see :class:`_BlasLimit`): safe to enter from several threads
    at once, and the caller's setting is restored when the last leaves.
    Without threadpoolctl the BLAS keeps its own setting."""
    threads = int(threads)
    if threads < 1:
        raise ValueError(f"BLAS threads={threads} must be >= 1")
    return _BLAS_LIMIT.hold(threads)


def blas_single_thread():
    """Hold the BLAS/LAPACK to one thread inside the block
    (:func:`blas_threads` of 1).

    Several blocks are reduced at once, each on one thread, so the
    threads of the fit are the parallelism; a single-threaded LAPACK also
    gives the same bits for a block whatever else runs."""
    return blas_threads(1)


def merge_plan(blocks: int, round_blocks: int = ROUND_BLOCKS, fan_in: int = 2) -> MergePlan:
    """The fixed order in which block triangles are merged: the blocks of
    each round of ``round_blocks`` are merged ``fan_in`` at a time (the
    first with each next in turn), layer by layer in index order (a short
    last group passes up a layer as it is), and each round's triangle is
    merged into the running one, round after round.  In memory and on Dask
    alike: the same plan over the same leaves gives the same bits."""
    if fan_in < 2:
        raise ValueError(f"split_every={fan_in} must be at least 2")
    merges: List[Tuple[int, int]] = []

    def merged(a: int, b: int) -> int:
        merges.append((a, b))
        return blocks + len(merges) - 1

    def group(ids: List[int]) -> int:
        running = ids[0]
        for b in ids[1:]:
            running = merged(running, b)
        return running

    running = None
    for r0 in range(0, blocks, round_blocks):
        layer = list(range(r0, min(r0 + round_blocks, blocks)))
        while len(layer) > 1:
            layer = [group(layer[k:k + fan_in]) for k in range(0, len(layer), fan_in)]
        running = layer[0] if running is None else merged(running, layer[0])
    return MergePlan(blocks, tuple(merges), 0 if running is None else running)


def round_leaves(p: int) -> int:
    """Leaves merged per round for ``p`` centers: at most
    :data:`ROUND_BLOCKS`, fewer where a round's triangles would pass
    :data:`ROUND_BYTES`.  From ``p`` alone, never from the threads."""
    return max(2, min(ROUND_BLOCKS, ROUND_BYTES // (8 * (p + 1) ** 2)))


def leaf_rows(p: int, block_rows: int = BLOCK_ROWS) -> int:
    """Observations per leaf of the reduction for ``p`` centers: the chunk
    size at which a Dask fit's leaves are the in-memory fit's."""
    return leaf_blocks(p, block_rows) * block_rows


def leaf_blocks(p: int, block_rows: int = BLOCK_ROWS) -> int:
    """Consecutive blocks a leaf of the reduction folds into its triangle:
    enough for :data:`LEAF_ROWS_PER_CENTER` times ``p + 1`` rows, so that a
    merge of two leaves ((2/3)(p+1)^3 flops) costs at most a twelfth of
    making one (2 rows (p+1)^2)."""
    return max(1, -(-LEAF_ROWS_PER_CENTER * (p + 1) // block_rows))


def reduction_plan(q: int, p: int, threads: int, block_rows: int = BLOCK_ROWS):
    """How :func:`reduce_observations` cuts ``q`` observations for ``p``
    centers: ``(leaves, round_leaves, concurrent)``: the blocks' start rows
    of each leaf, the leaves merged per round (both from q and p alone),
    and how many leaves are made at once (from the thread count and
    :data:`REDUCE_TRIANGLE_BYTES`: it changes the schedule, never the
    bits)."""
    starts = list(range(0, q, block_rows))
    per_leaf = leaf_blocks(p, block_rows)
    leaves = [starts[k:k + per_leaf] for k in range(0, len(starts), per_leaf)]
    triangle_bytes = 8 * (p + 1) ** 2
    concurrent = max(1, min(threads, len(leaves), REDUCE_TRIANGLE_BYTES // triangle_bytes))
    return leaves, round_leaves(p), concurrent


def held_triangles(round_leaves: int, concurrent: int) -> int:
    """Triangles :func:`reduce_observations` lets exist at once: the
    ``concurrent`` leaves being made, the partial results of a round's
    pairwise layers taken in leaf order (one per layer,
    ``ceil(log2 round_leaves)``), the running triangle and one merge's
    output.  With fewer, leaves wait for merges that wait for leaves, and
    the threads idle (a cap of ``concurrent + 2`` kept 0.55 to 0.8 of two
    threads busy); the schedule only, never the bits."""
    return concurrent + 2 + max(1, round_leaves - 1).bit_length()


def reduction_bytes(q: int, p: int, threads: int, block_rows: int = BLOCK_ROWS) -> int:
    """Peak bytes :func:`reduce_observations` holds for ``q`` observations
    and ``p`` centers on ``threads`` threads: the triangles of the leaves
    being made and of those waiting for a merge, plus per leaf being made
    one design block, its weighted copy and the kernel's work arrays."""
    leaves, per_round, concurrent = reduction_plan(q, p, threads, block_rows)
    rows = min(q, block_rows)
    triangles = min(len(leaves) + 1, held_triangles(per_round, concurrent))
    return 8 * ((p + 1) ** 2 * triangles + concurrent * rows * (4 * p + 1))


def reduce_observations(lat_rad: np.ndarray, lon_rad: np.ndarray, y_anomaly: np.ndarray,
                        w: Optional[np.ndarray], centers: Centers, h: np.ndarray,
                        threads: int = 1, block_rows: int = BLOCK_ROWS,
                        progress: Optional[Callable[[int, int], None]] = None) -> np.ndarray:
    """``R_aug`` of all observations, on ``threads`` threads.

    The observations are cut into consecutive blocks of ``block_rows``
    (fixed, not derived from ``threads``), the blocks into leaves of
    :func:`leaf_blocks` blocks.  A leaf folds its blocks one by one into
    its own triangle (the QR factorisation of the triangle stacked on the
    block's ``[sqrt(w) X | sqrt(w) y]``: ``2 rows (p+1)^2`` flops, the
    least-squares minimum), and the leaves' triangles are merged in the
    fixed order of :func:`merge_plan`.  Leaves are made at once while their
    triangles fit in :data:`REDUCE_TRIANGLE_BYTES` (many for small p, one
    at a time for the largest); the threads no leaf takes share each
    fold's column updates and design rows.  Every operand of every step is
    fixed by q and p, and each fold's bits do not depend on how many
    threads share it, so the result is bit for bit the same for any
    ``threads``.  Memory: :func:`reduction_bytes`, a few triangles plus
    the blocks in flight, whatever ``threads``.

    ``progress(done_rows, total_rows)`` is called as leaves are merged.
    """
    q = lat_rad.shape[0]
    if q == 0:
        raise ValueError("no observations to reduce")
    p = centers.size
    threads = max(1, int(threads))
    leaves, round_leaves, concurrent = reduction_plan(q, p, threads, block_rows)
    helpers = threads - concurrent  # threads for the folds' column chunks

    with blas_single_thread(), thread_pool(helpers + 1 if helpers else 0) as run:
        def leaf(k):
            s, e = leaves[k][0], min(leaves[k][-1] + block_rows, q)
            return reduce_leaf(lat_rad[s:e], lon_rad[s:e], y_anomaly[s:e],
                               None if w is None else w[s:e], centers, h, block_rows, run)

        report = None
        if progress is not None:
            per_leaf = leaf_blocks(p, block_rows)

            def report(leaves_done):
                progress(min(q, leaves_done * per_leaf * block_rows), q)
        R = run_merge_tree(leaf, lambda a, b: merge_into(a, b, run),
                           merge_plan(len(leaves), round_leaves), threads=concurrent,
                           most_held=held_triangles(round_leaves, concurrent), progress=report)
    return np.triu(R)


def reduce_leaf(lat_rad: np.ndarray, lon_rad: np.ndarray, y_anomaly: np.ndarray,
                w: Optional[np.ndarray], centers: Centers, h: np.ndarray,
                block_rows: int = BLOCK_ROWS, run=None) -> np.ndarray:
    """The triangle of one leaf of the reduction: its observations' blocks
    of ``block_rows`` folded one by one into a triangle of zeros, each
    block's weighted design built on the spot (its rows shared out by
    ``run``, a pool's map, when given: each entry is one kernel value, the
    same bits).  Call it with the BLAS on one thread."""
    q, p = lat_rad.shape[0], centers.size
    R = np.zeros((p + 1, p + 1), order="F")
    for s in range(0, q, block_rows):
        e = min(s + block_rows, q)
        a = np.empty((e - s, p + 1), order="F")

        def part(r, s=s, a=a):
            r0, r1 = s + r[0], s + r[1]
            X = design_block(lat_rad[r0:r1], lon_rad[r0:r1], centers, h)
            _augmented(X, y_anomaly[r0:r1], None if w is None else w[r0:r1], a[r[0]:r[1]])
        parts = [(r, min(r + DESIGN_PART_ROWS, e - s)) for r in range(0, e - s, DESIGN_PART_ROWS)]
        if run is None or len(parts) == 1:
            for r in parts:
                part(r)
        else:
            list(run.map(part, parts))
        fold_into(R, a, 0, run)
        del a
    return R


def merge_into(a: np.ndarray, b: np.ndarray, run=None) -> np.ndarray:
    """Triangle ``b`` folded into triangle ``a`` (both overwritten; ``a``
    returned): the triangle of their union, in this order."""
    fold_into(a, b, a.shape[0], run)
    return a


class Binned(NamedTuple):
    """Observations averaged within small cells (:func:`bin_observations`).

    Attributes
    ----------
    lat_deg, lon_deg : ndarray (cells,)
        Each cell's weighted mean place.
    y : ndarray (cells,)
        Its weighted mean value.
    w : ndarray (cells,)
        The sum of its weights (its count, unweighted).
    within : float
        ``sum w_j (y_j - ybar_cell(j))^2`` over every observation: what the
        cell means leave out of any residual sum of squares.
    q : int
        The number of observations binned.
    """
    lat_deg: np.ndarray
    lon_deg: np.ndarray
    y: np.ndarray
    w: np.ndarray
    within: float
    q: int


def bin_observations(lat_deg: np.ndarray, lon_deg: np.ndarray, y: np.ndarray,
                     w: Optional[np.ndarray], cell: float) -> Binned:
    """The observations averaged within cells about ``cell`` degrees wide.

    Latitude bands ``cell`` degrees high, each cut into longitude cells of
    about ``cell`` degrees of arc (``floor(360 cos(band's middle) / cell)``
    of them, at least one); a cell's place is the weighted mean of its
    observations' unit vectors, its value their weighted mean, its weight
    the sum of their weights.  For every field ``f``,
    ``sum_j w_j (y_j - f_j)^2 = sum_cells W (ybar_cell - f_cell)^2 + within``
    when ``f`` is the same at a cell's observations as at its place: so a
    fit on the cells, with ``within`` added to ``rho^2`` and ``q`` kept as
    the number of observations (:func:`unbin_triangle`), is the fit of the
    observations moved to their cells' places.  The error of that move is
    the field's change across a cell: small when cells are much smaller
    than the finest center spacing.  Deterministic: cells are formed by
    sorting their indices (a stable sort), sums in that order.
    """
    return cells_of(cell_sums(lat_deg, lon_deg, y, w, cell))


class CellSums(NamedTuple):
    """The sums behind :class:`Binned`, one entry per cell in the order of
    its index ``ident``: ``W`` the weights, ``WY`` the weighted values,
    ``ux, uy, uz`` the weighted unit vectors; ``within`` and ``q`` as in
    :class:`Binned`.  Sums of disjoint sets of observations add up cell by
    cell (``within`` with the spread of their means), which is how a
    distributed fit bins its chunks."""
    ident: np.ndarray
    W: np.ndarray
    WY: np.ndarray
    ux: np.ndarray
    uy: np.ndarray
    uz: np.ndarray
    within: float
    q: int


def check_cell(cell) -> float:
    cell = float(cell)
    if not (cell > 0.0 and math.isfinite(cell) and cell <= 10.0):
        raise ValueError(f"cell={cell!r} must be a number of degrees in (0, 10]")
    return cell


def cell_sums(lat_deg: np.ndarray, lon_deg: np.ndarray, y: np.ndarray,
              w: Optional[np.ndarray], cell: float) -> CellSums:
    """The cells of :func:`bin_observations` and their sums."""
    cell = check_cell(cell)
    lat = np.asarray(lat_deg, dtype=np.float64)
    lon = np.asarray(lon_deg, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    wt = np.ones_like(y) if w is None else np.asarray(w, dtype=np.float64)
    bands = int(math.ceil(180.0 / cell))
    band = np.minimum(np.floor((lat + 90.0) / cell).astype(np.int64), bands - 1)
    middle = np.radians(-90.0 + (band + 0.5) * cell)
    per = np.maximum(1, np.floor(360.0 * np.cos(middle) / cell)).astype(np.int64)
    k = np.floor((lon + 180.0) / 360.0 * per).astype(np.int64) % per
    width = int(math.floor(360.0 / cell)) + 2
    ident = band * width + k
    order = np.argsort(ident, kind="stable")
    ident = ident[order]
    starts = np.flatnonzero(np.r_[True, ident[1:] != ident[:-1]])
    ws, ys = wt[order], y[order]
    la, lo = np.radians(lat[order]), np.radians(lon[order])
    W = np.add.reduceat(ws, starts)
    WY = np.add.reduceat(ws * ys, starts)
    Y = WY / W
    cl = np.cos(la)
    ux = np.add.reduceat(ws * cl * np.cos(lo), starts)
    uy = np.add.reduceat(ws * cl * np.sin(lo), starts)
    uz = np.add.reduceat(ws * np.sin(la), starts)
    counts = np.diff(np.r_[starts, ident.size])
    dev = ys - np.repeat(Y, counts)
    within = float(np.sum(ws * dev * dev))
    return CellSums(ident[starts], W, WY, ux, uy, uz, within, int(y.size))


def cells_of(sums: CellSums) -> Binned:
    """The cells' places, means and weights from their sums."""
    W, ux, uy, uz = sums.W, sums.ux, sums.uy, sums.uz
    clat = np.degrees(np.arctan2(uz, np.hypot(ux, uy)))
    clon = np.degrees(np.arctan2(uy, ux))
    return Binned(clat, clon, sums.WY / W, W, sums.within, sums.q)


def unbin_triangle(R_aug: np.ndarray, binned: Binned) -> np.ndarray:
    """``R_aug`` of cell means (:func:`bin_observations`) with the cells'
    ``within`` sum added to ``rho^2``: the triangle of the observations
    moved to their cells' places."""
    R = np.array(R_aug, dtype=np.float64, order="F", copy=True)
    R[-1, -1] = math.hypot(float(R[-1, -1]), math.sqrt(binned.within))
    return R


def energy_matrix(centers: Centers, h: np.ndarray) -> np.ndarray:
    """``K``, the kernel covariance of the centers (``cov_``): ``c'Kc`` is
    sqrt(2) times the integral over the sphere of the fitted field's square
    (its energy)."""
    return np.array(_covariance(centers.lat_rad, centers.lon_rad, centers.level, h).matrix,
                    order="F")


# -- the solve ----------------------------------------------------------------

class Solution(NamedTuple):
    """What the solve of the reduced system gives.

    Attributes
    ----------
    coef : ndarray (p,)
        Coefficients of the centers.
    lam : float
        Ridge weight used (the penalty is ``lam**2 |c|^2``).
    by_gcv : bool
        True when ``lam`` was chosen by generalised cross-validation.
    gcv_lam, gcv_score : ndarray (61,)
        The GCV curve on the search grid (empty when ``lam`` was given).
    edf : float
        Effective degrees of freedom, the trace of the hat matrix.
    rss : float
        Weighted residual sum of squares at the observations.
    sigma2 : float
        ``rss / (q - edf)`` (NaN when ``q <= edf``).
    q : int
        Number of observations.
    G : float
        Energy weight.
    root : ndarray (p, p)
        A square root of the inverse system matrix:
        ``(R'R + lam^2 I + G K)^-1 = root root'`` (the inverse of the ridge
        triangle when ``G = 0``, an eigenbasis scaled by
        ``(m + lam^2)^(-1/2)`` otherwise).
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
    root: np.ndarray


class _Spectral(NamedTuple):
    # What makes every lambda of the GCV search an O(p) evaluation:
    # edf(lam) = sum(lev / (ev + lam^2)), and the RSS from uz in closed form
    # (G = 0) or from c(lam) = basis @ (num / (ev + lam^2)) (G > 0).
    ev: np.ndarray      # s_i^2 (G = 0), or the eigenvalues m_i of R'R + G K
    lev: np.ndarray     # s_i^2, or diag(basis' R'R basis)
    R: np.ndarray
    z: np.ndarray
    rho2: float
    uz: Optional[np.ndarray]     # U'z when G = 0, for the closed-form RSS
    basis: Optional[np.ndarray]  # the eigenvectors when G > 0
    num: Optional[np.ndarray]    # basis' R'z when G > 0
    top: float          # s_max, or sqrt(max m)


def _spectral(R_aug: np.ndarray, G: float, K: Optional[np.ndarray]) -> _Spectral:
    p = R_aug.shape[0] - 1
    R_aug = np.asfortranarray(R_aug, dtype=np.float64)
    return _spectral_of(R_aug[:p, :p], R_aug[:p, p], float(R_aug[p, p]) ** 2, G, K)


def _spectral_of(R: np.ndarray, z: np.ndarray, rho2: float, G: float,
                 K: Optional[np.ndarray], run=None) -> _Spectral:
    """``R`` (``(p, p)``, only read), ``z`` and ``rho^2`` of the reduced
    system; ``run`` an executor for the chunks of ``R Q`` (or None)."""
    p = R.shape[0]
    if G == 0.0:
        # GCV needs only the singular values and U'z; the coefficients and
        # the posterior come from the ridge triangle once lambda is chosen.
        s, uz = singular_values_projected(R, z, run)
        ev = s * s
        return _Spectral(ev, ev, R, z, rho2, uz, None, None, float(s[0]) if p else 0.0)
    m, Q = _energy_eigh(R, G, K)
    m = np.maximum(m, 0.0)  # a covariance plus a Gram matrix: negatives are rounding
    return _Spectral(m, _column_norms2(R, Q, run), R, z, rho2, None, Q, Q.T @ (R.T @ z),
                     math.sqrt(float(m.max())) if p else 0.0)


def _energy_eigh(R: np.ndarray, G: float, K: np.ndarray):
    """The eigendecomposition of ``A = R'R + G K``, symmetrised as
    ``(A + A') / 2`` (exactly symmetric: a sum does not depend on its
    order), with one ``p^2`` array for ``A`` and its eigenvectors: ``G K``
    is added and ``A`` symmetrised in place by column panels, and the
    eigenvectors overwrite ``A`` (``dsyevd``, reading the lower triangle;
    its work array is another ``2 p^2``).  The eigenvectors are returned
    C-ordered (transposed in place), the layout whose products the
    energy penalty's results have always been computed with."""
    p = R.shape[0]
    A = R.T @ R
    for j0 in range(0, p, _PANEL):
        j1 = min(j0 + _PANEL, p)
        A[:, j0:j1] += G * K[:, j0:j1]
    for j0 in range(0, p, _PANEL):
        # Panel j0's columns from row j0 down and its rows from column j0
        # on hold only entries no earlier panel wrote.
        j1 = min(j0 + _PANEL, p)
        panel = 0.5 * (A[j0:, j0:j1] + A[j0:j1, j0:].T)
        A[j0:, j0:j1] = panel
        A[j0:j1, j0:] = panel.T
    A = np.asfortranarray(A)
    m, Q = eigh(A, lower=True, overwrite_a=True, check_finite=False, driver="evd")
    del A
    return m, _transposed_in_place(np.asfortranarray(Q)).T


def _transposed_in_place(a: np.ndarray) -> np.ndarray:
    """Overwrite the square ``a`` with its transpose, a pair of panels at a
    time (no second ``p^2`` array)."""
    p = a.shape[0]
    for i0 in range(0, p, _PANEL):
        i1 = min(i0 + _PANEL, p)
        a[i0:i1, i0:i1] = a[i0:i1, i0:i1].T.copy()
        for j0 in range(i1, p, _PANEL):
            j1 = min(j0 + _PANEL, p)
            upper = a[i0:i1, j0:j1].copy()
            a[i0:i1, j0:j1] = a[j0:j1, i0:i1].T
            a[j0:j1, i0:i1] = upper.T
    return a


def _column_norms2(R: np.ndarray, Q: np.ndarray, run=None) -> np.ndarray:
    """``diag(Q' R'R Q)``, the squared column norms of ``R Q``, a panel of
    columns at a time (one task each on ``run``): no ``p^2`` product."""
    p = Q.shape[1]
    out = np.empty(p)

    def panel(j0):
        j1 = min(j0 + _PANEL, p)
        RQ = R @ Q[:, j0:j1]
        out[j0:j1] = np.einsum("ij,ij->j", RQ, RQ)

    starts = range(0, p, _PANEL)
    if run is None:
        for j0 in starts:
            panel(j0)
    else:
        for f in [run.submit(panel, j0) for j0 in starts]:
            f.result()
    return out


def _edf_rss(sp: _Spectral, lam: float):
    d = sp.ev + lam * lam
    edf = float(np.sum(sp.lev / d))
    if sp.uz is not None:
        # lam^2 / (s^2 + lam^2); a lam whose square overflows shrinks fully
        # (inf / inf would be NaN).
        shrink = (lam * lam) / d if math.isfinite(lam * lam) else np.ones_like(d)
        rss = float(np.sum((shrink * sp.uz) ** 2)) + sp.rho2
    else:
        c = sp.basis @ (sp.num / d)
        r = sp.z - sp.R @ c
        rss = float(r @ r) + sp.rho2
    return edf, rss


def ridge_triangle(R_aug: np.ndarray, lam: float) -> np.ndarray:
    """The ``(p+1) x (p+1)`` triangle ``[[T, t], [0, tau]]`` of the QR
    factorisation of ``R_aug`` stacked on ``[lam I, 0]``: ``T'T = R'R +
    lam^2 I`` and ``T't = R'z``, so the ridge coefficients solve
    ``T c = t`` (the least-squares problem ``[R; lam I] c ~ [z; 0]``, solved
    without squaring ``R``'s condition number)."""
    R_aug = np.asarray(R_aug, dtype=np.float64)
    T = _upper_copy(R_aug, R_aug[:, -1])
    _fold_ridge(T, lam)
    return T


def _upper_copy(R_aug: np.ndarray, last: np.ndarray) -> np.ndarray:
    """The upper triangle of ``R_aug`` with its last column replaced by
    ``last``, as a new Fortran-ordered ``(p+1)^2`` array (``R_aug``, of
    either order, is only read)."""
    n = R_aug.shape[0]
    T = np.array(R_aug, dtype=np.float64, order="F", copy=True)
    T[:, n - 1] = last
    for j in range(n - 1):
        T[j + 1:, j] = 0.0
    return T


def _fold_ridge(T: np.ndarray, lam: float, run=None) -> None:
    """Overwrite the ``(p+1)^2`` triangle ``T`` with that of ``T`` stacked
    on ``[lam I, 0]`` (:func:`sphkern._lapack.fold_into` with a diagonal
    block, whose reflectors fill a ``p (p+1)`` scratch block freed on
    return; the fold's chunks run on ``run``, with the same bits for any
    pool or none)."""
    n = T.shape[0]
    p = n - 1
    if lam != 0.0 and p:
        below = np.zeros((p, n), order="F")
        below[np.arange(p), np.arange(p)] = lam
        fold_into(T, below, p, run)


def _leading_square(T: np.ndarray, p: int) -> np.ndarray:
    """The leading ``p x p`` square of the Fortran-ordered ``(p+1)^2``
    ``T`` as a contiguous ``(p, p)`` array in ``T``'s own memory: column
    ``j`` moves from offset ``j (p+1)`` down to ``j p`` (in column order,
    so no column is overwritten before it has moved)."""
    flat = T.reshape(-1, order="F")
    for j in range(1, p):
        flat[j * p:(j + 1) * p] = flat[j * (p + 1):j * (p + 1) + p]
    return flat[:p * p].reshape((p, p), order="F")


def _ridge_solution(T: np.ndarray, lam: float, run=None, chunked: bool = False):
    """Coefficients and posterior root for ``G = 0`` from ``T``, the
    upper triangle of the scaled ``R_aug`` (:func:`_upper_copy`), in its
    memory: ``lam I`` is folded under it, ``T c = t`` solved, and ``T``'s
    inverse (the root) overwrites it (``dtrtri``), or, when ``chunked``
    (a large system), is made in fixed column chunks that the threads of
    ``run`` share while ``T`` is still held
    (:func:`sphkern._lapack.upper_inverse_chunks`).  Which of the two is
    used depends on the size alone, never on the number of threads."""
    p = T.shape[0] - 1
    _fold_ridge(T, lam, run)
    # (scipy solves with a transposed copy of T: a p^2 array for a moment,
    # in the room the fold's scratch block has just left.)
    coef = solve_triangular(T[:p, :p], T[:p, p], lower=False, check_finite=False)
    if not chunked:
        upper_invert(T, p)
        return coef, _leading_square(T, p)
    root = upper_inverse_chunks(T, p, run)
    del T
    return coef, root


def _energy_solution(sp: _Spectral, lam: float):
    """Coefficients and posterior root for ``G > 0``; the root overwrites
    the eigenbasis (``sp`` is spent)."""
    d = sp.ev + lam * lam
    coef = sp.basis @ (sp.num / d)
    return coef, np.divide(sp.basis, np.sqrt(d), out=sp.basis)


def _check_regular(sp: _Spectral, lam: float, G: float) -> None:
    """A given ``lam`` on a numerically singular system has no unique
    solution: refused rather than returning coefficients made of rounding.

    Singular means the regularised system's smallest singular value is
    below ``p eps`` times its largest (a rank the rounding of the reduction
    cannot tell from a smaller one): centers at one place give two equal
    columns, whose QR leaves a diagonal entry of rounding size, not an exact
    zero.  For ``G = 0`` the singular values are ``sqrt(s_i^2 + lam^2)``;
    for ``G > 0`` the eigenvalues ``m_i + lam^2`` of the (squared) system
    are compared with the same bound, ``p eps`` of the largest."""
    p = sp.ev.size
    if not p:
        return
    tol = p * np.finfo(np.float64).eps
    lam2 = lam * lam
    if not math.isfinite(lam2) or lam2 >= float(sp.ev.max()) / tol:
        return  # lam^2 I alone is the system, to rounding: regular
    if G == 0.0:
        size = np.sqrt(sp.ev + lam2)
    else:
        size = sp.ev + lam2
    top = float(size.max())
    if float(size.min()) <= tol * top:
        rank = int(np.count_nonzero(np.sqrt(sp.ev) > tol * math.sqrt(float(sp.ev.max())) if G == 0.0
                                    else sp.ev > tol * float(sp.ev.max())))
        what = "R'R" if G == 0.0 else "R'R + G K"
        raise ValueError(f"lam={lam!r} leaves the system singular ({what} has numerical rank "
                         f"{rank} < {p} centers; centers at one place, or closer than the data "
                         f"can tell apart?): give lam > 0 or lam='gcv'")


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


def checked_penalties(lam: Union[str, float], G: float) -> Tuple[Union[str, float], float]:
    """The ridge weight (``"gcv"``, or a finite real number >= 0) and the
    energy weight (a finite real number >= 0), checked, numbers as floats.
    Every host checks them here before any work, so a bad one is refused
    the same way whichever host is asked."""
    if isinstance(lam, str):
        if lam != "gcv":
            raise ValueError(f"lam={lam!r} must be a number >= 0 or 'gcv'")
    else:
        lam = _nonnegative("lam", lam, "or 'gcv'")
    return lam, _nonnegative("G", G)


def _nonnegative(name: str, value, alternative: str = "") -> float:
    v = c.real(name, value)  # refuses bools, non-numbers and integers too large for a double
    if not (v >= 0.0 and math.isfinite(v)):
        raise ValueError(f"{name}={value!r} must be a finite number >= 0 {alternative}".rstrip())
    return v


def solve_reduced(R_aug: np.ndarray, q: int, lam: Union[str, float] = "gcv", G: float = 0.0,
                  K: Optional[np.ndarray] = None, level: Optional[np.ndarray] = None,
                  threads: Optional[int] = None) -> Solution:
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
        cross-validation from one decomposition (the singular values of
        ``R`` and ``U'z`` when ``G = 0``; otherwise an eigendecomposition
        of ``R'R + G K``).  With ``G = 0`` the coefficients then come from
        the QR factorisation of ``[R; lam I]`` (:func:`ridge_triangle`).
    G : float
        Energy weight (>= 0); ``K`` is then required (:func:`energy_matrix`).
    threads : int, optional
        Cores that share a large system's fixed column chunks (None: every
        core of the process); the bits do not depend on it.

    Returns
    -------
    Solution
    """
    return score_reduced(R_aug, q, lam, G, K, level=level, threads=threads).solution()


def score_reduced(R_aug: np.ndarray, q: int, lam: Union[str, float] = "gcv", G: float = 0.0,
                  K: Optional[np.ndarray] = None, level: Optional[np.ndarray] = None,
                  threads: Optional[int] = None) -> "ReducedScore":
    """The first step of :func:`solve_reduced`, with the same arguments:
    the decomposition, the ridge weight, the effective degrees of freedom,
    the residual sum of squares and so the GCV score, without the
    coefficients.  ``.solution()`` finishes the solve from the same
    decomposition (once), with the bits :func:`solve_reduced` gives.  The
    level choice scores every candidate this way and finishes only the one
    it keeps.  ``level`` (the centers' levels, 1 the coarsest): the ridge by
    level of :func:`solve_by_level`, the columns of ``R`` divided by
    ``2^(l-1)`` in the solve's own copy and the coefficients and root by
    the same again (powers of two: exact)."""
    lam, G = checked_penalties(lam, G)
    if G > 0.0 and K is None:
        raise ValueError("G > 0 needs K, the kernel covariance of the centers")
    # R_aug is only read: the solve's memory is a few p^2 arrays of its
    # own beside the caller's (solve_elements).
    R_aug = np.asarray(R_aug, dtype=np.float64)
    if not _all_finite(R_aug):
        raise ValueError("the reduced system is not finite: values or weights too large for "
                         "double precision (their weighted squares overflow); divide the values "
                         "by a power of ten and multiply the results back")
    # The values enter only the last column ([z; rho]), and everything the
    # solve returns is linear in them (coefficients, z) or quadratic (the
    # RSS), except lam and edf, which do not depend on their scale.  So the
    # column is scaled by a power of two near its size, exactly, the solve
    # runs on numbers near 1 (squares of values of 1e-160 would underflow,
    # of 1e160 overflow), and the results are scaled back, exactly again.
    # For values of ordinary size this changes no bit.
    p = R_aug.shape[0] - 1
    last = np.array(R_aug[:, p])
    size = float(np.max(np.abs(last))) if p >= 0 else 0.0
    shift = math.frexp(size)[1] if size > 0.0 else 0
    if shift:
        last = np.ldexp(last, -shift)
    # The BLAS runs on one thread: the multithreaded BLAS's bits depend on
    # its thread count (the bidiagonalisation, the triangular routines),
    # and it is no faster here (the bidiagonalisation is memory-bound).  A
    # large system's ridge fold, its inverse, the band form of its SVD and
    # the energy penalty's products are cut into fixed column chunks that
    # the process's cores share, with the same bits for any number.  So
    # the solve's bits depend on neither the machine's core count, the
    # fit's threads=, nor other fits running at the same time (see
    # _BlasLimit).
    d = None
    if level is not None:
        d = level_scales(level)
        if d.shape[0] != p:
            raise ValueError(f"{d.shape[0]} center levels for a system of {p} centers")
    large = R_aug.shape[0] > SOLVE_SINGLE_THREAD
    cores = (default_threads() if threads is None else int(threads)) if large else 1
    with blas_threads(1), thread_pool(cores) as run:
        if G == 0.0:
            # The ridge triangle's array, its SVD made on a copy first.
            R = T = _upper_copy(R_aug, last)
            if d is not None:
                _divide_columns(T, d)
        else:
            R = np.asfortranarray(R_aug)  # Fortran order: the layout of R'R's bits
            T = None
            if d is not None:
                R = np.array(R, order="F")
                _divide_columns(R, d)
                K = K / np.outer(d, d)
        sp = _spectral_of(R[:p, :p], last[:p], float(last[p]) ** 2 if p >= 0 else 0.0, G, K,
                          run)
        del R
        if isinstance(lam, str):
            lam_v, gl, gs = _gcv_search(sp, q)
            by_gcv = True
        else:
            lam_v, gl, gs, by_gcv = lam, np.zeros(0), np.zeros(0), False
            _check_regular(sp, lam_v, G)
        edf, rss = _edf_rss(sp, lam_v)
    if shift:
        rss_scaled = rss
        with np.errstate(over="ignore", under="ignore"):
            rss = float(np.ldexp(rss, 2 * shift))
            gs = np.ldexp(gs, 2 * shift)
        if not math.isfinite(rss) or (rss_scaled > 0.0 and rss < np.finfo(np.float64).tiny):
            raise ValueError(f"values of this scale (about {size:.3g} in the reduced system) "
                             f"give a residual sum of squares (about {rss_scaled:.3g} times "
                             f"2^{2 * shift}) outside the range of a double (1e-308 to 1e308): "
                             "multiply or divide the values by a power of ten and scale the "
                             "results back")
    return ReducedScore(T, sp, shift, lam_v, by_gcv, gl, gs, edf, rss, q, G, large, d, cores)


def _divide_columns(R: np.ndarray, d: np.ndarray) -> None:
    """Columns ``j < p`` of the ``(p+1) x (p+1)`` ``R`` divided by ``d_j``
    in place, a panel at a time (powers of two: exact)."""
    p = d.shape[0]
    for j0 in range(0, p, _PANEL):
        j1 = min(j0 + _PANEL, p)
        R[:j1, j0:j1] /= d[j0:j1]


class ReducedScore:
    """A reduced system decomposed and its ridge weight chosen, the
    coefficients not yet computed (:func:`score_reduced`).  It holds the
    ridge triangle's array (``G = 0``) or the eigenbasis (``G > 0``) until
    :meth:`solution`, which spends them."""

    __slots__ = ("_T", "_sp", "shift", "lam", "by_gcv", "gcv_lam", "gcv_score", "edf", "rss",
                 "q", "G", "_large", "_d", "_cores")

    def __init__(self, T, sp, shift, lam, by_gcv, gcv_lam, gcv_score, edf, rss, q, G, large,
                 d=None, cores=1):
        self._T, self._sp, self.shift, self.lam, self.by_gcv = T, sp, shift, lam, by_gcv
        self.gcv_lam, self.gcv_score, self.edf, self.rss = gcv_lam, gcv_score, edf, rss
        self.q, self.G, self._large, self._d, self._cores = q, G, large, d, cores

    @property
    def score(self) -> float:
        """The GCV score at ``lam``."""
        return gcv_score(self.q, self.edf, self.rss)

    def solution(self) -> Solution:
        """The coefficients and the posterior root: the solve finished."""
        if self._sp is None:
            raise RuntimeError("this score's solution was already made (its arrays are spent)")
        T, sp, self._T, self._sp = self._T, self._sp, None, None
        lam_v, q, edf, rss, G, large = self.lam, self.q, self.edf, self.rss, self.G, self._large
        with blas_threads(1), thread_pool(self._cores) as run:
            if G == 0.0:
                del sp
                coef, root = _ridge_solution(T, lam_v, run, large)
                del T
            else:
                coef, root = _energy_solution(sp, lam_v)
                del sp
        if self.shift:
            coef = np.ldexp(coef, self.shift)
        if self._d is not None:  # the ridge by level: c = D^-1 c', Sigma = D^-1 Sigma' D^-1
            coef = coef / self._d
            root /= self._d[:, None]
        sigma2 = rss / (q - edf) if q > edf else math.nan
        if not (np.isfinite(coef).all() and math.isfinite(rss) and math.isfinite(sigma2)):
            raise ValueError(f"the solve with lam={lam_v!r} gave non-finite results "
                             f"(edf {edf:.6g} of {q} observations): give a larger lam or "
                             "lam='gcv'")
        return Solution(coef, lam_v, self.by_gcv, self.gcv_lam, self.gcv_score, edf, rss,
                        sigma2, q, G, root)


def _all_finite(a: np.ndarray) -> bool:
    """Every entry finite, checked a panel of columns at a time (no ``p^2``
    mask)."""
    return all(np.isfinite(a[:, j:j + _PANEL]).all() for j in range(0, a.shape[1], _PANEL))


def posterior_covariance(sol: Solution) -> np.ndarray:
    """``Sigma = sigma^2 (R'R + lam^2 I + G K)^-1``: the posterior
    covariance of the coefficients under the prior
    ``c ~ N(0, sigma^2 (lam^2 I + G K)^-1)``."""
    return sol.sigma2 * (sol.root @ sol.root.T)


def standard_errors(sol: Solution, X: np.ndarray) -> np.ndarray:
    """Standard errors of the fitted field at points with design rows
    ``X`` (``(rows, p)``, from :func:`design_block`):
    ``sqrt(k' Sigma k) = sigma |root' k|`` per row.  The error of the
    field, not of a new observation (add ``sigma2 / w`` for that)."""
    X = np.asarray(X)
    if sol.G == 0.0:
        T = _times_upper(X, sol.root)
    else:
        T = X @ sol.root
    return np.sqrt(sol.sigma2 * np.einsum("ij,ij->i", T, T))


#: Column panel of the product with an upper-triangular root.
_PANEL = 128


def _times_upper(X: np.ndarray, U: np.ndarray) -> np.ndarray:
    """``X @ U`` for an upper-triangular ``U`` in about half the work of a
    dense product: column ``j`` of ``U`` is zero below row ``j``, so each
    panel of columns needs only the rows of ``U`` (columns of ``X``) above
    its last column."""
    p = U.shape[0]
    T = np.empty((X.shape[0], p))
    for j0 in range(0, p, _PANEL):
        j1 = min(j0 + _PANEL, p)
        T[:, j0:j1] = X[:, :j1] @ U[:j1, j0:j1]
    return T


# -- the ridge by level --------------------------------------------------------

def level_scales(level: np.ndarray) -> np.ndarray:
    """``d_j = 2^(l_j - 1)`` for centers of levels ``l_j`` (1 = the coarsest):
    the ridge of the resolution from the data penalises a coefficient of
    level ``l`` by ``lam^2 4^(l - 1) c^2``."""
    level = np.asarray(level, dtype=np.int64)
    return np.ldexp(np.ones(level.shape[0]), level - 1)


def solve_by_level(R_aug: np.ndarray, q: int, level: np.ndarray, lam: Union[str, float] = "gcv",
                   G: float = 0.0, K: Optional[np.ndarray] = None) -> Solution:
    """The solve with a ridge that grows by level: minimises
    ``||W^(1/2)(y - ybar - X c)||^2 + lam^2 sum_j d_j^2 c_j^2 + G c'Kc``
    with ``d_j = 2^(l_j - 1)`` (:func:`level_scales`).

    In prior terms, the coefficients of each level have half the standard
    deviation of the level before.  With one weight for all levels, the
    many centers of a fine level take the ridge GCV chooses, and where the
    data have gaps at that level's scale (between satellite tracks, beyond
    a coast) the coarse levels, which alone reach into the gaps, are held
    as tightly as the fine ones: the field there is pulled toward the mean.
    Weighting the levels lets the coarse levels carry what the fine ones
    cannot see.  Measured (docs/pipeline.md, "The ridge by level"): along
    24 ground tracks the error of 5 levels falls from 0.185 to 0.148, on
    regional patches by 1.5-5 %, on 20 000 global random points by 2.4 %.

    The weights are powers of two, so the substitution ``c = D^-1 c'``
    (``D = diag(d)``) is exact: the columns of ``R`` are divided by ``d``
    (``R D^-1`` is still a triangle with the same ``z`` and ``rho``), the
    plain ridge solve runs on it (:func:`score_reduced` with ``level``: the
    division is made in the copy the solve makes anyway, GCV included, the
    hat matrix and so edf, RSS and the GCV score are the same for
    ``c`` and ``c'``), and ``coef``, ``root`` are scaled back:
    ``Sigma = D^-1 Sigma' D^-1``.  ``lam`` is reported as the weight of
    the coarsest level.  ``K`` becomes ``D^-1 K D^-1``, exactly."""
    return solve_reduced(R_aug, q, lam, G, K, level=level)


# -- the fit's options, given centers and memory -------------------------------

def level_options(levels, nodes, thin, h, shift: int = 0) -> list:
    """The level plan from the fit's options, each refused by name when it
    is not of the kind the plan reads (the plan checks the ranges)."""
    thin = c.finite_real("thin", thin)
    if h is not None:
        if isinstance(h, (str, bytes)):
            raise ValueError(f"h must be a sequence of numbers in [0, 1), got the string {h!r}")
        table = numbers("h", h)
        if table.ndim != 1:
            raise ValueError(f"h must be a 1-dimensional sequence of numbers, got shape "
                             f"{table.shape}")
        h = table.tolist()
    if np.ndim(nodes) > 1:
        raise ValueError(f"nodes must be an integer or one integer per level, got shape "
                         f"{np.shape(nodes)}")
    return plan_levels(levels, nodes, thin, h, shift)


def given_centers(centers, degrees: bool, n_levels: int) -> Centers:
    if isinstance(centers, dict) or hasattr(centers, "columns"):
        try:
            lat, lon, lev = centers["lat"], centers["lon"], centers["level"]
        except KeyError:
            raise ValueError("centers must have 'lat', 'lon' and 'level' entries") from None
    else:
        try:
            lat, lon, lev = centers
        except (TypeError, ValueError):
            raise ValueError("centers must be (lat, lon, level) arrays or a table with "
                             "'lat', 'lon' and 'level' columns") from None
    lat = numbers("centers' lat", lat)
    lon = numbers("centers' lon", lon)
    lev = np.asarray(lev)
    if lev.dtype.kind not in "iuf" or lev.dtype == np.bool_:
        raise ValueError(f"centers' level must hold integers (1-based levels), got dtype "
                         f"{lev.dtype}")
    if not degrees:
        lat, lon = lat / RADIANS_PER_DEGREE, lon / RADIANS_PER_DEGREE
    return explicit_centers(lat, lon, lev, n_levels)


def subset_centers(cs: Centers, keep: np.ndarray) -> Centers:
    return Centers(cs.lat_deg[keep], cs.lon_deg[keep], cs.lat_rad[keep], cs.lon_rad[keep],
                     np.ascontiguousarray(cs.level[keep]), cs.index[keep])


#: float64 elements an observation costs through the fit: the converted
#: inputs, the degrees and radians, the anomaly, masks and the kept copies.
_PER_OBSERVATION = 14


#: Per node of a level's lattice while the centers are chosen: the node
#: list and its arithmetic, partly as Python floats (about 32 bytes each).
_PER_NODE = 16


#: Per observation while the centers are chosen: the point list, marks,
#: distances and the claimed rows' copies.
_PER_CHOSEN = 10


def room_for_centers(q: int, plan) -> None:
    """The center choice: every observation's work arrays and the largest
    level's nodes (levels are chosen one after another)."""
    nodes = max(lp.nodes for lp in plan)
    elements = _PER_OBSERVATION * q + _PER_CHOSEN * q + _PER_NODE * nodes
    fit_nodes = c.fitting_count(_PER_NODE, _PER_OBSERVATION * q + _PER_CHOSEN * q)
    c.room_for("choosing the centers", {"observations": q, "nodes of the largest level": nodes},
               elements, fits=f"at most {fit_nodes} nodes a level fit" if fit_nodes else
               "fewer observations are needed")


def reduction_elements(q: int, p: int, threads: int, G: float) -> Tuple[int, int]:
    """(fixed, per thread) float64 elements of the design, the reduction
    and the solve.  The reduction's are its own estimate
    (:func:`sphkern.pipeline.reduction_bytes`: the triangles of the leaves
    in flight and of two waiting for a merge, and per leaf in flight one
    block's design, kernel and cosine work arrays and weighted copy); it
    grows with the thread count only until the leaves' triangles reach the
    reduction's cap.  The solve's (:func:`solve_elements`) come after the
    reduction's memory is freed."""
    one = reduction_bytes(q, p, 1) // 8
    total = reduction_bytes(q, p, threads) // 8
    if threads > 1:
        per_thread = max(1, (total - one) // (threads - 1))
    else:
        per_thread = block_elements(min(BLOCK_ROWS, max(q, 1)), p)
    observations = _PER_OBSERVATION * q
    return observations + max(total, solve_elements(p, G)) - threads * per_thread, per_thread


def block_elements(rows: int, p: int) -> int:
    """float64 elements one block of ``rows`` observations holds while it
    is reduced: its triangle, and its design, kernel and cosine work arrays
    and weighted copy."""
    return (p + 1) ** 2 + rows * (4 * p + 1)


#: float64 elements per center of the solve's vectors and LAPACK's work
#: (the bidiagonalisation's, the fold's panels, the threads' chunks).
_SOLVE_PER_CENTER = 256


def solve_elements(p: int, G: float) -> int:
    """float64 elements of the solve of ``p`` centers at its peak, the
    caller's triangle included.  ``G = 0``: ``3 (p+1)^2`` -- the triangle,
    the ridge triangle's array, and one more ``(p+1)^2`` at a time for the
    SVD's copy, the fold's scratch block, the triangular solve's copy or
    the chunked inverse.  ``G > 0``: ``7 (p+1)^2`` -- the triangle, its
    Fortran-ordered copy, ``K`` and (the ridge by level) ``K`` divided by
    the levels, ``R'R + G K`` (then its eigenvectors) and the
    eigensolver's ``2 p^2`` work array.  Both plus
    ``_SOLVE_PER_CENTER (p+1)``."""
    n = p + 1
    return (7 if G > 0 else 3) * n * n + _SOLVE_PER_CENTER * n


def room_for_fit(q: int, p: int, threads: int, G: float, what: str = "the fit") -> None:
    """The design, the reduction and the solve of ``p`` centers on
    ``threads`` threads: memory grows with the thread count (each thread
    holds its own block), so the refusal proposes the thread count that
    fits, or fewer centers when one thread does not."""
    fixed, per_thread = reduction_elements(q, p, threads, G)
    fit_threads = c.fitting_count(per_thread, fixed)
    if fit_threads >= 1:
        fits = f"threads={min(fit_threads, threads - 1)} fits" if fit_threads < threads else ""
    else:
        fits = "not even on one thread: ask for fewer centers (fewer levels or nodes)"
    c.room_for(what, {"observations": q, "centers": p, "threads": threads},
               fixed + threads * per_thread, fits=fits)


def check_counts(q: int, p: Optional[int] = None) -> None:
    """Enough observations (at least 2), and once the centers are known at
    least one center and more observations than centers."""
    if q < 2:
        raise ValueError(f"at least 2 observations are needed, got {q}")
    if p is None:
        return
    if p == 0:
        raise ValueError("no centers were chosen (no observation within reach of any node)")
    if q <= p:
        raise ValueError(f"too few observations: {q} observations for {p} centers "
                         "(the fit needs more observations than centers; ask for fewer "
                         "levels or nodes)")


def fit_settings(plan: Sequence[LevelPlan], thin: float, solution: Solution, *,
                 explicit_centers: bool, weighted: bool, dropped: int, **more) -> dict:
    """The options a fit ran with, as its model keeps them (``settings``)."""
    return dict(levels=len(plan), nodes=[lp.nodes for lp in plan], thin=float(thin),
                h=[lp.h for lp in plan], lam=solution.lam, lam_by_gcv=solution.by_gcv,
                G=solution.G, explicit_centers=explicit_centers, weighted=weighted,
                dropped=dropped, **more)


def block_values(X: np.ndarray, coef: np.ndarray, solution: Solution, se: bool):
    """The field (without the mean) at points of design rows ``X``, and
    with ``se`` its standard errors (else None)."""
    return X @ coef, (standard_errors(solution, X) if se else None)


# -- the memory of the outputs --------------------------------------------------

#: float64 elements a grid point costs in :meth:`sphkern.FittedModel.grid`
#: (the field and the weight sum, the field plus the mean).
GRID_POINT = 4
#: The same in :meth:`sphkern.FittedModel.grid_se` (the point list, the
#: prediction's copies).
SE_POINT = 14
#: The same per level in :meth:`sphkern.FittedModel.bands`.
BAND_POINT = 1
#: Per point of a prediction (the converted places, radians, the values,
#: their standard errors and the concatenated results).
PREDICT_POINT = 10


def design_work(p: int, threads: int) -> int:
    """float64 elements of the prediction blocks in flight: each thread
    holds a block's design and work arrays and its product with the
    posterior root."""
    return threads * 5 * BLOCK_ROWS * max(p, 1)
