"""``sphkern.fit``: scattered observations on the sphere to a fitted model.

The pipeline is ``docs/pipeline.md``'s, step by step from
:mod:`sphkern.pipeline`, which owns every check and step: this module puts
them together in memory, on threads, and keeps the result as a
:class:`FittedModel`.  The centers are the C++ demo's, bit for bit, on the
same data and options.
"""

from __future__ import annotations

import logging
import math
import typing
import os
import sys
import warnings
from typing import Any, Callable, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _checks as c
from . import _plot
from . import model_selection
from . import pipeline as P
from .pipeline import Band
from . import _resolution as R
from ._api import band_sums
from ._io import atomic_path, writable_folder
from ._labelled import grid as labelled_grid
from ._labelled import is_labelled
from ._labelled import predict as labelled_predict

if typing.TYPE_CHECKING:  # the tables' and grids' types, for annotations only
    import matplotlib.figure
    import pandas
    import xarray
from ._parallel import default_threads, resolve_threads, run_blocks

__all__ = ["fit", "FittedModel", "default_threads"]


def _threads(threads: Optional[int]) -> int:
    return resolve_threads(threads)


# -- input checks ----------------------------------------------------------------


# -- memory ----------------------------------------------------------------------
#
# Every allocation in proportion to a caller's numbers is estimated here and
# checked by _checks.room_for against the memory available now, before it is
# made.  The estimates count float64 elements (8 bytes) and err on the large
# side.


#: The package's logger: progress at INFO.  Silent unless the application
#: configures logging (or a call asks for ``progress=True``); silence it with
#: ``logging.getLogger("sphkern").setLevel(logging.WARNING)``.
log = logging.getLogger("sphkern")


def show_progress() -> None:
    """Make the logger's INFO messages visible on stderr, once, unless the
    application has set its level or handlers (which are then obeyed)."""
    if log.level == logging.NOTSET:
        log.setLevel(logging.INFO)
    if not any(not isinstance(h, logging.NullHandler) for h in log.handlers) and \
            not logging.getLogger().handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("sphkern: %(message)s"))
        log.addHandler(handler)


def _progress_printer(enabled: bool) -> Callable[[str], None]:
    """The fit's progress as INFO messages of the logger ``sphkern``;
    ``enabled`` (``progress=True``) makes them visible."""
    if enabled:
        show_progress()

    def say(message: str) -> None:
        log.info("%s", message)
    return say


# -- the fit -------------------------------------------------------------------

