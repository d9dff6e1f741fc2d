"""The multi-resolution fit as a scikit-learn estimator.

:class:`SphericalKernelRegressor` wraps :func:`sphkern.fit` in the
estimator conventions: ``__init__`` only stores the fit's options under the
fit's own names, :meth:`~SphericalKernelRegressor.fit` takes ``X`` (the
observations' latitude and longitude in degrees) and ``y``, the learned
state ends in ``_`` (``model_`` is the :class:`sphkern.FittedModel`), and
``get_params`` / ``set_params`` read the ``__init__`` signature.  So
``sklearn.base.clone``, ``cross_val_score``, ``GridSearchCV`` and
``Pipeline`` take it as they take any regressor.

scikit-learn is not needed to import or use the class: when it is
importable the class also derives from its ``BaseEstimator`` and
``RegressorMixin`` (for its tags and its notebook diagram); without it the
same methods come from here.

Examples
--------
>>> import numpy as np
>>> from sphkern.estimator import SphericalKernelRegressor
>>> rng = np.random.default_rng(0)
>>> X = np.c_[np.degrees(np.arcsin(rng.uniform(-1, 1, 600))), rng.uniform(-180, 180, 600)]
>>> y = np.cos(np.radians(X[:, 0])) * np.sin(np.radians(2 * X[:, 1]))
>>> est = SphericalKernelRegressor(levels=2, nodes=20).fit(X, y)
>>> est.model_.p == est.coef_.size
True
>>> round(est.score(X, y), 2)
1.0
"""

from __future__ import annotations

import inspect
from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._labelled import places_from_X
from ._labelled import values as _values
from ._model import fit
from .model_selection import cross_validate, r2

if TYPE_CHECKING:
    import pandas

__all__ = ["SphericalKernelRegressor", "places_from_X", "r2"]

try:  # the estimator machinery, when scikit-learn is there
    from sklearn.base import BaseEstimator as _BaseEstimator
    from sklearn.base import RegressorMixin as _RegressorMixin
    from sklearn.exceptions import NotFittedError as _NotFittedError
    _BASES: Tuple[type, ...] = (_RegressorMixin, _BaseEstimator)
except ImportError:  # pragma: no cover - exercised by the test that hides sklearn
    _BASES = ()

    class _NotFittedError(ValueError, AttributeError):
        """An estimator used before ``fit`` (scikit-learn's class when it
        is importable)."""

NotFittedError = _NotFittedError


class _Params:
    """``get_params`` / ``set_params`` from the ``__init__`` signature, as
    scikit-learn's ``clone`` expects them (the stored values themselves)."""

    @classmethod
    def _param_names(cls) -> list:
        sig = inspect.signature(cls.__init__)
        return sorted(n for n, p in sig.parameters.items()
                      if n != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD))

    def get_params(self, deep: bool = True) -> dict:
        """The estimator's options, by name (``deep`` is accepted: there
        are no nested estimators)."""
        return {n: getattr(self, n) for n in self._param_names()}

    def set_params(self, **params: Any) -> "_Params":
        """Set options by name; an unknown name is an error naming the known ones."""
        known = self._param_names()
        for n, v in params.items():
            if n not in known:
                raise ValueError(f"{type(self).__name__} has no option {n!r}; its options are "
                                 f"{', '.join(known)}")
            setattr(self, n, v)
        return self


