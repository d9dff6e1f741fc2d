"""Cross-validation by blocks of the sphere.

Random folds overstate the skill of a spatial fit: a held-out observation
usually has a neighbour a few kilometres away in the training set, so the
test only asks the fit to interpolate across the gap between neighbours.
Holding out whole blocks of the sphere asks what a user asks of the map:
the field where there are no observations nearby.

:class:`SphereBlockKFold` cuts the sphere into cells of about equal area
and deals whole cells to the folds; it has scikit-learn's splitter methods
(``split``, ``get_n_splits``), so ``cross_val_score(..., cv=...)`` takes
it.  :func:`cross_validate` refits a model's (or an estimator's) options on
each fold's training rows and reports the held-out RMS and R² of each fold.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Iterator, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._labelled import places_from_X
from ._labelled import values as _values

if TYPE_CHECKING:
    import pandas

__all__ = ["SphereBlockKFold", "block_labels", "cross_validate", "EARTH_RADIUS_KM"]

#: The mean Earth radius (km), turning a block size in km into an angle.
EARTH_RADIUS_KM = 6371.0088


def _block_angle(size: float, units: str) -> float:
    """The block side as an angle in radians."""
    if isinstance(size, bool) or not isinstance(size, (int, float, np.integer, np.floating)):
        raise ValueError(f"size={size!r} must be a number (the block side)")
    size = float(size)
    if units not in ("degrees", "km"):
        raise ValueError(f"units={units!r} must be 'degrees' or 'km'")
    angle = math.radians(size) if units == "degrees" else size / EARTH_RADIUS_KM
    if not (math.isfinite(angle) and 0 < angle <= math.pi):
        limit = "180 degrees" if units == "degrees" else f"{math.pi * EARTH_RADIUS_KM:.0f} km"
        raise ValueError(f"size={size!r} {units}: the block side must be > 0 and at most {limit}")
    return angle


def block_labels(lat: npt.ArrayLike, lon: npt.ArrayLike, size: float,
                 units: str = "degrees") -> np.ndarray:
    """The equal-area cell of each place (degrees), as integer labels.

    The sphere is cut into ``round(pi / a)`` latitude bands of equal
    height, ``a`` the block side as an angle; band ``k`` is cut in
    longitude into ``max(1, round(A_k / a^2))`` cells, ``A_k`` its area on
    the unit sphere.  Every cell of a band has the band's area over its
    cell count, so all cells are about ``a x a`` (near the poles a band
    is one cap-like cell rather than slivers).

    Examples
    --------
    >>> block_labels([0.5, 0.5, 0.5, -60.0], [1.0, 29.0, 50.0, 1.0], 30).tolist()
    [27, 28, 29, 7]

    30-degree blocks cut the sphere into 44 cells:

    >>> import numpy as np
    >>> lat, lon = np.meshgrid(np.arange(-89.5, 90), np.arange(-179.5, 180))
    >>> np.unique(block_labels(lat, lon, 30)).size
    44
    """
    lat = np.asarray(lat, dtype=np.float64).ravel()
    lon = np.asarray(lon, dtype=np.float64).ravel()
    if lat.shape != lon.shape:
        raise ValueError(f"lat and lon differ in length: {lat.size} and {lon.size}")
    if not (np.isfinite(lat).all() and np.isfinite(lon).all()):
        raise ValueError("lat and lon must be finite")
    if (np.abs(lat) > 90).any():
        raise ValueError("lat must lie in [-90, 90] degrees")
    a = _block_angle(size, units)
    bands = max(1, int(round(math.pi / a)))
    edges = np.linspace(-math.pi / 2, math.pi / 2, bands + 1)
    areas = 2 * math.pi * (np.sin(edges[1:]) - np.sin(edges[:-1]))
    cells = np.maximum(1, np.rint(areas / (a * a))).astype(np.int64)
    first = np.concatenate([[0], np.cumsum(cells)[:-1]])
    band = np.clip(((np.radians(lat) + math.pi / 2) / (math.pi / bands)).astype(np.int64),
                   0, bands - 1)
    frac = np.mod(lon + 180.0, 360.0) / 360.0  # [0, 1) from -180 east
    cell = np.minimum((frac * cells[band]).astype(np.int64), cells[band] - 1)
    return first[band] + cell


class SphereBlockKFold:
    """K folds of whole equal-area blocks of the sphere.

    Parameters
    ----------
    n_splits : int
        Number of folds (at least 2).
    size : float
        The block side: degrees of arc (``units="degrees"``, default 30)
        or kilometres on the Earth (``units="km"``).
    units : {"degrees", "km"}
    shuffle : bool
        Deal the blocks in a random order (default True); False deals them
        south to north, west to east.
    random_state : int or numpy Generator, optional
        Seed of the shuffle.

    Notes
    -----
    Blocks are dealt one by one to the fold holding the fewest
    observations so far, so the folds hold about equal numbers of
    observations whatever the blocks' occupancy.  ``split`` takes the
    estimator's ``X`` (latitude, longitude in degrees, as an array or a
    DataFrame with named columns).

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> X = np.c_[rng.uniform(-60, 60, 500), rng.uniform(-180, 180, 500)]
    >>> cv = SphereBlockKFold(n_splits=4, size=2000, units="km", random_state=0)
    >>> [len(test) for _, test in cv.split(X)]
    [124, 126, 127, 123]
    """

    def __init__(self, n_splits: int = 5, *, size: float = 30.0, units: str = "degrees",
                 shuffle: bool = True, random_state: Any = None) -> None:
        if isinstance(n_splits, bool) or not isinstance(n_splits, (int, np.integer)) \
                or n_splits < 2:
            raise ValueError(f"n_splits={n_splits!r} must be an integer >= 2")
        _block_angle(size, units)
        self.n_splits = int(n_splits)
        self.size = size
        self.units = units
        self.shuffle = bool(shuffle)
        self.random_state = random_state

    def get_n_splits(self, X: Optional[npt.ArrayLike] = None, y: Any = None,
                     groups: Any = None) -> int:
        """The number of folds."""
        return self.n_splits

    def fold_of(self, X: npt.ArrayLike) -> np.ndarray:
        """The fold (0 .. n_splits-1) holding out each row of ``X``."""
        lat, lon = places_from_X(X)
        labels = block_labels(lat, lon, self.size, self.units)
        blocks, counts = np.unique(labels, return_counts=True)
        if blocks.size < self.n_splits:
            raise ValueError(f"the observations fall in {blocks.size} block(s) of "
                             f"{self.size:g} {self.units}: fewer than n_splits={self.n_splits}; "
                             "use smaller blocks or fewer folds")
        order = np.arange(blocks.size)
        if self.shuffle:
            order = np.random.default_rng(self.random_state).permutation(blocks.size)
        fold_of_block = np.empty(blocks.size, dtype=np.int64)
        load = np.zeros(self.n_splits, dtype=np.int64)
        for b in order:
            f = int(np.argmin(load))  # the first of the least loaded folds
            fold_of_block[b] = f
            load[f] += counts[b]
        return fold_of_block[np.searchsorted(blocks, labels)]

    def split(self, X: npt.ArrayLike, y: Any = None, groups: Any = None
              ) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
        """``(train, test)`` row indices of each fold: the test rows are
        the observations of the fold's blocks."""
        fold = self.fold_of(X)
        rows = np.arange(fold.size)
        for f in range(self.n_splits):
            test = fold == f
            yield rows[~test], rows[test]

    def __repr__(self) -> str:
        return (f"SphereBlockKFold(n_splits={self.n_splits}, size={self.size!r}, "
                f"units={self.units!r}, shuffle={self.shuffle}, "
                f"random_state={self.random_state!r})")


