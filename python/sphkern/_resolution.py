"""Resolution that fits the data: where the levels' nodes go, how many
levels the data support, and how far the fitted field reaches.

The steps, in the order :func:`sphkern.fit` takes them with
``resolution="data"`` (``docs/pipeline.md``, "Resolution from the data"):

1. :func:`covered_fraction`  the part of the sphere the observations
                             occupy, from the cells of a coarse lattice
                             that hold observations
2. :func:`level_shift`       how many levels finer the table starts, so
                             that the covered area gets about ``nodes``
                             nodes at level 1 whatever its size
3. :func:`choose_levels`     levels added one at a time while generalised
                             cross-validation improves, within a time and
                             memory budget; the GCV of every level prefix
                             is read off one reduced triangle
                             (:func:`prefix_triangle`)
4. :class:`Coverage`         the distance from any place to the nearest
                             observation and the radius beyond which the
                             field is extrapolation
5. :func:`data_warnings`     data that will give a poor or misleading fit
                             without being wrong

Everything is deterministic and, like the rest of the pipeline, gives the
same result for any thread count.
"""

from __future__ import annotations

import math
import os
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
from scipy.spatial import cKDTree

from . import pipeline as P
from . import _checks
from ._checks import available_memory  # what every memory check of the package compares with

__all__ = ["DataWarning", "covered_fraction", "level_shift", "prefix_triangle", "LevelChoice",
           "choose_levels", "choice_bytes", "available_memory", "Coverage", "map_extent",
           "longitude_span", "data_warnings",
           "DEFAULT_TIME_BUDGET", "CELL_OBSERVATIONS", "COVERAGE_SPACINGS", "GCV_GAIN"]


class DataWarning(UserWarning):
    """Data that will give a poor or misleading fit without being wrong."""


#: Fewest observations per occupied cell, on average, of the lattice that
#: measures the covered area (see :func:`covered_fraction`).
CELL_OBSERVATIONS = 8

#: A level is kept only when it lowers the GCV score by more than this
#: fraction: each level costs about 16 times the work of the one before, so
#: a level that changes nothing measurable is not worth its time.
GCV_GAIN = 0.005

#: Seconds a default level choice may take (the whole fit, from the first
#: reduction), and the share of the available memory it may plan to use.
DEFAULT_TIME_BUDGET = 60.0
DEFAULT_MEMORY_SHARE = 0.25

#: The coverage radius in typical data spacings (sqrt of covered area per
#: observation): about four spacings of an even network; beyond that no
#: observation constrains the field.
COVERAGE_SPACINGS = 4.0


# -- the covered area -----------------------------------------------------------

def covered_fraction(lat_deg: np.ndarray, lon_deg: np.ndarray, threads: int = 1) -> float:
    """The fraction of the sphere the observations occupy.

    The sphere is cut into the Voronoi cells of a Fibonacci lattice; each
    observation falls in the cell of its nearest node, and the fraction is
    that of cells holding at least one observation.  The lattice starts at
    40 cells and is made four times finer while the occupied cells hold
    ``4 CELL_OBSERVATIONS`` observations or more on average, so the last
    one has cells small beside the region yet full inside it (``8`` on
    average or more: a cell inside a region of even density stays empty
    with a chance of about ``exp(-8)``).  A global data set gives about 1,
    a regional network its region's share (over-estimated by the cells
    along its edge)."""
    q = int(np.asarray(lat_deg).shape[0])
    if q == 0:
        return 0.0
    obs = P.unit_vectors(lat_deg, lon_deg)
    m = 40
    while True:
        if q >= 4 * CELL_OBSERVATIONS * m and m < 4 ** 9:
            # At most m cells are occupied, so they hold q / m or more on
            # average: this lattice cannot be the last, and is skipped.
            m *= 4
            continue
        cells = P.fibonacci_nodes(m)
        tree = cKDTree(P.unit_vectors(cells[:, 0], cells[:, 1]))
        _, where = tree.query(obs, workers=threads)
        occupied = np.unique(where).size
        if q / occupied < 4 * CELL_OBSERVATIONS or m >= 4 ** 9:
            return float(occupied) / m
        m *= 4