def fit(lat: npt.ArrayLike, lon: npt.ArrayLike, values: npt.ArrayLike, *,
        weights: Optional[npt.ArrayLike] = None, levels: Optional[int] = None,
        nodes: Union[int, Sequence[int]] = 40, thin: float = 0.35,
        h: Optional[Sequence[float]] = None, lam: Union[str, float] = "gcv", G: float = 0.0,
        centers: Optional[npt.ArrayLike] = None, degrees: bool = True, dropna: bool = False,
        threads: Optional[int] = None, name: str = "value", units: str = "1",
        progress: bool = False, cell: Optional[float] = None, resolution: str = "data",
        support: Optional[float] = None, time_budget: Optional[float] = R.DEFAULT_TIME_BUDGET,
        memory_budget: Optional[int] = None, coverage: Optional[float] = None,
        warn: bool = True, shift: Union[int, str] = 0) -> "FittedModel":
    """Fit a multi-resolution kernel model to scattered observations on the sphere.

    Level by level, the nodes of a Fibonacci lattice (four times denser per
    level) claim their nearest free observation as centers, crowding
    centers of a level are released, and one coefficient per center is
    fitted by penalised least squares on the values minus their weighted
    mean ``ybar``::

        || W^(1/2) (y - ybar - X c) ||^2 + lam^2 ||c||^2 + G c'Kc

    Parameters
    ----------
    lat, lon : array_like, (q,)
        Observation places, degrees (radians with ``degrees=False``).
        Latitudes outside [-90, 90] are errors; longitudes are wrapped.
    values : array_like, (q,)
        Observed values.
    weights : array_like, (q,), optional
        Observation weights ``w > 0`` (default 1).
    levels : int, optional
        Number of resolution levels; kernel parameter ``h_l = 1 - 2**-l``.
        Default: chosen by GCV (``resolution="data"``); 3 with
        ``resolution="fixed"``.  Given, it fixes the count, and
        ``resolution="data"`` still places the centers.
    nodes : int or sequence of int
        Nodes of level 1 (four times more per level), or one count per level:
        about the number of centers each level gets.
    thin : float
        Centers of a level are kept ``thin`` node spacings apart.
    h : sequence of float, optional
        An explicit level table (kernel parameters in [0, 1)), overriding
        ``levels``.
    lam : "gcv" or float
        Ridge weight (the penalty is ``lam**2 |c|^2``; unit-free), or
        ``"gcv"`` (default) to choose it by exact generalised
        cross-validation; the GCV curve is kept on the model.
    G : float
        Weight of the field-energy penalty ``c'Kc``, ``K`` the kernel
        covariance of the centers (``cov_``).  Default 0: none.  The level
        choice scores each count with it too.
    centers : optional
        Explicit centers replacing the choice: ``(lat, lon, level)`` arrays
        or a table with those columns, in the units of ``degrees``; levels
        1-based into the level table.
    degrees : bool
        True (default): places in degrees; False: radians.  **The numpy
        layer differs**: :func:`sphkern.design_matrix`,
        :func:`sphkern.covariance` and :func:`sphkern.band_sums` take
        radians unless given ``degrees=True`` (the routines' own unit),
        while the fit and ``predict`` take degrees unless given
        ``degrees=False``, and ``grid``, the estimator and the block
        splitter take degrees only.
    dropna : bool
        Drop observations with a missing place, value or weight instead of
        refusing them.  Missing are non-finite entries, masked entries of a
        ``numpy.ma`` array and ``pd.NA`` of a nullable pandas column.  Rows
        in messages are 1-based and count every row given, dropped or not.
        pandas Series are paired by their index: Series whose indexes hold
        the same labels in another order are aligned on the first Series'
        index; other index differences are refused.
    threads : int, optional
        Threads for the design, the reduction and the outputs (default: all
        cores).  The observations are cut into blocks and leaves of a fixed
        size whatever ``threads`` is, the BLAS/LAPACK held to one thread,
        and the threads share the leaves and each factorisation's fixed
        column chunks, merged in a fixed order: the results are bit for bit
        the same for any ``threads`` and whatever else runs in the process.
        The final solve (the singular values of the ``p x p`` triangle, or
        an eigendecomposition, and one QR step) runs on one BLAS thread up
        to 1500 centers and on one BLAS thread per core above; ``threads``
        changes neither.
        Memory grows with ``threads``: each thread holds the design block of
        its 2048 observations and two triangles, about
        ``8 * (2 * 2048 * p + 2 * p**2)`` bytes for ``p`` centers (for 3400
        centers about 0.3 GB a thread, beside the triangles waiting to be
        merged, a few per thread, and the solve's ``3 p^2`` doubles, ``6 p^2``
        with ``G > 0``: a fit of 3400 centers and 10^5 observations peaks at
        about 0.9 GB on one thread, 2.1 GB on four).  The whole is estimated before anything
        is allocated and checked against the memory available; a fit that
        does not fit is refused, naming the thread count that would.
    name, units : str
        Name and units of the values, for the grids' CF attributes and the
        plots.
    progress : bool
        Report the long steps on stderr.
    cell : float, optional
        Average the observations within cells about ``cell`` degrees wide
        before the fit (counts, or summed weights, as weights; see
        ``docs/pipeline.md``): for very many observations, far more than
        the centers can resolve.  Off by default.  The fit is then that of
        the observations moved to their cells' places (the GCV, edf and
        sigma still count every observation); ``fitted`` and ``residuals``
        are at the cells.  With ``resolution="data"`` the centers and the
        levels are chosen on the cells, each count scored by that same GCV.
    resolution : "data" or "fixed"
        "data" (default): the resolution from the data
        (``docs/pipeline.md``, "Resolution from the data"): a node claims
        only where the data surround it at its level's scale
        (``support``), and, unless ``levels`` is given, levels are added
        while GCV improves, within ``time_budget`` and ``memory_budget``,
        down to the finest level the data's spacing allows (a regional
        network gets the levels it needs for as many centers as a global
        network of its density).  "fixed": the level table and node sets
        as they are, the same for any data (3 levels unless ``levels`` is
        given; the default before the level choice).  Explicit
        ``centers`` are used as given under either.
    support : float, optional
        A node may claim only when the observations within its level's
        spacing spread across their narrowest direction by ``support``
        spacings (see :func:`sphkern.pipeline.choose_centers`).  Default
        0.2 with "data", 0 with "fixed".
    shift : int or "auto"
        Start the level table this many levels finer (``resolution="data"``
        only); "auto": from the covered area, so that it gets about
        ``nodes`` nodes at level 1 (:func:`sphkern._resolution.level_shift`).
        Default 0: the coarse levels stay, carrying the data's broad trend,
        and the level choice adds the fine ones (measured better on
        regional data; ``docs/pipeline.md``).
    time_budget : float or None
        Seconds the level choice may plan for (default 60; None: no limit),
        counted as its reductions' work at a fixed rate (about a 15-core
        machine's), not by the clock: the count chosen is the same on any
        machine, thread count and load, and takes longer on fewer cores.
    memory_budget : int, optional
        Bytes the level choice may plan to hold (default a quarter of the
        memory available when the fit starts).
    coverage : float, optional
        Radius in degrees beyond which a place counts as outside the data
        (:meth:`FittedModel.distance`); default four typical data spacings,
        ``4 sqrt(covered area / q)``.
    warn : bool
        Warn (``sphkern.DataWarning``) about data that will give a poor or
        misleading fit: radians given as degrees, all points within a few
        degrees, values far from the median, many duplicate places, fewer
        observations than the levels ask for.

    Returns
    -------
    FittedModel

    Raises
    ------
    ValueError
        Mismatched lengths, non-finite entries (how many and the first row),
        latitudes out of range, non-positive weights, bad options, or fewer
        observations than centers.

    Examples
    --------
    A smooth field observed at 2000 random places with noise 0.05 is
    recovered to the noise:

    >>> import numpy as np, sphkern
    >>> rng = np.random.default_rng(0)
    >>> lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 2000)))
    >>> lon = rng.uniform(-180, 180, 2000)
    >>> y = np.cos(np.radians(lat)) * np.sin(np.radians(2 * lon))
    >>> m = sphkern.fit(lat, lon, y + 0.05 * rng.standard_normal(2000), levels=2)
    >>> m.centers_per_level, m.lam_by_gcv
    ([40, 160], True)
    >>> round(m.residual_rms, 2)
    0.05
    >>> m.grid(2.0).shape
    (91, 180)
    """
    say = _progress_printer(progress)
    nthreads = _threads(threads)
    lat_deg, lon_deg, lat_rad, lon_rad, y, w, dropped = P.observations(
        lat, lon, values, weights, bool(degrees), bool(dropna))
    q = y.shape[0]
    P.check_counts(q)
    binned = None
    if cell is not None:
        binned = P.bin_observations(lat_deg, lon_deg, y, w, cell)
        lat_deg, lon_deg, y, w = binned.lat_deg, binned.lon_deg, binned.y, binned.w
        lat_rad, lon_rad = lat_deg * P.RADIANS_PER_DEGREE, lon_deg * P.RADIANS_PER_DEGREE
        q = y.shape[0]
    if resolution not in ("fixed", "data"):
        raise ValueError(f"resolution={resolution!r} must be 'fixed' or 'data'")
    by_data = resolution == "data"
    support = (0.2 if by_data else 0.0) if support is None else support
    time_budget, memory_budget = R.checked_budgets(time_budget, memory_budget)
    # The covered area is measured only when the resolution follows it (the
    # coverage radius of a fixed fit measures it when first asked for).
    fraction = R.covered_fraction(lat_deg, lon_deg, nthreads) if by_data else None
    if shift == "auto":
        shift = R.level_shift(fraction) if by_data and centers is None else 0
    elif not by_data and shift != 0:
        raise ValueError("shift= is for resolution='data'")
    choose_count = by_data and levels is None and h is None and centers is None
    if levels is None:
        levels = 3
    plan = P.level_options(levels, nodes, thin, h, shift)
    lam, G = P.checked_penalties(lam, G)
    if warn:
        R.warn_all(R.data_warnings(lat_deg, lon_deg, y, sum(lp.nodes for lp in plan),
                                   global_nodes=not by_data,
                                   reads="sphkern.fit reads degrees unless degrees=False"))

    if centers is None:
        P.room_for_centers(q, plan)
    ybar = P.weighted_mean(y, w)
    anomaly = y - ybar
    choice = None
    if choose_count:
        if not isinstance(nodes, (int, np.integer)) or isinstance(nodes, bool):
            raise ValueError("resolution='data' chooses the levels: give nodes as one count "
                             "(or give levels= as well)")

        # Binned, the choice runs on the cells (their places claim, their
        # count bounds the centers and sets the work) and scores each count
        # as the binned fit does: the triangle with the cells' within sum in
        # rho^2 and q the number of observations (what score_reduced gets).
        q_fit = q if binned is None else binned.q
        last = {}  # the last reduction's centers' levels and, with G > 0, energy matrix

        def reduce(cs, table):
            # (K made here, before the round's candidates are scored, some at once)
            last["K"] = P.energy_matrix(cs, table) if G > 0 else None
            last["level"] = cs.level
            R_aug = P.reduce_observations(lat_rad, lon_rad, anomaly, w, cs, table,
                                          threads=nthreads)
            return R_aug if binned is None else P.unbin_triangle(R_aug, binned)

        def solve(R_k):  # the score only: the choice finishes the count it keeps
            # The energy matrix of the first pk centers (ordered by level) is
            # the leading pk x pk block of that of all of them: one K a round.
            pk = R_k.shape[0] - 1
            K = None if G == 0 else np.asfortranarray(last["K"][:pk, :pk])
            # The ridge by level: a prefix's centers are the round's first pk.
            return P.score_reduced(R_k, q_fit, lam, G, K, level=last["level"][:pk], threads=nthreads)

        choice, plan, cs, R_aug, sol = R.choose_levels(
            12 - shift, lambda L: P.plan_levels(L, nodes, thin, None, shift),
            P.CenterWalk(lat_deg, lon_deg, support, nthreads),
            reduce, solve, q, nthreads, fraction, time_budget, memory_budget, say, G=G)
        table = np.array([lp.h for lp in plan])
    elif centers is None:
        table = np.array([lp.h for lp in plan])
        say(f"choosing centers among {q} observations, {len(plan)} levels")
        cs = P.choose_centers(lat_deg, lon_deg, plan, support, nthreads)
    else:
        table = np.array([lp.h for lp in plan])
        cs = P.given_centers(centers, bool(degrees), len(plan))
    p = cs.size
    P.check_counts(q, p)
    if choice is None:
        # (The level choice has reduced and solved its count already: its
        # memory was checked round by round, and is held now.)
        P.room_for_fit(q, p, nthreads, G)

    def report(done, total):
        say(f"design and reduction: {done} of {total} observations")

    if choice is None:
        say(f"design and reduction with {p} centers on {nthreads} thread(s)")
        R_aug = P.reduce_observations(lat_rad, lon_rad, anomaly, w, cs, table, threads=nthreads,
                                      progress=report if progress else None)
        if binned is not None:
            R_aug, q = P.unbin_triangle(R_aug, binned), binned.q
        K = P.energy_matrix(cs, table) if G > 0 else None
        say("solving" + (" (choosing lam by GCV)" if lam == "gcv" else ""))
        # With the resolution from the data, the ridge by level.
        sol = P.solve_reduced(R_aug, q, lam, G, K, level=cs.level if by_data else None,
                              threads=nthreads)
    settings = P.fit_settings(plan, thin, sol, explicit_centers=centers is not None,
                              weighted=w is not None, dropped=dropped, cell=cell,
                              resolution=resolution, support=float(support), shift=shift,
                              covered_fraction=fraction)
    model = FittedModel(plan=plan, h=table, centers_=cs, solution=sol, mean=ybar,
                        obs=(lat_deg, lon_deg, lat_rad, lon_rad, y, w), settings=settings,
                        threads=nthreads, name=name, units=units)
    model.level_choice = choice
    model._coverage_args = (coverage, fraction)
    return model