def cross_validate(model: Any, X: Optional[npt.ArrayLike] = None,
                   y: Optional[npt.ArrayLike] = None, *,
                   cv: Any = None, sample_weight: Optional[npt.ArrayLike] = None
                   ) -> "pandas.DataFrame":
    """The held-out error of each fold: refit on the training rows, predict
    the held-out rows.

    Parameters
    ----------
    model : FittedModel or SphericalKernelRegressor
        A fitted model (its options and its own observations and weights
        are used unless ``X`` and ``y`` are given) or an estimator (whose
        options are used; ``X`` and ``y`` are needed).
    X, y : optional
        Observations as the estimator takes them.
    cv : splitter, optional
        Anything with ``split(X)`` (default ``SphereBlockKFold(5, size=30,
        random_state=0)``).
    sample_weight : array_like, optional
        Weights of the fit; the held-out RMS and R² are weighted by them too.

    Returns
    -------
    pandas.DataFrame
        One row per fold: ``fold``, ``n_train``, ``n_test``, ``rms`` (the
        held-out root-mean-square error, in the values' units) and ``r2``;
        ``attrs["rms"]`` is the RMS over all held-out rows.

    Examples
    --------
    >>> import numpy as np, sphkern
    >>> rng = np.random.default_rng(2)
    >>> lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 1500)))
    >>> lon = rng.uniform(-180, 180, 1500)
    >>> y = np.sin(np.radians(lat)) + 0.05 * rng.standard_normal(1500)
    >>> m = sphkern.fit(lat, lon, y, levels=2, nodes=20)
    >>> blocks = cross_validate(m, cv=SphereBlockKFold(3, size=40, random_state=0))
    >>> list(blocks.columns)
    ['fold', 'n_train', 'n_test', 'rms', 'r2']

    Held out by blocks, the error is more than twice the noise; random
    folds, whose held-out rows all have near neighbours, barely see it:

    >>> from sklearn.model_selection import KFold
    >>> randomly = cross_validate(m, cv=KFold(3, shuffle=True, random_state=0))
    >>> round(blocks.attrs["rms"], 2), round(randomly.attrs["rms"], 2)
    (0.11, 0.05)
    """
    import pandas as pd
    if hasattr(model, "get_params") and hasattr(model, "fit"):
        # An estimator: each fold refits a fresh one of its parameters.
        def refit(lat, lon, y, w):
            one = type(model)(**model.get_params())
            return one.fit(np.c_[lat, lon], y, w).model_
        if X is None or y is None:
            raise ValueError("cross_validate of an estimator needs X and y")
    elif hasattr(model, "settings") and hasattr(model, "_obs"):
        refit = model.refit
        if (X is None) != (y is None):
            raise ValueError("give both X and y, or neither (the model's own observations)")
        if X is None:
            if model._obs is None:
                raise ValueError("this model keeps no observations in memory (a Dask fit): "
                                 "give X and y")
            lat_deg, lon_deg, _, _, y, w = model._obs
            X = np.c_[lat_deg, lon_deg]
            if sample_weight is None:
                sample_weight = w
    else:
        raise ValueError(f"model must be a FittedModel or a SphericalKernelRegressor, got "
                         f"{type(model).__name__}")
    y = np.asarray(y, dtype=np.float64).ravel() if not hasattr(y, "to_numpy") else \
        y.to_numpy(dtype=np.float64)
    w = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64).ravel()
    cv = SphereBlockKFold(5, size=30, random_state=0) if cv is None else cv
    rows = []
    held_sq, held_w = 0.0, 0.0
    lat, lon = places_from_X(X)
    X2 = np.c_[lat, lon]
    for k, (train, test) in enumerate(cv.split(X if hasattr(X, "columns") else X2, y)):
        one = refit(lat[train], lon[train], y[train], None if w is None else w[train])
        f = one.predict(lat[test], lon[test])
        wt = np.ones(test.size) if w is None else w[test]
        sq = float(np.sum(wt * (y[test] - f) ** 2))
        held_sq += sq
        held_w += float(np.sum(wt))
        rows.append({"fold": k, "n_train": int(train.size), "n_test": int(test.size),
                     "rms": math.sqrt(sq / float(np.sum(wt))), "r2": r2(y[test], f, wt)})
    table = pd.DataFrame(rows, columns=["fold", "n_train", "n_test", "rms", "r2"])
    table.attrs["rms"] = math.sqrt(held_sq / held_w) if held_w else float("nan")
    return table


def r2(y: np.ndarray, predicted: np.ndarray, weights: Optional[npt.ArrayLike] = None) -> float:
    """``1 - sum w (y - f)^2 / sum w (y - ybar_w)^2`` (1 for a perfect fit;
    0 for one no better than the weighted mean; ``nan`` for constant ``y``)."""
    y = np.asarray(y, dtype=np.float64)
    f = np.asarray(predicted, dtype=np.float64)
    if y.shape != f.shape:
        raise ValueError(f"y has {y.size} values for {f.size} rows of X")
    w = np.ones_like(y) if weights is None else _values("sample_weight", weights)
    if w.shape != y.shape:
        raise ValueError(f"sample_weight has {w.size} values for {y.size} rows of X")
    ybar = np.sum(w * y) / np.sum(w)
    total = float(np.sum(w * (y - ybar) ** 2))
    if total == 0.0:
        return float("nan")
    return 1.0 - float(np.sum(w * (y - f) ** 2)) / total