def level_shift(fraction: float, most: int = 8) -> int:
    """Levels to start finer, for data covering ``fraction`` of the sphere:
    ``round(log4(1 / fraction))``, so that level 1's lattice puts between
    ``nodes / 2`` and ``2 nodes`` nodes in the covered area (each level
    has four times the nodes of the one before).  0 for data covering more
    than about half the sphere: global data keep the global table."""
    if not fraction > 0.0:
        return 0
    return int(min(most, max(0, round(math.log(1.0 / fraction, 4.0)))))


# -- the number of levels ---------------------------------------------------------

def prefix_triangle(R_aug: np.ndarray, p: int) -> np.ndarray:
    """``R_aug`` of the fit with only the first ``p`` centers.

    The QR factorisation is nested in its columns: with the centers
    ordered by level, the triangle of ``[X_1 | y]`` (``X_1`` the first
    ``p`` columns) is the leading ``p x p`` block of the whole triangle,
    with ``z_1`` the leading part of ``z`` and the residual
    ``rho_1^2 = |z_2|^2 + rho^2`` (what the dropped columns fitted goes back
    to the residual)."""
    full = R_aug.shape[0] - 1
    out = np.zeros((p + 1, p + 1), order="F")
    out[:p, :p] = R_aug[:p, :p]
    out[:p, p] = R_aug[:p, full]
    out[p, p] = math.sqrt(float(np.sum(R_aug[p:full, full] ** 2)) + float(R_aug[full, full]) ** 2)
    return out


def choice_bytes(q: int, p: int, G: float = 0.0) -> int:
    """Bytes the fit of ``q`` observations and ``p`` centers holds at its
    peak on one thread, as the fit's own memory check counts them
    (:func:`sphkern.pipeline.reduction_elements`): the observations'
    arrays (14 doubles each) and the larger of the reduction's
    (:func:`sphkern.pipeline.reduction_bytes`: the triangles its schedule
    holds and one block of 2048 rows) and the solve's
    (:func:`sphkern.pipeline.solve_elements`: ``3 (p+1)^2``, ``7 (p+1)^2``
    with the energy penalty, and ``256 (p+1)``).  On one thread, so that
    the count the level choice reaches depends on the data and the budget,
    not on the thread count; the R package and the C++ demo compute the
    same figure."""
    fixed, per_thread = P.reduction_elements(q, p, 1, G)
    return 8 * (fixed + per_thread)


