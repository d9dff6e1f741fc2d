"""sphkern: kernel modelling of data on the sphere, from Python.

A numpy layer over the shared library libsphkern:

- :func:`design_matrix`  least-squares design matrix of kernel values,
  optionally stacked on a ridge block (routines ``ls_``, ``ridge_``)
- :func:`covariance`     symmetric kernel covariance between points (``cov_``)
- :func:`band_sums`      field and weight sums over a band of levels on a
  longitude by latitude grid (``sbf_``)
- :func:`mark_nearest`   mark the nearest data point of each boundary point,
  plain or exclusive (``disboun_``, ``sedisboun_``)
- :func:`clear_marks`    clear one code's marks near boundary points (``seselc_``)

Arguments are checked (``ValueError`` naming the argument) and converted
without needless copies; outputs and work arrays are allocated here.
Coordinates are radians, or degrees with ``degrees=True``, except in the
point lists of the marking routines, which are always degrees (their radii
always radians).  **The fitting layer's default is the opposite**:
:func:`fit`, ``predict``, ``grid``, :class:`SphericalKernelRegressor` and
:class:`SphereBlockKFold` take degrees (``fit`` and ``predict`` radians
with ``degrees=False``; the estimator and the splitter degrees only).
:func:`design_matrix` and :func:`band_sums` take
``threads=`` (default every core) and give the same bits for any number.
:mod:`sphkern.raw` exposes the seven routines as they are, with every work
array and scalar.  The library is found as :mod:`sphkern._loader` describes
(first the package's own copy, which ``pip install`` puts in it, then the
setting ``SPHKERN_LIBRARY``); :func:`library_path` tells which one was loaded.

The package is built in layers (``docs/python-layers.md``), each importing
only from those below it, each rule of the fit written once:

- the library: :mod:`sphkern.raw` (the seven routines as they are), the
  loader (:func:`library_path`), the argument checks, LAPACK, threads;
- the numpy layer: the five functions above;
- the pipeline, :mod:`sphkern.pipeline`: every check and step of the fit
  as pure functions (the observations checked once, the exact mean, the
  levels, the centers, the design, the reduction's leaves and merge tree,
  the solve, predictions, grid axes and coordinates, memory estimates);
- the outputs: files written atomically, maps, pandas and xarray in and
  out, block cross-validation (:mod:`sphkern.model_selection`);
- the model: :func:`fit`, the fitted model it returns and
  :mod:`sphkern.estimator`;
- the front ends: the command line (``python3 -m sphkern``) and
  :mod:`sphkern.dask`, which builds Dask graphs of the pipeline's steps and
  gives the in-memory bits on the in-memory leaves.
"""

from ._api import (BandSums, Clearing, Covariance, DesignMatrix, Marking, band_sums,
                   clear_marks, covariance, design_matrix, mark_nearest)
from ._loader import LibraryNotFoundError, library, library_path

#: The package's version: its only copy (pyproject.toml reads it from here),
#: kept equal to the library's version in the top-level CMakeLists.txt.
__version__ = "0.1.0"

#: The single-precision pi and sqrt(2), widened to double, that the routines use.
PI_S = 3.1415929794311523
SQRT2_S = 1.414214015007019

__all__ = ["design_matrix", "covariance", "band_sums", "mark_nearest", "clear_marks",
           "DesignMatrix", "Covariance", "BandSums", "Marking", "Clearing",
           "LibraryNotFoundError", "library", "library_path", "PI_S", "SQRT2_S", "raw"]

from . import raw  # noqa: E402  (after the names above, which raw does not need)
from ._model import fit  # noqa: E402  the multi-resolution fit (sphkern.fit)

# Progress goes to the logger "sphkern" (silent unless the application
# configures logging, or a call asks for progress=True).
import logging as _logging  # noqa: E402

_logging.getLogger("sphkern").addHandler(_logging.NullHandler())

#: The scikit-learn side, imported when first used: importing scikit-learn
#: takes about a second, which `import sphkern` should not pay.
_LAZY = {"SphericalKernelRegressor": "estimator", "SphereBlockKFold": "model_selection",
         "cross_validate": "model_selection"}
__all__ += list(_LAZY) + ["fit", "DataWarning"]


def __getattr__(name):
    import importlib
    if name in _LAZY:
        return getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    if name in ("estimator", "model_selection"):
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
from ._resolution import DataWarning  # noqa: E402  warnings about the data (sphkern.fit)