# -- the model ------------------------------------------------------------------


class FittedModel:
    """A fitted multi-resolution kernel model of a field on the sphere.

    Made by :func:`sphkern.fit`.  The field at a point is
    ``mean + sum_i coef[i] * basis_i(point)``.

    Attributes
    ----------
    coef : ndarray (p,)
        Coefficients, one per center (ordered as :attr:`centers`).
    centers : pandas.DataFrame
        ``lat``, ``lon`` (degrees), ``level``, ``h``, ``coef`` and
        ``obs_index`` (the observation the center sits on, -1 for explicit
        centers).
    mean : float
        The weighted mean of the values, added back to every prediction.
    lam : float
        Ridge weight used; ``lam_by_gcv`` tells whether GCV chose it.
    gcv : pandas.DataFrame
        The GCV curve (``lam``, ``score``), empty when ``lam`` was given.
    edf : float
        Effective degrees of freedom.
    residual_rms : float
        ``sqrt(RSS / q)``, RSS the weighted residual sum of squares.
    sigma : float
        ``sqrt(RSS / (q - edf))``, the noise estimate behind ``se``.
    settings : dict
        The options of the fit.
    """

    def __init__(self, *, plan, h, centers_, solution, mean, obs, settings, threads, name,
                 units):
        self.plan = plan
        self.h = h
        self._centers = centers_
        self.solution = solution
        self.mean = mean
        self._obs = obs
        self.settings = settings
        self.threads = threads
        self.name = name
        self.units = units
        self._fitted = None
        self.level_choice = None
        self._coverage_args = (None, None)
        self._coverage = None
        self._warned_far = False

    # -- numbers --------------------------------------------------------------
    @property
    def coef(self) -> np.ndarray:
        return self.solution.coef

    @property
    def q(self) -> int:
        return self.solution.q

    @property
    def p(self) -> int:
        return self._centers.size

    @property
    def lam(self) -> float:
        return self.solution.lam

    @property
    def lam_by_gcv(self) -> bool:
        return self.solution.by_gcv

    @property
    def edf(self) -> float:
        return self.solution.edf

    @property
    def rss(self) -> float:
        return self.solution.rss

    @property
    def residual_rms(self) -> float:
        return math.sqrt(self.solution.rss / self.q)

    @property
    def sigma(self) -> float:
        return math.sqrt(self.solution.sigma2)

    @property
    def centers_per_level(self) -> list:
        return [int(np.count_nonzero(self._centers.level == lp.level)) for lp in self.plan]

    @property
    def centers(self) -> "pandas.DataFrame":
        import pandas as pd
        cs = self._centers
        return pd.DataFrame({"lat": cs.lat_deg, "lon": cs.lon_deg, "level": cs.level,
                             "h": self.h[cs.level - 1], "coef": self.coef,
                             "obs_index": cs.index})

    @property
    def gcv(self) -> "pandas.DataFrame":
        import pandas as pd
        return pd.DataFrame({"lam": self.solution.gcv_lam, "score": self.solution.gcv_score})

    @property
    def coverage(self) -> Optional["R.Coverage"]:
        """The observations' coverage: :meth:`distance` and the radius
        (``coverage.radius_deg``) beyond which a place is outside the data;
        None for a model that does not hold its observations' places (the
        distributed fit's)."""
        if self._obs is None:
            return None
        if self._coverage is None:
            radius, fraction = self._coverage_args
            lat_deg, lon_deg = self._obs[0], self._obs[1]
            self._coverage = R.Coverage(lat_deg, lon_deg, radius, fraction, self.threads)
        return self._coverage

    def distance(self, lat: Any, lon: Any, *, degrees: bool = True) -> np.ndarray:
        """Degrees of arc from each place to the nearest observation."""
        if self.coverage is None:
            raise ValueError("this model does not hold its observations' places")
        lat_a, lon_a = np.broadcast_arrays(np.asarray(lat, dtype=np.float64),
                                           np.asarray(lon, dtype=np.float64))
        P.check_places(lat_a.ravel(), lon_a.ravel(), degrees)
        if not degrees:
            lat_a, lon_a = lat_a / P.RADIANS_PER_DEGREE, lon_a / P.RADIANS_PER_DEGREE
        return self.coverage.distance(lat_a, lon_a)

    def _outside(self, dist_deg: np.ndarray, extrapolate: bool) -> np.ndarray:
        """The places beyond the coverage radius; warns once per model when
        some are predicted (extrapolated) there."""
        far = dist_deg > self.coverage.radius_deg
        if extrapolate and far.any() and not self._warned_far:
            self._warned_far = True
            warnings.warn(f"{int(far.sum())} of {far.size} places lie farther than "
                          f"{self.coverage.radius_deg:.3g} degrees from every observation (the "
                          f"farthest {float(dist_deg.max()):.3g} degrees): the field there is "
                          "extrapolated, not data (extrapolate=False gives NaN there)",
                          R.DataWarning, stacklevel=3)
        return far

    def posterior_covariance(self) -> np.ndarray:
        """The ``(p, p)`` posterior covariance of the coefficients,
        ``sigma^2 (R'R + lam^2 I + G K)^-1``."""
        return P.posterior_covariance(self.solution)

    # -- predictions ------------------------------------------------------------
    def _threads(self, threads):
        return self.threads if threads is None else _threads(threads)

    def _blocked(self, lat_rad, lon_rad, cs, func, threads):
        """func(X_block) for consecutive blocks of points, on threads; the
        blocks are fixed, so the results do not depend on threads."""
        n = lat_rad.shape[0]
        starts = range(0, n, P.BLOCK_ROWS)

        def one(s):
            e = min(s + P.BLOCK_ROWS, n)
            return func(P.design_block(lat_rad[s:e], lon_rad[s:e], cs, self.h))

        with P.blas_single_thread():
            return run_blocks(one, starts, threads)

    def predict(self, lat: "npt.ArrayLike", lon: "Optional[npt.ArrayLike]" = None,
                band: Band = None, *, se: bool = False, degrees: bool = True,
                threads: Optional[int] = None, extrapolate: bool = True) -> Any:
        """The fitted field at points.

        Parameters
        ----------
        lat, lon : array_like, pandas Series or xarray DataArray
            Places (degrees, or radians with ``degrees=False``), any shape,
            broadcast together.  pandas Series give a Series on ``lat``'s
            index; DataArrays a DataArray on their broadcast dimensions and
            coordinates.  A DataFrame as ``lat`` alone gives a Series on
            its index, the places from its lat/lon (latitude/longitude)
            columns by name.
        band : None, int or (llo, lhi)
            None: the whole field, mean included.  An int ``l``: level
            ``l``'s contribution; ``(llo, lhi)``: the levels
            ``llo < level <= lhi`` (a band's contribution, without the mean).
        se : bool
            Also return the standard error of the field (whole field only):
            ``sqrt(k' Sigma k)`` with ``Sigma`` the posterior covariance.
        threads : int, optional
            Default: the fit's.
        extrapolate : bool
            True (default): predict everywhere, warning once when places
            lie beyond the coverage radius (:attr:`coverage`); False: NaN
            there.

        Returns
        -------
        ndarray, or (ndarray, ndarray) with ``se=True``; the points' shape
            (the same kind as the places for pandas and xarray input).

        Examples
        --------
        >>> import numpy as np, pandas as pd, sphkern
        >>> rng = np.random.default_rng(0)
        >>> lat, lon = rng.uniform(-80, 80, 800), rng.uniform(-180, 180, 800)
        >>> m = sphkern.fit(lat, lon, np.sin(np.radians(lat)), levels=2, nodes=20)
        >>> m.predict([30.0, 60.0], [10.0, 10.0]).round(1)
        array([0.5, 0.9])
        >>> stations = pd.DataFrame({"lon": [10.0], "lat": [30.0]}, index=["Tripoli"])
        >>> m.predict(stations).round(1)
        Tripoli    0.5
        Name: value, dtype: float64
        """
        if lon is None or is_labelled(lat, lon):
            return labelled_predict(self, lat, lon, band=band, se=se, degrees=degrees,
                                    threads=threads, extrapolate=extrapolate)
        lat_a, lon_a = P.numbers("lat", lat), P.numbers("lon", lon)
        try:
            lat_a, lon_a = np.broadcast_arrays(lat_a, lon_a)
        except ValueError:
            raise ValueError(f"lat and lon must broadcast together, got shapes {lat_a.shape} "
                             f"and {lon_a.shape}") from None
        if not (np.isfinite(lat_a).all() and np.isfinite(lon_a).all()):
            what = "lat" if not np.isfinite(lat_a).all() else "lon"
            raise ValueError(f"{what} must be finite (masked, NaN or infinite places cannot "
                             "be predicted at)")
        shape = lat_a.shape
        threads = self._threads(threads)
        c.room_for("predict", {"points": lat_a.size, "centers": self.p, "threads": threads},
                   P.PREDICT_POINT * lat_a.size + P.design_work(self.p, threads),
                   fits="predict fewer points at a time, or with fewer threads")
        lat_a, lon_a = lat_a.ravel(), lon_a.ravel()
        lat_r, lon_r = P.points(lat_a, lon_a, degrees)
        llo, lhi = P.band_levels(band, len(self.plan))
        if se and band is not None:
            raise ValueError("se=True is for the whole field (band=None)")
        keep = (self._centers.level > llo) & (self._centers.level <= lhi)
        cs, coef = P.subset_centers(self._centers, keep), self.coef[keep]
        sol = self.solution

        def values(X):
            return P.block_values(X, coef, sol, se)

        parts = self._blocked(lat_r, lon_r, cs, values, threads)
        field = np.concatenate([v for v, _ in parts]) if parts else np.zeros(0)
        if band is None:
            field = field + self.mean
        if self.coverage is not None and not getattr(self, "_at_observations", False):
            dist = self.coverage.distance(lat_r / P.RADIANS_PER_DEGREE, lon_r / P.RADIANS_PER_DEGREE)
            far = self._outside(dist, extrapolate)
            if not extrapolate:
                field[far] = np.nan
        else:
            far = None
        if se:
            err = np.concatenate([e for _, e in parts]) if parts else np.zeros(0)
            if far is not None and not extrapolate:
                err[far] = np.nan
            return field.reshape(shape), err.reshape(shape)
        return field.reshape(shape)

    @property
    def fitted(self) -> np.ndarray:
        """The fitted field at the observations."""
        if self._fitted is None:
            _, _, lat_r, lon_r, _, _ = self._obs
            self._at_observations = True
            try:
                self._fitted = self.predict(lat_r, lon_r, degrees=False)
            finally:
                self._at_observations = False
        return self._fitted

    @property
    def residuals(self) -> np.ndarray:
        """Values minus the fitted field at the observations."""
        return self._obs[4] - self.fitted

    # -- grids ------------------------------------------------------------------
    def _band_grid(self, glat_deg, glon_deg, llo, lhi, threads):
        """sbf_ over the band on the grid, as a (nlat, nlon) array: the numpy
        layer's band_sums, whose tiles each write their own part of the
        output (a grid point's sum runs over the centers in order whatever
        the tile)."""
        cs = self._centers
        return band_sums(glat_deg * P.RADIANS_PER_DEGREE, glon_deg * P.RADIANS_PER_DEGREE,
                         cs.lat_rad, cs.lon_rad, self.coef, cs.level, self.h, llo=llo, lhi=lhi,
                         threads=self._threads(threads)).field

    def _coords(self, glat, glon):
        return P.grid_coords(glat, glon)

    def attributes(self) -> dict:
        """The fit's settings as netCDF-safe attributes."""
        s = self.settings
        return {"sphkern_levels": s["levels"], "sphkern_nodes": np.array(s["nodes"], dtype=np.int32),
                "sphkern_h": np.array(s["h"]), "sphkern_thin": s["thin"],
                "sphkern_lam": s["lam"], "sphkern_lam_by_gcv": int(s["lam_by_gcv"]),
                "sphkern_G": s["G"], "sphkern_observations": self.q,
                "sphkern_centers": self.p, "sphkern_edf": self.edf,
                "sphkern_residual_rms": self.residual_rms, "sphkern_sigma": self.sigma,
                "sphkern_mean": self.mean}

    def grid(self, step: float = 1.0, *, lat: "Optional[npt.ArrayLike]" = None,
             lon: "Optional[npt.ArrayLike]" = None, band: Band = None, like: Any = None,
             se: bool = False, coverage: bool = False, threads: Optional[int] = None,
             extrapolate: bool = True) -> "Union[xarray.DataArray, xarray.Dataset]":
        """The fitted field on a latitude-longitude grid (``sbf_``).

        Parameters
        ----------
        step : float
            Grid spacing in degrees (latitudes -90..90, longitudes
            -180..180-step), unless ``lat`` and ``lon`` (or ``like``) give
            the axes.
        lat, lon : array_like or xarray.DataArray, optional
            1-D grid axes in degrees.  DataArrays (``era.latitude``) name
            the result's dimensions and give its coordinates, so the grid
            aligns with the data they came from.
        band : None, int or (llo, lhi)
            As in :meth:`predict`; a band is its contribution alone.
        like : xarray.DataArray or Dataset, optional
            Take the axes from its latitude and longitude coordinates (by
            name lat/latitude, lon/longitude, or by CF attributes), with
            their dimension names and coordinate variables.
        se : bool
            Return an ``xarray.Dataset`` of the field and its standard
            error (``<name>_se``).
        coverage : bool
            Add (to the Dataset) ``distance``, degrees of arc from each
            grid point to the nearest observation, for models that measure
            their coverage.
        extrapolate : bool
            False: NaN in cells beyond the coverage radius
            (``model.coverage.radius_deg``).

        Returns
        -------
        xarray.DataArray, or xarray.Dataset with ``se`` or ``coverage``
            ``(lat, lon)`` (or the caller's dimension names) with CF
            attributes and the fit's settings, and the coordinate
            ``distance``: degrees from each cell to the nearest observation
            (the attribute ``coverage_radius`` the radius beyond which a
            cell is outside the data).

        Examples
        --------
        >>> import numpy as np, xarray as xr, sphkern
        >>> rng = np.random.default_rng(0)
        >>> lat, lon = rng.uniform(-80, 80, 800), rng.uniform(-180, 180, 800)
        >>> m = sphkern.fit(lat, lon, np.sin(np.radians(lat)), levels=2, nodes=20)
        >>> m.grid(30).dims
        ('lat', 'lon')
        >>> era = xr.DataArray(np.zeros((2, 3, 4)), dims=("time", "latitude", "longitude"),
        ...                    coords={"latitude": [60.0, 30.0, 0.0],
        ...                            "longitude": [0.0, 90.0, 180.0, 270.0]})
        >>> (era - m.grid(like=era)).dims
        ('time', 'latitude', 'longitude')
        >>> sorted(m.grid(lat=era.latitude, lon=era.longitude, se=True).data_vars)
        ['value', 'value_se']
        """
        if like is not None or se or coverage or is_labelled(lat, lon):
            return labelled_grid(self, step, lat=lat, lon=lon, band=band, like=like, se=se,
                                 coverage=coverage, threads=threads, extrapolate=extrapolate)
        glat, glon = P.grid_axes(step, lat, lon, P.GRID_POINT, what="grid")
        llo, lhi = P.band_levels(band, len(self.plan))
        values = self._band_grid(glat, P.wrap_longitude(glon), llo, lhi, threads)
        da = self._band_array(values, glat, glon, band, llo, lhi)
        return self._with_distance(da, extrapolate)

    def _with_distance(self, da, extrapolate: bool):
        if self.coverage is None:
            return da
        LAT, LON = np.meshgrid(da["lat"].values, P.wrap_longitude(da["lon"].values),
                               indexing="ij")
        dist = self.coverage.distance(LAT, LON)
        far = self._outside(dist, extrapolate)
        if not extrapolate:
            da = da.where(~far)
        da = da.assign_coords(distance=(("lat", "lon"), dist, {
            "units": "degree", "long_name": "distance to the nearest observation"}))
        da.attrs["coverage_radius"] = self.coverage.radius_deg
        return da

    def _band_array(self, values, glat, glon, band, llo, lhi):
        """The grid of a band's sums (numpy or Dask) as a DataArray: the
        whole field (``band`` None, the mean added) or the band's
        contribution alone, with its name, CF attributes and settings."""
        import xarray as xr
        if band is None:
            values = values + self.mean
        long_name = f"fitted {self.name}" if band is None else \
            f"{self.name}: contribution of levels {llo + 1} to {lhi}"
        attrs = {"long_name": long_name, "units": self.units, **self.attributes()}
        return xr.DataArray(values, dims=("lat", "lon"), coords=self._coords(glat, glon),
                            name=self.name if band is None else f"levels_{llo + 1}_{lhi}",
                            attrs=attrs)

    def grid_se(self, step: float = 1.0, *, lat: "Optional[npt.ArrayLike]" = None,
                lon: "Optional[npt.ArrayLike]" = None,
                threads: Optional[int] = None) -> "xarray.DataArray":
        """Standard errors of the fitted field on a grid, an
        ``xarray.DataArray`` like :meth:`grid`'s."""
        glat, glon = P.grid_axes(step, lat, lon, P.SE_POINT,
                                P.design_work(self.p, self._threads(threads)), what="grid_se")
        LAT, LON = np.meshgrid(glat, glon, indexing="ij")
        _, err = self.predict(LAT, LON, se=True, threads=threads)
        return self._se_array(err, glat, glon)

    def _se_array(self, err, glat, glon) -> "xarray.DataArray":
        """Standard errors on a grid (numpy or Dask) as a DataArray."""
        import xarray as xr
        attrs = {"long_name": f"standard error of the fitted {self.name}", "units": self.units,
                 **self.attributes()}
        return xr.DataArray(err, dims=("lat", "lon"), coords=self._coords(glat, glon),
                            name=f"{self.name}_se", attrs=attrs)

    def bands(self, step: float = 1.0, *, lat: "Optional[npt.ArrayLike]" = None,
              lon: "Optional[npt.ArrayLike]" = None,
              threads: Optional[int] = None) -> "xarray.Dataset":
        """Each level's contribution on a grid, an ``xarray.Dataset`` with
        variables ``level_1`` .. ``level_L``; their sum plus ``mean`` (an
        attribute) is :meth:`grid`."""
        glat, glon = P.grid_axes(step, lat, lon, P.BAND_POINT * len(self.plan) + 2, what="bands")
        return self._bands_dataset(glat, glon, lambda lp: self._band_grid(
            glat, P.wrap_longitude(glon), lp.level - 1, lp.level, threads))

    def _bands_dataset(self, glat, glon, band_of) -> "xarray.Dataset":
        """The levels' contributions ``band_of(level plan)`` on a grid (numpy
        or Dask) as a Dataset."""
        import xarray as xr
        data = {}
        for lp in self.plan:
            data[f"level_{lp.level}"] = (("lat", "lon"), band_of(lp), {
                "long_name": f"{self.name}: contribution of level {lp.level} (h = {lp.h:g})",
                "units": self.units})
        return xr.Dataset(data, coords=self._coords(glat, glon),
                          attrs={"mean": self.mean, **self.attributes()})

    def dataset(self, step: float = 1.0, *, se: bool = False,
                threads: Optional[int] = None) -> "xarray.Dataset":
        """Everything of the fit in one ``xarray.Dataset``: the field (and
        its standard error with ``se=True``) and level bands on a grid, the
        centers and the GCV curve."""
        self._room_for_dataset(step, se, threads)
        field = self.grid(step, threads=threads)
        ds = self.bands(step, threads=threads)
        ds[field.name] = field
        if se:
            e = self.grid_se(step, threads=threads)
            ds[e.name] = e
        cs = self._centers
        ds["center_lat"] = ("center", cs.lat_deg, {"units": "degrees_north",
                                                   "long_name": "center latitude"})
        ds["center_lon"] = ("center", cs.lon_deg, {"units": "degrees_east",
                                                   "long_name": "center longitude"})
        ds["center_level"] = ("center", cs.level, {"long_name": "center level (1-based)"})
        ds["center_coef"] = ("center", self.coef, {"long_name": "center coefficient",
                                                   "units": self.units})
        ds["gcv_lam"] = ("gcv", self.solution.gcv_lam, {"long_name": "ridge weight on the GCV grid"})
        ds["gcv_score"] = ("gcv", self.solution.gcv_score, {"long_name": "GCV score"})
        ds.attrs.update({"Conventions": "CF-1.8",
                         "title": f"sphkern multi-resolution kernel fit of {self.name}",
                         "source": "sphkern.fit", "mean": self.mean})
        return ds

    def _dataset_point(self, se: bool) -> int:
        """float64 elements a grid point of :meth:`dataset` costs."""
        return P.GRID_POINT + P.BAND_POINT * len(self.plan) + 2 + (P.SE_POINT if se else 0)

    def _room_for_dataset(self, step, se: bool, threads) -> None:
        """The whole of :meth:`dataset` in memory at once, checked first."""
        nlat, nlon = P.grid_size(step)
        P.room_for_grid("dataset", nlat, nlon, self._dataset_point(se),
                       P.design_work(self.p, self._threads(threads)) if se else 0)

    def to_netcdf(self, path: Union[str, os.PathLike], step: float = 1.0, *, se: bool = False,
                  threads: Optional[int] = None) -> str:
        """Write :meth:`dataset` to a netCDF file, atomically: into a
        temporary file beside ``path``, renamed into place when complete, so
        an interrupted write never leaves a broken file at ``path``.

        The folder is checked first (it must exist and be writable), before
        the dataset is computed; the temporary file is removed whatever ends
        the write (an error, Ctrl-C)."""
        writable_folder(path)
        ds = self.dataset(step, se=se, threads=threads)
        with atomic_path(path) as tmp:
            ds.to_netcdf(tmp)
        return os.fspath(path)

    # -- pictures ---------------------------------------------------------------
    def plot(self, step: float = 1.0, *, observations: bool = False, centers: bool = False,
             band: Band = None, se: bool = False, ax: Any = None, cmap: Optional[str] = None,
             mask: "Optional[npt.ArrayLike]" = None,
             extent: Optional[Sequence[float]] = None
             ) -> "matplotlib.figure.Figure":
        """The field (or a band, or with ``se=True`` its standard error) on
        a map, a matplotlib Figure (see :func:`sphkern._plot.plot_field`).
        Cells beyond the coverage radius are left blank; ``extent`` defaults
        to the data's region for regional data
        (:func:`sphkern._resolution.map_extent`, across the date line
        where the data are), else the globe."""
        if extent is None:
            extent = R.map_extent(self) or (-180.0, 180.0, -90.0, 90.0)
        return _plot.plot_field(self, step=step, observations=observations, centers=centers,
                          band=band, se=se, ax=ax, cmap=cmap, mask=mask, extent=extent)

    def plot_bands(self, step: float = 2.0, *, mask: "Optional[npt.ArrayLike]" = None,
                   extent: Optional[Sequence[float]] = None
                   ) -> "matplotlib.figure.Figure":
        """One panel per level band and the whole field, a matplotlib Figure
        (see :func:`sphkern._plot.plot_bands`); ``extent`` as in
        :meth:`plot`."""
        if extent is None:
            extent = R.map_extent(self) or (-180.0, 180.0, -90.0, 90.0)
        return _plot.plot_bands(self, step=step, mask=mask, extent=extent)

    # -- text -----------------------------------------------------------------
    def summary(self) -> str:
        """A readable account of the fit."""
        lines = [f"sphkern multi-resolution kernel fit of {self.name!r}",
                 f"  observations      {self.q}"
                 + (f" ({self.settings['dropped']} dropped as non-finite)"
                    if self.settings["dropped"] else ""),
                 "  level  h         nodes  centers"]
        if self.settings.get("cell") is not None:
            # (a model whose values live elsewhere, on a cluster, has no count here)
            y = None if self._obs is None else self._obs[4]
            lines.insert(2, "  binned            into " + ("" if y is None else f"{y.size} ")
                         + f"cells about {self.settings['cell']:g} degrees wide")
        for lp, k in zip(self.plan, self.centers_per_level):
            lines.append(f"  {lp.level:5d}  {lp.h:<8g}  {lp.nodes:5d}  {k:7d}")
        ch = self.level_choice
        if ch is not None:
            why = {"gcv": "GCV stopped improving",
                   "time": f"stopped by the time budget, not by GCV",
                   "memory": "stopped by the memory budget, not by GCV",
                   "levels": "the finest level the data's spacing allows",
                   "centers": "the next level found no new center"}[ch.stopped]
            lines.append(f"  levels chosen     {ch.levels} of those tried ({why}; "
                         f"{ch.seconds:.1f} s)")
            lines.append("  levels  centers  GCV")
            for L, k, g in zip(ch.tried, ch.centers, ch.gcv):
                lines.append(f"  {L:6d}  {k:7d}  {g:.6g}" + ("  <- chosen" if L == ch.levels else ""))
        if self.settings.get("resolution") == "data":
            lines.append(f"  resolution        from the data: {self.settings['covered_fraction']:.3g} "
                         f"of the sphere covered, table {self.settings['shift']} level(s) finer, "
                         f"support {self.settings['support']:g}")
        if self.coverage is not None:
            lines.append(f"  coverage radius   {self.coverage.radius_deg:.3g} degrees")
        lines += [f"  total centers     {self.p}",
                  f"  ridge weight lam  {self.lam:.6g}"
                  + (" (chosen by GCV)" if self.lam_by_gcv else " (given)")
                  + (", times 2^(l-1) at level l" if self.settings.get("resolution") == "data"
                     else ""),
                  f"  energy weight G   {self.settings['G']:g}",
                  f"  mean              {self.mean:.6g} {self.units}",
                  f"  edf               {self.edf:.2f}",
                  f"  residual RMS      {self.residual_rms:.6g} {self.units}",
                  f"  sigma             {self.sigma:.6g} {self.units}"]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (f"<sphkern.FittedModel {self.name!r}: {self.q} observations, {self.p} centers "
                f"in {len(self.plan)} levels {tuple(self.centers_per_level)}, "
                f"lam={self.lam:.4g}{' (GCV)' if self.lam_by_gcv else ''}, edf={self.edf:.1f}, "
                f"residual RMS={self.residual_rms:.4g}>")

    def _repr_html_(self) -> str:
        """The summary as an HTML table, for notebooks."""
        import html
        units = "" if self.units in ("", "1") else f" {html.escape(self.units)}"
        rows = [("observations", f"{self.q}"), ("centers", f"{self.p}")]
        levels = "".join(f"<tr><td>{lp.level}</td><td>{lp.h:g}</td><td>{lp.nodes}</td>"
                         f"<td>{k}</td></tr>"
                         for lp, k in zip(self.plan, self.centers_per_level))
        rows += [("ridge weight lam", f"{self.lam:.4g}"
                  + (" (chosen by GCV)" if self.lam_by_gcv else " (given)")),
                 ("energy weight G", f"{self.settings['G']:g}"),
                 ("mean", f"{self.mean:.6g}{units}"), ("edf", f"{self.edf:.2f}"),
                 ("residual RMS", f"{self.residual_rms:.4g}{units}"),
                 ("sigma", f"{self.sigma:.4g}{units}")]
        body = "".join(f"<tr><th style='text-align:left'>{k}</th><td>{v}</td></tr>"
                       for k, v in rows)
        return (f"<div><strong>{html.escape(type(self).__name__)}</strong> of "
                f"<code>{html.escape(self.name)}</code>"
                f"<table>{body}</table>"
                "<table><tr><th>level</th><th>h</th><th>nodes</th><th>centers</th></tr>"
                f"{levels}</table></div>")

    def refit(self, lat: Any, lon: Any, values: Any, weights: Any = None) -> "FittedModel":
        """This model's options fitted to other observations (GCV again when
        GCV chose this model's ridge weight; its own centers again when they
        were given): what each fold of :meth:`cross_validate` fits."""
        s = self.settings
        centers = None
        if s.get("explicit_centers"):
            cs = self._centers
            centers = {"lat": cs.lat_deg, "lon": cs.lon_deg, "level": cs.level}
        return fit(lat, lon, values, weights=weights, h=list(s["h"]), nodes=list(s["nodes"]),
                   levels=s["levels"], thin=s["thin"], lam="gcv" if s["lam_by_gcv"] else s["lam"],
                   G=s["G"], centers=centers, threads=self.threads, name=self.name,
                   units=self.units)

    def cross_validate(self, cv: Any = None) -> "pandas.DataFrame":
        """Refit this model's options on each fold's training observations
        and report each fold's held-out RMS and R² (a pandas DataFrame; see
        :func:`sphkern.model_selection.cross_validate`).  ``cv`` defaults to
        five folds of 30-degree blocks of the sphere."""
        return model_selection.cross_validate(self, cv=cv)