def reduction_work(q: int, p: int) -> float:
    """Floating-point operations of the design and reduction of ``q``
    observations and ``p`` centers (the blocks' kernels, their QR, the
    merges of their triangles), the quantity whose ratio predicts the time
    of a level from that of the one before.  The merges are those of the
    reduction's leaves (each of ``LEAF_ROWS_PER_CENTER (p + 1)`` rows or
    more), not of its blocks: at 13 640 centers and 10^5 observations one
    merge, not 48 (counted per block the work was 2.4 times the real)."""
    blocks = max(1, -(-q // P.BLOCK_ROWS))
    leaves = -(-blocks // P.leaf_blocks(p))
    return 60.0 * q * p + 2.0 * q * p * p + (leaves - 1) * (2.0 / 3.0) * p ** 3 + 8.0 * p ** 3


class LevelChoice(NamedTuple):
    """What the level choice did.

    levels      the chosen count
    tried       level counts whose GCV was computed, in order
    gcv         (len(tried),) the GCV score of each at its own best lambda
    centers     centers of each count
    stopped     why no more levels were tried: "gcv" (the score stopped
                improving), "time" or "memory" (the budget), "levels" (the
                table's end), "centers" (a level found no center)
    seconds     time the choice took
    """
    levels: int
    tried: tuple
    gcv: tuple
    centers: tuple
    stopped: str
    seconds: float


#: Finest level tried: its lattice puts at most this many nodes per
#: observation in the covered area (``fraction`` of the sphere).
NODES_PER_OBSERVATION = 16

#: Share of the time budget the first round (the one that scores several
#: level counts from one triangle) may be predicted to take.
FIRST_ROUND_SHARE = 0.1

#: The rate (``reduction_work`` a second) the first round is sized with: a
#: figure near one core's (1-3e10 here), fixed, never measured.  Which counts the
#: first round scores from one triangle decides the bits of every score
#: (the triangle of a level prefix is the leading block of a larger
#: reduction, equal to its own reduction only to rounding), so its size
#: may depend on the data and the budget the caller gives, but not on the
#: thread count, the machine or its load.
FIRST_ROUND_RATE = 1.0e10

#: The rate (``reduction_work`` a second) the time budget is counted at:
#: about what the whole fit reaches on this project's 15-core machine
#: (1.0e11 at 10^6 observations and 840 centers, 1.5e11 at 10^5 and 3400,
#: 2.6e11 at 10^5 and 13 638, on all 15 cores).  A count is tried
#: when the work of every round so far and of its own, at this rate, fits
#: in the budget: the budget is a rule of the data and the budget given, so
#: the count chosen (and every bit) is the same on any machine, thread
#: count and load; a slower machine, or fewer threads, takes longer.
BUDGET_RATE = 1.0e11


def checked_budgets(time_budget, memory_budget) -> Tuple[Optional[float], Optional[int]]:
    """The level choice's budgets checked: ``time_budget`` None or a number
    of seconds >= 0 (``inf``: no limit, as None), ``memory_budget`` None or
    a number of bytes >= 0; NaN, negative numbers, booleans and other
    types are refused naming the argument."""
    if time_budget is not None:
        v = _checks.real("time_budget", time_budget)
        if not v >= 0.0:
            raise ValueError(f"time_budget={time_budget!r} must be seconds >= 0 "
                             "(None: no limit)")
        time_budget = None if math.isinf(v) else v
    if memory_budget is not None:
        v = _checks.real("memory_budget", memory_budget)
        if not (v >= 0.0 and math.isfinite(v)):
            raise ValueError(f"memory_budget={memory_budget!r} must be a finite number of "
                             "bytes >= 0 (None: a quarter of the available memory)")
        memory_budget = int(v)
    return time_budget, memory_budget


def first_round_work(time_budget: Optional[float]) -> float:
    """The most ``reduction_work`` the first round may take: a tenth of the
    time budget at ``FIRST_ROUND_RATE``, the budget taken as at most the
    default's (without a time budget the first round stays as small as
    the default's, so a fit with no time limit does not reduce every level
    the data allow at once before it learns that two suffice)."""
    budget = DEFAULT_TIME_BUDGET if time_budget is None else min(time_budget,
                                                                 DEFAULT_TIME_BUDGET)
    return FIRST_ROUND_SHARE * budget * FIRST_ROUND_RATE


def choose_levels(most: int, make_plan: Callable[[int], list], walk: P.CenterWalk,
                  reduce: Callable[[P.Centers, np.ndarray], np.ndarray],
                  solve: Callable[[np.ndarray], P.Solution], q: int, threads: int,
                  fraction: float = 1.0,
                  time_budget: Optional[float] = DEFAULT_TIME_BUDGET,
                  memory_budget: Optional[int] = None,
                  say: Callable[[str], None] = lambda m: None, G: float = 0.0):
    """Add levels while GCV improves.

    The first round reduces the fit with as many levels as are cheap
    (fewer centers than observations, at most :func:`first_round_work`,
    within the memory budget, and at least one level: a rule of the data
    and the budgets alone, so that the result is the same on any thread
    count and load) and scores every level prefix from that one
    triangle (:func:`prefix_triangle`), in order, stopping at the first
    count that does not lower the score by ``GCV_GAIN``.  While the score
    still improves, each later round adds one level, reduces again and
    scores the new count.  The choice stops at the first count that does
    not improve, keeping the one before; or when the next round would
    exceed the time budget (the :func:`reduction_work` of every round so
    far and of the next at ``BUDGET_RATE``: not the clock, so that the
    choice does not depend on the machine or its load) or the memory budget
    (:func:`choice_bytes` on one thread, so the choice does not depend
    on the thread count; default a quarter of what the system has
    available); or at ``most`` levels, or when a level finds no new center.

    ``reduce`` and ``solve`` are the pipeline's reduction and solve (their
    interfaces as :func:`sphkern.pipeline.reduce_observations` and
    :func:`sphkern.pipeline.solve_reduced` have them), so a faster
    reduction makes the choice reach further within the same budget.
    ``solve`` may also be :func:`sphkern.pipeline.score_reduced`: then only
    the kept count's coefficients are computed.  The candidates of the
    first round are solved at once on ``threads`` threads (:func:`_scored`;
    the same scores on any).  ``walk`` adds the levels' centers as they
    are needed.

    Returns
    -------
    (LevelChoice, plan, Centers, R_aug, Solution) of the chosen count.
    """
    if memory_budget is None:
        avail = available_memory()
        memory_budget = None if avail is None else int(DEFAULT_MEMORY_SHARE * avail)
    start = time.monotonic()
    first_work = first_round_work(time_budget)
    planned = 0.0  # the reduction_work of the rounds so far
    tried, scores, counts = [], [], []
    best = None  # (levels, plan, centers, R_aug, solution)

    def centers_of(L):
        plan = make_plan(L)
        while walk.levels < L:
            walk.add(plan[walk.levels])
        return plan, walk.centers(plan)

    def over(cs, first=False):
        """Why a reduction of these centers may not run (in the first
        round with ``first``), or None."""
        if cs.size >= q:
            return "centers"
        # The estimate on one thread, so that the count chosen depends on the
        # data and the budgets, not on the thread count.
        if memory_budget is not None and choice_bytes(q, cs.size, G) > memory_budget:
            return "memory"
        if first:
            if reduction_work(q, cs.size) > first_work:
                return "time"
        elif time_budget is not None and \
                planned + reduction_work(q, cs.size) > time_budget * BUDGET_RATE:
            return "time"
        return None

    # No level finer than the data: a level whose lattice puts more than
    # NODES_PER_OBSERVATION nodes per observation in the covered area would
    # find almost no observation left to claim.
    plan_most = make_plan(most)
    most = max(1, sum(1 for lp in plan_most if lp.nodes * fraction <= NODES_PER_OBSERVATION * q))
    # The first round: as many levels as are cheap, at least one.
    L = 1
    plan, cs = centers_of(1)
    while L < most:
        plan2, cs2 = centers_of(L + 1)
        if over(cs2, first=True) is not None or cs2.size < (1.0 + GCV_GAIN) * cs.size:
            break
        L, plan, cs = L + 1, plan2, cs2
    stopped = "levels"
    first_round = True
    while True:
        if not first_round:
            if L > most:
                stopped = "levels"
                break
            plan, cs = centers_of(L)
            if cs.size == best[2].size:
                stopped = "centers"  # the new level found no center: nothing to gain
                break
            why = over(cs)
            if why is not None:
                stopped = why
                if why != "centers":
                    say(f"level choice: {L} levels ({cs.size} centers) are over the {why} budget")
                break
        elif cs.size == 0 or cs.size >= q:
            raise ValueError(f"{cs.size} centers at level 1 for {q} observations: nothing to "
                             "choose from (give levels= and nodes=)")
        say(f"level choice: reducing {L} levels ({cs.size} centers)")
        R_aug = reduce(cs, np.array([lp.h for lp in plan]))
        planned += reduction_work(q, cs.size)
        improved = True
        # (k, centers of k levels) of every level count this round scores;
        # none without a center yet (regional data at the global table's
        # coarse levels).
        prefixes = [(k, int(np.count_nonzero(cs.level <= k)))
                    for k in range(1 if first_round else L, L + 1)]
        prefixes = [(k, pk) for k, pk in prefixes if pk > 0]

        def triangle(k, pk):
            return R_aug if k == L else prefix_triangle(R_aug, pk)

        results = _scored(prefixes, triangle, solve, threads, memory_budget)
        try:
            for (k, pk), (R_k, res) in zip(prefixes, results):
                # The solve's q: for binned data the observations', not the cells'.
                score = P.gcv_score(res.q, res.edf, res.rss)
                tried.append(k), scores.append(score), counts.append(pk)
                if len(scores) > 1 and not score < (1.0 - GCV_GAIN) * scores[-2]:
                    improved = False
                    break
                # The centers of a prefix are the first pk (ordered by level),
                # its triangle the leading block: the fit of k levels itself.
                sub = np.arange(pk)
                best = (k, plan[:k], cs if k == L else _leading(cs, sub), R_k, res)
            if not improved:
                # The kept count is known: its coefficients while the
                # candidates beyond it that had started finish.
                sol = _finished(best[4])
        finally:
            results.close()  # the candidates not reached: not started, or waited for
        first_round = False
        if not improved:
            stopped = "gcv"
            break
        L += 1
    if stopped != "gcv":
        sol = _finished(best[4])
    choice = LevelChoice(best[0], tuple(tried), tuple(scores), tuple(counts), stopped,
                         time.monotonic() - start)
    return (choice,) + best[1:4] + (sol,)


def _finished(res) -> P.Solution:
    """The solution of a scored candidate: only the kept count's
    coefficients are computed when ``solve`` scores without them
    (:func:`sphkern.pipeline.score_reduced`)."""
    return res.solution() if hasattr(res, "solution") else res


def _scored(prefixes, triangle, solve, threads: int, memory_budget: Optional[int]):
    """``(triangle, solve(triangle))`` of each ``(k, pk)`` of ``prefixes``,
    in order, computed as the caller walks them.

    The candidates of a round are independent systems, each decomposed on
    one BLAS thread (its bits the same on any thread), so with
    ``threads > 1`` those of up to ``SOLVE_SINGLE_THREAD`` centers are
    solved at once on a pool of threads, the largest first, while the
    caller reads the scores in order: the round then takes about the time
    of its largest solve instead of the sum of all.  A candidate the caller
    does not reach (it stopped at an earlier count) is not started, or (if
    started) waited for and its result dropped: that wait is the price
    when the choice stops below the round's largest count.  They share the
    pool only while their solves' memory together stays within
    ``memory_budget``; larger systems (whose own steps share the cores)
    are solved one at a time in order."""
    pooled = [(k, pk) for k, pk in prefixes if pk + 1 <= P.SOLVE_SINGLE_THREAD]
    need = sum(8 * P.solve_elements(pk, 0.0) for _, pk in pooled)
    if threads <= 1 or len(pooled) < 2 or (memory_budget is not None and need > memory_budget):
        for k, pk in prefixes:
            R_k = triangle(k, pk)
            yield R_k, solve(R_k)
        return

    def job(k, pk):
        R_k = triangle(k, pk)
        return R_k, solve(R_k)

    with ThreadPoolExecutor(max_workers=min(threads, len(pooled)),
                            thread_name_prefix="sphkern-score") as pool:
        futures = {}
        for k, pk in sorted(pooled, key=lambda kp: -kp[1]):
            futures[k] = pool.submit(job, k, pk)
        try:
            for k, pk in prefixes:  # each result held only until the caller has it
                yield futures.pop(k).result() if k in futures else job(k, pk)
        finally:
            for f in futures.values():
                f.cancel()


def _leading(cs: P.Centers, keep: np.ndarray) -> P.Centers:
    L = int(cs.level[keep].max()) if keep.size else 0
    return P.Centers(cs.lat_deg[keep], cs.lon_deg[keep], cs.lat_rad[keep], cs.lon_rad[keep],
                     np.ascontiguousarray(cs.level[keep]), cs.index[keep], cs.claimed[:L],
                     cs.released[:L], cs.kept[:L])


# -- coverage ---------------------------------------------------------------------

class Coverage:
    """Distances to the nearest observation and the radius of the covered
    region.

    ``radius_deg`` defaults to ``COVERAGE_SPACINGS`` typical data spacings,
    ``sqrt(covered area / q)`` with the covered area from
    :func:`covered_fraction` (at least one lattice cell's width for very
    dense data is not needed: the spacing shrinks with the data)."""

    def __init__(self, lat_deg: np.ndarray, lon_deg: np.ndarray,
                 radius_deg: Optional[float] = None, fraction: Optional[float] = None,
                 threads: int = 1):
        self.threads = threads
        self._tree = cKDTree(P.unit_vectors(lat_deg, lon_deg))
        q = int(np.asarray(lat_deg).shape[0])
        if fraction is None:
            fraction = covered_fraction(lat_deg, lon_deg, threads)
        self.fraction = float(fraction)
        self.spacing_deg = math.degrees(math.sqrt(4.0 * math.pi * self.fraction / max(q, 1)))
        if radius_deg is None:
            radius_deg = COVERAGE_SPACINGS * self.spacing_deg
        radius_deg = float(radius_deg)
        if not (radius_deg > 0.0 and math.isfinite(radius_deg)):
            raise ValueError(f"coverage={radius_deg!r} must be a positive number of degrees")
        self.radius_deg = min(180.0, radius_deg)

    def distance(self, lat_deg: np.ndarray, lon_deg: np.ndarray) -> np.ndarray:
        """Degrees of arc from each place to the nearest observation."""
        lat = np.asarray(lat_deg, dtype=np.float64)
        shape = lat.shape
        xyz = P.unit_vectors(lat.ravel(), np.asarray(lon_deg, dtype=np.float64).ravel())
        d, _ = self._tree.query(xyz, workers=self.threads)
        return np.degrees(2.0 * np.arcsin(np.minimum(1.0, d / 2.0))).reshape(shape)


def longitude_span(lon_deg: np.ndarray) -> Tuple[float, float]:
    """``(west, east)``: the smallest interval of longitudes (degrees,
    ``west`` in [-180, 180), ``east`` up to ``west + 360``) that holds every
    place, the complement of the widest gap between the sorted longitudes
    (the gap across the date line counted first, so that a tie keeps the
    interval that does not cross it).  A network around the date line (165E
    to 175W) spans 20 degrees from 165 to 185, not 340 from -175 to 165."""
    lon = np.sort(P.wrap_longitude(lon_deg))
    gaps = np.concatenate([[lon[0] + 360.0 - lon[-1]], np.diff(lon)])
    k = int(np.argmax(gaps))
    if k == 0:
        return float(lon[0]), float(lon[-1])
    return float(lon[k]), float(lon[k - 1]) + 360.0


def map_extent(model, margin: float = 0.1):
    """``(west, east, south, north)`` degrees of a map of the model's data:
    the smallest box of longitudes and latitudes that holds the
    observations (:func:`longitude_span`) widened by ``margin`` of its size
    and by the coverage radius; None when the data are global enough for
    a global map (the box would span more than half the longitudes or
    latitudes) or the model holds no places.  ``west`` lies in
    [-180, 180); a box across the date line has ``east`` past 180 (165 to
    185 for 165E to 175W), so that it is drawn in one piece."""
    cov = model.coverage
    if cov is None:
        return None
    lat, lon = model._obs[0], model._obs[1]
    la0, la1 = float(lat.min()), float(lat.max())
    lo0, lo1 = longitude_span(lon)
    if lo1 - lo0 > 180.0 or la1 - la0 > 90.0:
        return None
    dla = margin * (la1 - la0) + cov.radius_deg
    dlo = margin * (lo1 - lo0) + cov.radius_deg
    south, north = max(-90.0, la0 - dla), min(90.0, la1 + dla)
    if lo1 - lo0 + 2.0 * dlo >= 360.0:
        return (-180.0, 180.0, south, north)
    west = lo0 - dlo
    shift = 360.0 * math.floor((west + 180.0) / 360.0)
    return (west - shift, lo1 + dlo - shift, south, north)


# -- warnings about the data ---------------------------------------------------------

#: Robust standard deviations from the median beyond which a value is
#: called far from the bulk.
FAR_VALUES = 10.0

#: Share of the observations repeating an earlier place beyond which the
#: duplicates are reported.
DUPLICATE_SHARE = 0.1


def data_warnings(lat_deg: np.ndarray, lon_deg: np.ndarray, values: np.ndarray,
                  asked_centers: int, global_nodes: bool, reads: str = "degrees") -> List[str]:
    """Messages about data that will give a poor or misleading fit without
    being wrong, in the C++ demo's words.  ``asked_centers`` is the nodes
    of all levels, ``global_nodes`` whether the levels' node sets cover the
    globe whatever the data (the fixed resolution), ``reads`` how the host
    says that it reads degrees."""
    out = []
    q = int(lat_deg.shape[0])
    if q == 0:
        return out
    # All points in a small cap: radians read as degrees look like this.
    u = P.unit_vectors(lat_deg, lon_deg)
    mean = u.sum(axis=0)
    norm = float(np.linalg.norm(mean))
    if norm > 0.5 * q:
        cap = float(np.degrees(np.arccos(np.clip(u @ mean / norm, -1.0, 1.0))).max())
        if cap < 5.0:
            radian_sized = bool(np.all(np.abs(lat_deg) <= math.pi / 2) and
                                np.all(np.abs(lon_deg) <= math.pi))
            if radian_sized:
                tail = ("; every latitude and longitude is within the range of radians: were "
                        f"radians given? {reads}")
            elif global_nodes:
                tail = "; the levels' node sets cover the globe, so few nodes find an observation"
            else:
                tail = ""
            out.append(f"all {q} observations lie within {cap:.3g} degrees of one point{tail}")
    # Values far outside the bulk, by a robust z-score.
    y = np.asarray(values, dtype=np.float64)
    med = float(np.median(y))
    dev = np.abs(y - med)
    mad = float(np.median(dev)) / 0.6744897501960817
    if mad > 0:
        far = np.flatnonzero(dev > FAR_VALUES * mad)
        if far.size:
            out.append(f"{far.size} value(s) lie more than 10 robust standard deviations from the "
                       f"median {med:.6g}; the first is {y[far[0]]:.6g} (row {int(far[0])}): "
                       "outliers or a missing-value code?")
    # Many observations at one place.
    places = np.unique(np.column_stack((lat_deg, lon_deg)), axis=0).shape[0]
    repeats = q - places
    if repeats > DUPLICATE_SHARE * q:
        out.append(f"{repeats} of {q} observations repeat the place of another ({places} distinct "
                   "places): a place holds at most one center, and its values are fitted as "
                   "their mean")
    if global_nodes and q < asked_centers:
        out.append(f"{q} observations, fewer than the {asked_centers} centers the levels ask for "
                   "(the nodes of all levels): the finer levels cannot be filled")
    return out


def warn_all(messages: Sequence[str], stacklevel: int = 3) -> None:
    for m in messages:
        warnings.warn(m, DataWarning, stacklevel=stacklevel)