class SphericalKernelRegressor(_Params, *_BASES):
    """The multi-resolution kernel fit of a field on the sphere, as an estimator.

    The options are :func:`sphkern.fit`'s, under the same names and with
    the same defaults; ``__init__`` stores them as given and checks nothing
    (``fit`` does).

    Parameters
    ----------
    levels, nodes, thin, h, lam, G, centers, dropna, threads, name, units, progress
        As in :func:`sphkern.fit`.
    cell, resolution, support, time_budget, memory_budget, coverage, warn, shift
        As in :func:`sphkern.fit`.  ``centers`` (explicit centers) are in
        degrees.

    Attributes
    ----------
    model_ : FittedModel
        The fitted model (grids, bands, maps, standard errors, netCDF).
    coef_ : ndarray (p,)
        Its coefficients, one per center.
    intercept_ : float
        The weighted mean of ``y``, the field's constant part.
    centers_ : pandas.DataFrame
        The centers (``lat``, ``lon``, ``level``, ``h``, ``coef``, ``obs_index``).
    lam_ : float
        The ridge weight used (chosen by GCV with ``lam="gcv"``).
    edf_ : float
        Effective degrees of freedom.
    n_features_in_ : int
        2 (latitude and longitude).
    feature_names_in_ : ndarray of str
        The columns of a DataFrame ``X`` (set only for one).

    Notes
    -----
    ``X`` is always degrees: the first column the latitude, the second the
    longitude, or named columns of a DataFrame (see :func:`places_from_X`).
    ``predict`` takes the same ``X``.

    Examples
    --------
    Held-out skill by blocks of the sphere, through scikit-learn:

    >>> import numpy as np
    >>> from sklearn.model_selection import cross_val_score
    >>> from sphkern.estimator import SphericalKernelRegressor
    >>> from sphkern.model_selection import SphereBlockKFold
    >>> rng = np.random.default_rng(1)
    >>> X = np.c_[np.degrees(np.arcsin(rng.uniform(-1, 1, 2000))), rng.uniform(-180, 180, 2000)]
    >>> y = np.cos(np.radians(X[:, 0])) * np.sin(np.radians(2 * X[:, 1]))
    >>> y = y + 0.05 * rng.standard_normal(2000)
    >>> cv = SphereBlockKFold(n_splits=5, size=30, random_state=0)
    >>> scores = cross_val_score(SphericalKernelRegressor(levels=2), X, y, cv=cv)
    >>> scores.shape, bool(scores.min() > 0.9)
    ((5,), True)
    """

    def __init__(self, levels: Optional[int] = None, nodes: Union[int, Sequence[int]] = 40,
                 thin: float = 0.35, h: Optional[Sequence[float]] = None,
                 lam: Union[str, float] = "gcv", G: float = 0.0, centers: Any = None,
                 dropna: bool = False, threads: Optional[int] = None, name: str = "value",
                 units: str = "1", progress: bool = False, cell: Optional[float] = None,
                 resolution: str = "data", support: Optional[float] = None,
                 time_budget: Optional[float] = 60.0, memory_budget: Optional[int] = None,
                 coverage: Optional[float] = None, warn: bool = True,
                 shift: Union[int, str] = 0) -> None:
        self.levels = levels
        self.nodes = nodes
        self.thin = thin
        self.h = h
        self.lam = lam
        self.G = G
        self.centers = centers
        self.dropna = dropna
        self.threads = threads
        self.name = name
        self.units = units
        self.progress = progress
        self.cell = cell
        self.resolution = resolution
        self.support = support
        self.time_budget = time_budget
        self.memory_budget = memory_budget
        self.coverage = coverage
        self.warn = warn
        self.shift = shift

    # -- fitting ------------------------------------------------------------------
    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike,
            sample_weight: Optional[npt.ArrayLike] = None) -> "SphericalKernelRegressor":
        """Fit to observations at ``X`` (latitude, longitude in degrees)
        with values ``y`` and optional weights ``sample_weight > 0``."""
        lat, lon = places_from_X(X)
        columns = getattr(X, "columns", None)
        model = fit(lat, lon, _values("y", y), weights=None if sample_weight is None
                    else _values("sample_weight", sample_weight), **self._options())
        self.model_ = model
        self.coef_ = model.coef
        self.intercept_ = model.mean
        self.lam_ = model.lam
        self.edf_ = model.edf
        self.n_features_in_ = 2
        if columns is not None:
            self.feature_names_in_ = np.asarray([str(c) for c in columns], dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        return self

    def _options(self) -> dict:
        """The fit's keyword arguments from the stored options."""
        return dict(levels=self.levels, nodes=self.nodes, thin=self.thin, h=self.h, lam=self.lam,
                    G=self.G, centers=self.centers, dropna=self.dropna, threads=self.threads,
                    name=self.name, units=self.units, progress=self.progress, cell=self.cell,
                    resolution=self.resolution, support=self.support,
                    time_budget=self.time_budget, memory_budget=self.memory_budget,
                    coverage=self.coverage, warn=self.warn, shift=self.shift)

    @property
    def centers_(self) -> "pandas.DataFrame":
        return self._fitted().centers

    def _fitted(self):
        model = getattr(self, "model_", None)
        if model is None:
            raise NotFittedError(f"this {type(self).__name__} is not fitted yet: call fit(X, y) "
                                 "before predict, score or cross_validate")
        return model

    # -- using the fit --------------------------------------------------------------
    def predict(self, X: npt.ArrayLike, return_std: bool = False
                ) -> Union[np.ndarray, Tuple[np.ndarray, np.ndarray]]:
        """The fitted field at ``X`` (as in :meth:`fit`); with
        ``return_std=True`` also its standard error, ``(mean, std)``."""
        model = self._fitted()
        lat, lon = places_from_X(X)
        if return_std:
            return model.predict(lat, lon, se=True)
        return model.predict(lat, lon)

    def score(self, X: npt.ArrayLike, y: npt.ArrayLike,
              sample_weight: Optional[npt.ArrayLike] = None) -> float:
        """R², the coefficient of determination of the predictions at ``X``
        (weighted by ``sample_weight``), as scikit-learn's regressors score."""
        return r2(_values("y", y), self.predict(X), sample_weight)

    def cross_validate(self, X: npt.ArrayLike, y: npt.ArrayLike, *, cv: Any = None,
                       sample_weight: Optional[npt.ArrayLike] = None) -> "pandas.DataFrame":
        """Held-out error per fold of this estimator's options: see
        :func:`sphkern.model_selection.cross_validate`."""
        return cross_validate(self, X, y, cv=cv, sample_weight=sample_weight)

    def __sklearn_is_fitted__(self) -> bool:
        return getattr(self, "model_", None) is not None

    def _more_tags(self) -> dict:
        # X is (lat, lon), never more columns; y one value per row.
        return {"requires_y": True, "poor_score": False}

    def __repr__(self) -> str:
        changed = {n: v for n, v in self.get_params().items()
                   if not _same(v, inspect.signature(type(self).__init__).parameters[n].default)}
        inside = ", ".join(f"{n}={v!r}" for n, v in changed.items())
        return f"{type(self).__name__}({inside})"


def _same(a: Any, b: Any) -> bool:
    try:
        return bool(a == b) and type(a) is type(b)
    except (TypeError, ValueError):
        return a is b


