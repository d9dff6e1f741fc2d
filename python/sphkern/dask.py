"""sphkern on Dask: the design matrix, the grids and the fit in pieces.

Importing this module needs Dask (Debian's ``python3-dask``); the fit on a
cluster also needs ``python3-distributed`` and the grids as xarray objects
``python3-xarray``.  Nothing here runs a scheduler of its own: every object
is a Dask collection, computed by whatever scheduler is active, normally a
``dask.distributed.Client`` (a ``LocalCluster`` or a scheduler address).

Blocks
------
:func:`design_matrix` is the design matrix of the numpy layer as a Dask
array chunked by observations: each chunk is one ``ls_`` call on that
chunk's observations and all centers, so every block holds the bits the
in-memory :func:`sphkern.design_matrix` gives for those rows (each entry of
the routine depends only on its own center and observation).
:func:`band_sums` is the field and weight sum of ``sbf_`` on a grid, as
Dask arrays indexed ``[latitude, longitude]`` and chunked in tiles, one
``sbf_`` call per tile (each grid point's sums depend only on that point and
the centers, summed in center order, so tiles give the in-memory bits).
:func:`grid_dataset` wraps them as an ``xarray.Dataset`` backed by Dask, so
``to_zarr`` / ``to_netcdf`` write the grid tile by tile.

The fit
-------
:func:`fit` runs the pipeline of ``docs/pipeline.md`` with observations as
Dask arrays (or a Dask DataFrame, see :func:`read_observations`):

1. One pass checks the inputs (non-finite values, latitudes out of range,
   weights; the in-memory fit's messages), sums ``w`` and ``w y`` for the
   weighted mean ``ybar`` and gathers the places for step 2.
2. Centers.  Each node claims the nearest observation that is still
   unclaimed, so a node's choice depends on every earlier claim, wherever
   its observation lies: the choice is sequential in the nodes and needs
   every observation's place.  The places (two doubles a point: 1.6 GB for
   10^8 points, 16 MB for 10^6) are gathered on the client and the
   in-memory :func:`sphkern.pipeline.choose_centers` marks them there, so
   the centers are the in-memory choice bit for bit, with the in-memory
   cost (about 4 s for 10^6 points and 2125 nodes on this machine).  A
   chunk-wise pre-selection (each chunk's k nearest observations per node)
   would shrink what travels but is exact only when every node's claim is
   proven to lie among its candidates, which needs each claim's distance;
   the gathered choice needs no such proof.  Values, weights and the
   design never leave the workers.
3. The reduced quantity.  Each observation chunk becomes the upper
   triangle ``R_aug`` of the QR factorisation of
   ``[sqrt(w) X | sqrt(w) (y - ybar)]`` (one task: the design block is
   built, factorised and dropped on the worker), and the triangles are
   merged up a tree, ``split_every`` at a time, by QR of the stacked
   triangles (a tall-and-skinny QR).  Only ``(p+1) x (p+1)`` triangles
   travel.
4. The solve and GCV run on the client from the root ``R_aug`` alone, as
   in memory.

Why QR and not normal equations.  The blockwise normal equations
``sum_b X_b' W_b X_b`` are half the flops, but they square the condition
number: the computed Gram matrix carries a relative error of about
``u * kappa(W^(1/2) X)^2`` (``u = 1.1e-16``), and a kernel design matrix is
badly conditioned (its singular values fall off like the kernel's
spectrum; kappa of 1e6 to 1e8 is common once centers crowd), so for
small ridge weights the Gram matrix has lost every digit that GCV needs to
tell the small singular values apart.  Householder QR is backward stable
on ``[sqrt(w) X | sqrt(w) y]`` itself: the computed ``R_aug`` is the exact
triangle of a matrix within ``u * ||A||`` (times a modest factor in the
number of columns and the tree depth) of the true one, so the singular
values of ``R`` are accurate to ``u * ||A||`` absolutely, the same as an
in-memory QR, and GCV, the solve and the posterior covariance are built
from them exactly as in memory.  Merging two triangles by QR of their
stack is again an orthogonal reduction of the same rows, so any tree and
any chunking give an ``R_aug`` that differs from the in-memory one only
by such backward errors (and by the signs of its rows, which nothing
downstream sees: only ``R'R``, ``R'z`` and the singular values are used).
That is also why the distributed and the in-memory coefficients agree to
a relative tolerance of order ``u * kappa``, not bit for bit: the sums
are rounded in another order.

Given the same chunks and the same ``split_every``, the tree is the same
and so are the bits: a task that is re-run (a worker died, its results
were lost) computes the same block again, and the fit comes out the same.

Predictions
-----------
:class:`DaskFit` is a :class:`sphkern.FittedModel` (the same numbers,
``summary()``, ``plot()``) whose outputs are lazy: :meth:`DaskFit.predict`
takes Dask arrays of points (10^8 points is a normal request: each chunk is
one design block times the coefficients) and returns Dask arrays, standard
errors too; :meth:`DaskFit.grid`, :meth:`DaskFit.grid_se` and
:meth:`DaskFit.bands` return xarray objects backed by Dask tiles, so
:meth:`DaskFit.to_netcdf` and :meth:`DaskFit.to_zarr` write them tile by
tile (both atomically: a temporary file or folder renamed into place).

Workers and the library
-----------------------
Every worker loads libsphkern the way the package does (the package's own
copy, the setting ``SPHKERN_LIBRARY``, the system loader, a checkout's build
folders; see :mod:`sphkern._loader`).  :func:`fit` and
:func:`check_workers` ask every worker first; a worker that cannot load it
makes them raise :class:`WorkerLibraryError`, naming the worker and the
places it tried.
"""

from __future__ import annotations

import functools
import importlib.util
import math
import os
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

try:
    import dask
    import dask.array as da
except ImportError as _missing:  # pragma: no cover - exercised only without Dask
    raise ImportError(
        "sphkern.dask needs Dask, which is not installed: install Debian's python3-dask "
        "(and python3-distributed for a cluster), or use sphkern.fit in memory") from _missing

import numpy as np

from . import _api
from . import _checks
from . import pipeline as pl
from ._loader import LibraryNotFoundError, library_path

__all__ = ["local_cluster", "design_matrix", "band_sums", "grid_dataset", "fit", "DaskFit", "read_observations",
           "check_workers", "WorkerLibraryError", "DEG"]

#: Degrees to radians, the one multiplication every host uses.
DEG = np.pi / 180.0


# -- the library on the workers --------------------------------------------------------

class WorkerLibraryError(RuntimeError):
    """One or more Dask workers cannot load libsphkern."""


def _library_status() -> Tuple[bool, str]:
    """Run on a worker: (True, path) when the library loads, else (False, why)."""
    try:
        return True, library_path()
    except LibraryNotFoundError as failure:
        return False, str(failure)


_ADVICE = ("Install sphkern with its library on every worker node (cmake --install), "
           "or start the workers with SPHKERN_LIBRARY set to the library's path there.")


def _worker_name() -> str:
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return "in this process"


def _task(function):
    """A function that runs as a Dask task: a library that does not load
    there becomes a WorkerLibraryError naming the worker (a plain
    RuntimeError, which travels back to the client as it is)."""
    @functools.wraps(function)
    def run(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except LibraryNotFoundError as failure:
            raise WorkerLibraryError(
                f"sphkern.dask: the Dask worker {_worker_name()} cannot load libsphkern, so "
                f"its task {function.__name__} failed:\n{failure}\n{_ADVICE}") from None
    return run


def _client(client=None):
    """The given client, else the current distributed client, else None
    (then Dask's default scheduler runs everything in this process)."""
    if client is not None:
        return client
    try:
        from distributed import get_client
        return get_client()
    except (ImportError, ValueError):
        return None


def local_cluster(n_workers: int = 2, threads_per_worker: int = 1, **kwargs):
    """A ``distributed.LocalCluster`` of worker processes whose every socket
    (scheduler, workers, nannies, dashboards) listens on 127.0.0.1 only.
    Use it as a context manager; other keyword arguments go to LocalCluster
    (the addresses are fixed: start a LocalCluster yourself to listen
    elsewhere)."""
    from distributed import LocalCluster
    for name in ("host", "dashboard_address", "worker_dashboard_address"):
        if name in kwargs:
            raise ValueError(f"local_cluster: {name}={kwargs[name]!r}: its sockets listen on "
                             "127.0.0.1 only; start a LocalCluster yourself to listen elsewhere")
    kwargs.setdefault("processes", True)
    # A nanny writes its workers' settings (OPENBLAS_NUM_THREADS=1 and the
    # like) into this process's environment before it starts them; put the
    # caller's environment back, or every later subprocess (and BLAS
    # started after) would run single-threaded.
    saved = dict(os.environ)
    try:
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                            host="127.0.0.1", dashboard_address="127.0.0.1:0",
                            worker_dashboard_address="127.0.0.1:0", **kwargs)
    finally:
        os.environ.clear()
        os.environ.update(saved)


def check_workers(client=None) -> Dict[str, str]:
    """Ask every worker of ``client`` (default: the current client) to load
    libsphkern; return {worker address: library path}.

    Raises :class:`WorkerLibraryError` naming each worker that cannot, with
    the places it looked in.  Without a distributed client the library is
    loaded in this process (and :class:`sphkern.LibraryNotFoundError`
    raised as usual).
    """
    client = _client(client)
    if client is None:
        return {"local": library_path()}
    status = client.run(_library_status, on_error="return")
    failed = {}
    for worker, answer in status.items():
        if isinstance(answer, BaseException):
            # The worker could not even run the check: most often the
            # package itself is not importable by the worker's Python.
            failed[worker] = (f"cannot run sphkern there ({type(answer).__name__}: {answer}); "
                              "is the sphkern package installed for the worker's Python?")
        elif not answer[0]:
            failed[worker] = answer[1]
    if failed:
        lines = [f"sphkern.dask: {len(failed)} of {len(status)} Dask workers cannot load "
                 "libsphkern, so no sphkern task can run there:"]
        for worker, why in sorted(failed.items()):
            lines.append(f"worker {worker}:")
            lines += ["    " + line for line in why.splitlines()]
        lines.append(_ADVICE)
        raise WorkerLibraryError("\n".join(lines))
    return {worker: answer[1] for worker, answer in status.items()}


# -- argument checks -------------------------------------------------------------------

def _fail(message: str) -> None:
    raise ValueError(message)


def _is_masked(value: Any) -> bool:
    """A numpy masked array with masked entries, or a Dask array of masked
    chunks."""
    if isinstance(value, da.Array):
        return isinstance(getattr(value, "_meta", None), np.ma.MaskedArray)
    return bool(np.ma.isMaskedArray(value) and np.ma.count_masked(value))


def _as_dask_vector(name: str, value: Any, chunks) -> "da.Array":
    """A Dask vector of the value; masked entries (numpy.ma, or Dask arrays
    of masked chunks) and pandas' missing values become NaN, missing values
    as in the in-memory fit."""
    if isinstance(value, da.Array):
        array = value
        if isinstance(getattr(array, "_meta", None), np.ma.MaskedArray):
            array = da.ma.filled(array.astype(np.float64), np.nan)
    elif np.ma.isMaskedArray(value) or type(value).__module__.startswith("pandas") \
            or isinstance(value, (str, bytes)):
        from ._model import _numbers
        array = da.from_array(_numbers(name, value), chunks=chunks)
    else:
        array = da.from_array(np.asarray(value), chunks=chunks)
    if array.ndim != 1:
        _fail(f"{name} must be one-dimensional, got shape {array.shape}")
    if array.dtype.kind not in "iuf":
        _fail(f"{name} must hold real numbers, got dtype {array.dtype}")
    return array


class _BlockCenters(NamedTuple):
    """Centers as the routines take them: radians, int32 levels, the level table."""
    lat: np.ndarray
    lon: np.ndarray
    levels: np.ndarray
    h: np.ndarray


def _centers(center_lat, center_lon, levels, h) -> "_BlockCenters":
    lat = np.ascontiguousarray(center_lat, dtype=np.float64)
    lon = np.ascontiguousarray(center_lon, dtype=np.float64)
    lev = np.ascontiguousarray(levels)
    table = np.ascontiguousarray(h, dtype=np.float64)
    if not lat.shape == lon.shape == lev.shape or lat.ndim != 1:
        _fail(f"center_lat, center_lon and levels must be vectors of one length, got shapes "
              f"{lat.shape}, {lon.shape}, {lev.shape}")
    if lev.dtype.kind not in "iu":
        _fail(f"levels must be integers, got dtype {lev.dtype}")
    if table.ndim != 1 or table.size == 0:
        _fail(f"h must be a non-empty vector, got shape {table.shape}")
    bad = np.flatnonzero((lev < 1) | (lev > table.size))
    if bad.size:
        _fail(f"levels[{bad[0]}]={lev[bad[0]]} is outside 1..len(h)={table.size}")
    for name, array in (("center_lat", lat), ("center_lon", lon), ("h", table)):
        if not np.all(np.isfinite(array)):
            _fail(f"{name} has non-finite entries")
    return _BlockCenters(lat, lon, lev.astype(np.int32), table)


# -- blocks ----------------------------------------------------------------------------

@_task
def _design_block(obs_lat: np.ndarray, obs_lon: np.ndarray, centers: "_BlockCenters") -> np.ndarray:
    """One ls_ call: the design rows of these observations (radians)."""
    return _api.design_matrix(centers.lat, centers.lon, obs_lat, obs_lon, centers.levels,
                              centers.h).matrix


def design_matrix(center_lat: Any, center_lon: Any, obs_lat: Any, obs_lon: Any, levels: Any,
                  h: Any, *, chunks: int = 20_000) -> "da.Array":
    """The (q, p) design matrix of :func:`sphkern.design_matrix` as a Dask
    array chunked by observations, each chunk one ``ls_`` call.

    center_lat, center_lon, levels, h  as in :func:`sphkern.design_matrix`
                (numpy; radians, 1-based levels into h)
    obs_lat, obs_lon  (q,) observation coordinates, radians: Dask arrays
                (their chunks are kept; both must have the same chunks) or
                anything numpy reads (then cut into ``chunks`` rows)

    Nothing is computed until asked; each block equals, bit for bit, the
    in-memory matrix of its rows.
    """
    centers = _centers(center_lat, center_lon, levels, h)
    olat = _as_dask_vector("obs_lat", obs_lat, chunks)
    olon = _as_dask_vector("obs_lon", obs_lon, olat.chunks)
    if olat.shape != olon.shape:
        _fail(f"obs_lat and obs_lon differ in length: {olat.shape[0]} and {olon.shape[0]}")
    olon = olon.rechunk(olat.chunks)
    shared = dask.delayed(centers, pure=True)
    p = centers.lat.size
    return da.map_blocks(_design_block, olat, olon, shared, dtype=np.float64,
                         chunks=(olat.chunks[0], (p,)), new_axis=1,
                         name="sphkern-design")


def _sbf_tile(glat: np.ndarray, glon: np.ndarray, centers: "_BlockCenters", coef: np.ndarray,
              weights: np.ndarray, llo: int, lhi: int) -> np.ndarray:
    """The field and the weight sum on a tile, (2, nlat_t, nlon_t): the
    numpy layer's band_sums on one thread (its own tiles of the tile give
    the same bits as one call)."""
    sums = _api.band_sums(glat, glon, centers.lat, centers.lon, coef, centers.levels, centers.h,
                          weights=weights, llo=llo, lhi=lhi, threads=1)
    return np.stack([sums.field, sums.weight_sum])


def _grid_axis(name: str, value: Any, chunk: int) -> "da.Array":
    axis = np.ascontiguousarray(value, dtype=np.float64)
    if axis.ndim != 1 or axis.size == 0:
        _fail(f"{name} must be a non-empty vector, got shape {axis.shape}")
    if not np.all(np.isfinite(axis)):
        _fail(f"{name} has non-finite entries")
    return da.from_array(axis, chunks=chunk)


def _band(llo: int, lhi: Optional[int], m: int) -> Tuple[int, int]:
    lhi = m if lhi is None else int(lhi)
    llo = int(llo)
    if not 0 <= llo <= lhi <= m:
        _fail(f"the band llo={llo}, lhi={lhi} must satisfy 0 <= llo <= lhi <= len(h)={m}")
    return llo, lhi


def band_sums(grid_lat: Any, grid_lon: Any, center_lat: Any, center_lon: Any, coef: Any,
              levels: Any, h: Any, *, weights: Any = None, llo: int = 0,
              lhi: Optional[int] = None, tile: Tuple[int, int] = (180, 360)
              ) -> Tuple["da.Array", "da.Array"]:
    """Field and weight sums of ``sbf_`` over the band ``llo+1 .. lhi`` on a
    grid, as two Dask arrays of shape (nlat, nlon), indexed
    [latitude, longitude], chunked in ``tile`` = (latitudes, longitudes)
    tiles, one ``sbf_`` call each.

    Arguments as :func:`sphkern.band_sums` (radians).  Nothing is computed
    until asked; each tile holds the in-memory bits of its grid points.
    """
    centers = _centers(center_lat, center_lon, levels, h)
    coef = np.ascontiguousarray(coef, dtype=np.float64)
    if coef.shape != centers.lat.shape:
        _fail(f"coef has shape {coef.shape}, the centers {centers.lat.shape}")
    if not np.all(np.isfinite(coef)):
        _fail("coef has non-finite entries")
    if weights is None:
        wt = np.ones(coef.size, dtype=np.int32)
    else:
        wt = np.ascontiguousarray(weights)
        if wt.shape != coef.shape or wt.dtype.kind not in "iu":
            _fail(f"weights must be {coef.size} integers, got shape {wt.shape}, dtype {wt.dtype}")
        wt = wt.astype(np.int32)
    llo, lhi = _band(llo, lhi, centers.h.size)
    glat = _grid_axis("grid_lat", grid_lat, tile[0])
    glon = _grid_axis("grid_lon", grid_lon, tile[1])
    return _tiles(glat, glon, dask.delayed((centers, coef, wt), pure=True), llo, lhi)


@_task
def _tile_from_shared(glat, glon, shared, llo, lhi):
    centers, coef, wt = shared
    return _sbf_tile(glat, glon, centers, coef, wt, llo, lhi)


def _tiles(glat: "da.Array", glon: "da.Array", shared, llo: int, lhi: int):
    import warnings
    from dask.array.core import PerformanceWarning
    with warnings.catch_warnings():
        # The new axis holds the field and the weight sum of each tile's
        # one call: two values a point, not more chunks.
        warnings.simplefilter("ignore", PerformanceWarning)
        both = da.blockwise(_tile_from_shared, "kij", glat, "i", glon, "j", shared, None,
                            llo, None, lhi, None, new_axes={"k": 2}, dtype=np.float64,
                            name=f"sphkern-sbf-{llo}-{lhi}")
    return both[0], both[1]


def grid_dataset(grid_lat_deg: Any, grid_lon_deg: Any, field: "da.Array",
                 weight_sum: Optional["da.Array"] = None, *, name: str = "field",
                 attrs: Optional[Mapping[str, Any]] = None):
    """An xarray Dataset backed by Dask arrays (nlat, nlon) on a grid whose
    axes are given in degrees: ``to_zarr`` and ``to_netcdf`` then write it
    tile by tile."""
    import xarray as xr
    coords = {"lat": ("lat", np.asarray(grid_lat_deg, dtype=np.float64),
                      {"units": "degrees_north", "standard_name": "latitude",
                       "long_name": "latitude"}),
              "lon": ("lon", np.asarray(grid_lon_deg, dtype=np.float64),
                      {"units": "degrees_east", "standard_name": "longitude",
                       "long_name": "longitude"})}
    variables = {name: (("lat", "lon"), field, {"long_name": "fitted field"})}
    if weight_sum is not None:
        variables["weight_sum"] = (("lat", "lon"), weight_sum,
                                   {"long_name": "sum of center weights times basis values"})
    return xr.Dataset(variables, coords=coords, attrs=dict(attrs or {}))


# -- observations ----------------------------------------------------------------------

def read_observations(path: str, *, lat: str = "lat", lon: str = "lon", value: str = "value",
                      weight: Optional[str] = None, blocksize: Any = "64MB"):
    """A Dask DataFrame of observations from CSV files (a path or a glob)
    or Parquet (``.parquet``/``.pq``), with the named columns checked.

    Parquet needs pyarrow or fastparquet; Debian bookworm packages neither
    (there is no python3-pyarrow or python3-fastparquet), so without one of
    them this raises ImportError saying so: convert the data to CSV, or read
    it with something else into Dask arrays and pass those to :func:`fit`.
    """
    import dask.dataframe as dd
    columns = [c for c in (lat, lon, value, weight) if c is not None]
    if str(path).endswith((".parquet", ".pq")) or (
            isinstance(path, str) and path.rstrip("/").endswith("parquet")):
        engines = [e for e in ("pyarrow", "fastparquet") if importlib.util.find_spec(e)]
        if not engines:
            raise ImportError(
                f"reading Parquet ({path}) needs pyarrow or fastparquet, and neither is "
                "installed (Debian bookworm packages neither: no python3-pyarrow, no "
                "python3-fastparquet). Convert the data to CSV, or pass Dask arrays to "
                "sphkern.dask.fit.")
        frame = dd.read_parquet(path, columns=columns, engine=engines[0])
    else:
        frame = dd.read_csv(path, usecols=columns, blocksize=blocksize, dtype=float)
    missing = [c for c in columns if c not in frame.columns]
    if missing:
        _fail(f"{path}: no column {', '.join(map(repr, missing))}; it has "
              f"{', '.join(map(repr, frame.columns))}")
    return frame


# -- the distributed fit ---------------------------------------------------------------

class _Observations(NamedTuple):
    """Checked observations as Dask arrays of one chunking, with the same
    conversions as the in-memory fit (elementwise, so chunk-independent)."""
    lat_deg: "da.Array"
    lon_deg: "da.Array"     # wrapped
    lat_rad: "da.Array"
    lon_rad: "da.Array"
    y: "da.Array"
    w: Optional["da.Array"]
    #: The caller's 0-based row of each observation, once rows were dropped
    #: (float64, exact below 2^53), for the messages; None: the position.
    rows: Optional["da.Array"] = None

    def rechunk(self, rows: int) -> "_Observations":
        return _Observations(*(None if a is None else a.rechunk(rows) for a in self))


def _columns_of(frame, lat: str, lon: str, value: str, weight: Optional[str]):
    missing = [c for c in (lat, lon, value, weight) if c is not None and c not in frame.columns]
    if missing:
        _fail(f"the DataFrame has no column {', '.join(map(repr, missing))}; it has "
              f"{', '.join(map(repr, frame.columns))}")
    # lengths=True counts each partition's rows (one pass) so the arrays
    # have known chunks, which the tree and the checks' row numbers need.
    return [frame[c].astype(float).to_dask_array(lengths=True) if c is not None else None
            for c in (lat, lon, value, weight)]


def _chunk_rows(p: int, block_bytes: float) -> int:
    """Rows per observation chunk: the design block of one chunk takes
    about ``block_bytes`` (a chunk task holds three such arrays at its
    peak: the block, its weighted copy and LAPACK's), and at least p + 1
    rows so that each chunk's QR reduces its rows to a full triangle."""
    return max(p + 1, int(block_bytes // (8 * max(p, 1))))


def _finite_rows(*arrays) -> np.ndarray:
    ok = np.ones(np.shape(arrays[0]), dtype=bool)
    for a in arrays:
        if a is not None:
            ok &= np.isfinite(a)
    return ok


def _finite_table_rows(table):
    return table[np.isfinite(table).all(axis=1)]


def _lon_deg_chunk(lon, degrees: bool):
    lon = np.asarray(lon, dtype=np.float64)
    return pl.wrap_longitude(lon if degrees else lon / pl.RADIANS_PER_DEGREE)


def _prepare(lat, lon, values, weights, degrees: bool, dropna: bool,
             chunk_rows: int) -> Tuple[_Observations, int]:
    """The observations as one chunking of Dask arrays, with the missing
    rows (non-finite or masked) dropped (``dropna``; then the chunk sizes
    are counted, one pass, and each kept row's own row number is kept for
    the messages)."""
    names = ["lat", "lon", "values"] + ([] if weights is None else ["weights"])
    if not any(isinstance(v, da.Array) for v in (lat, lon, values, weights)):
        from ._model import _aligned_series
        lat, lon, values, weights = (_aligned_series(names, [lat, lon, values, weights][:len(names)])
                                     + [None])[:4]
    arrays = [_as_dask_vector(n, v, chunk_rows).astype(np.float64)
              for n, v in zip(names, (lat, lon, values, weights))]
    lengths = [a.shape[0] for a in arrays]
    if any(isinstance(k, float) and math.isnan(k) for k in lengths):
        _fail("the observations' lengths are unknown (a Dask array of unknown chunk sizes): "
              "call .compute_chunk_sizes() on it first")
    if len(set(lengths)) > 1:
        listing = ", ".join(f"{n} has {k}" for n, k in zip(names, lengths))
        _fail(f"{', '.join(names)} must have the same length: {listing}")
    arrays = [a.rechunk(arrays[0].chunks) for a in arrays]
    dropped = 0
    rows = None
    if dropna:
        # One table of the columns and the row numbers, its missing rows
        # dropped chunk by chunk; counting the kept rows is one pass (no
        # data moves).
        number = da.arange(lengths[0], chunks=arrays[0].chunks, dtype=np.float64)
        table = da.stack(arrays + [number], axis=1).rechunk({1: -1})
        table = table.map_blocks(_finite_table_rows, dtype=np.float64,
                                 chunks=((np.nan,) * table.numblocks[0], table.chunks[1]))
        table.compute_chunk_sizes()
        dropped = lengths[0] - int(table.shape[0])
        arrays = [table[:, k] for k in range(len(arrays))]
        rows = table[:, len(arrays)]
    lat, lon, y = arrays[:3]
    w = arrays[3] if weights is not None else None
    lon_deg = lon.map_blocks(_lon_deg_chunk, bool(degrees), dtype=np.float64)
    if degrees:
        lat_deg, lat_rad = lat, lat * pl.RADIANS_PER_DEGREE
    else:
        # As in memory: the radians given are the design's latitudes, the
        # degrees (for the center choice) their quotient by pi / 180.
        lat_deg, lat_rad = lat / pl.RADIANS_PER_DEGREE, lat
    lon_rad = lon_deg * pl.RADIANS_PER_DEGREE
    return _Observations(lat_deg, lon_deg, lat_rad, lon_rad, y, w, rows), dropped


def _scan_chunk(lat, lon, y, w, offset: int, degrees: bool, rows=None) -> dict:
    """Per chunk: rows of bad input (count and first row, 0-based, per
    kind; the caller's own row numbers ``rows`` where rows were dropped),
    and the sums of the weighted mean."""
    lat, lon, y = (np.asarray(a, dtype=np.float64) for a in (lat, lon, y))
    w = None if w is None else np.asarray(w, dtype=np.float64)
    finite = _finite_rows(lat, lon, y, w)
    limit = 90.0 if degrees else math.pi / 2
    kinds = {"non-finite": ~finite, "lat outside": finite & (np.abs(lat) > limit)}
    for name, a in (("lat", lat), ("lon", lon), ("values", y), ("weights", w)):
        if a is not None:
            kinds[f"non-finite {name}"] = ~np.isfinite(a)
    if w is not None:
        kinds["weight"] = finite & ~(w > 0)
    out = {"rows": lat.size}
    for kind, bad in kinds.items():
        hit = np.flatnonzero(bad)
        if hit.size:
            first = int(offset + hit[0]) if rows is None else int(np.asarray(rows)[hit[0]])
            out[kind] = (hit.size, first, float(lat[hit[0]]))
    out["sum_w"] = float(np.sum(w)) if w is not None else float(lat.size)
    out["sum_wy"] = float(np.sum(w * y)) if w is not None else float(np.sum(y))
    return out


def _merged(results, kind):
    hits = [r[kind] for r in results if kind in r]
    if not hits:
        return None
    return sum(h[0] for h in hits), min(hits, key=lambda h: h[1])


def _scan_tasks(lat, lon, y, w, degrees: bool, rows=None) -> list:
    """The lazy per-chunk checks and sums of :func:`_scan`."""
    offsets = np.concatenate([[0], np.cumsum(lat.chunks[0])[:-1]]).astype(np.int64)
    parts = [a.to_delayed().ravel() for a in (lat, lon, y)]
    ws = w.to_delayed().ravel() if w is not None else [None] * len(offsets)
    rs = rows.rechunk(lat.chunks).to_delayed().ravel() if rows is not None else [None] * len(offsets)
    scan = dask.delayed(_scan_chunk, pure=True)
    return [scan(a, b, c, d, int(o), degrees, r)
            for a, b, c, d, o, r in zip(*parts, ws, offsets, rs)]


def _scan(results, degrees: bool, masked: bool = False) -> Tuple[int, float]:
    """The per-chunk scans put together: a ValueError for bad input, in
    the in-memory fit's words (how many rows, the first row, 1-based); else
    q and the weighted mean, its sums added in chunk order (a fixed order)."""
    bad = _merged(results, "non-finite")
    if bad:
        which = [n for n in ("lat", "lon", "values", "weights") if _merged(results, f"non-finite {n}")]
        kind = "masked or non-finite" if masked else "non-finite"
        _fail(f"{kind} {', '.join(which)} in {bad[0]} row(s), the first row {bad[1][1] + 1} "
              "(pass dropna=True to drop those rows)")
    bad = _merged(results, "weight")
    if bad:
        _fail(f"weights must be > 0: {bad[0]} row(s), the first row {bad[1][1] + 1} are not")
    bad = _merged(results, "lat outside")
    if bad:
        units = "[-90, 90] degrees" if degrees else "[-pi/2, pi/2] radians"
        _fail(f"lat outside {units} in {bad[0]} row(s), the first row {bad[1][1] + 1} "
              f"(value {bad[1][2]})")
    q = int(sum(r["rows"] for r in results))
    sum_w = math.fsum(r["sum_w"] for r in results)
    sum_wy = math.fsum(r["sum_wy"] for r in results)
    return q, sum_wy / sum_w


def _blas_threads(threads: int):
    """The BLAS held to ``threads`` threads inside a task (the solve's
    ``solve_threads``).  Tasks running at once on a threaded scheduler
    share the process's one limit (:func:`sphkern.pipeline.blas_threads`)."""
    return pl.blas_threads(threads)


@_task
def _reduce_leaf(lat_rad, lon_rad, y, w, shared, ybar, blas_threads=1):
    """One observation chunk to its R_aug: the design block is built,
    reduced and dropped here, on the worker; only the triangle leaves.
    ``blas_threads`` threads share the factorisation, the BLAS on one
    thread each: the bits do not depend on it."""
    centers, h = shared
    with _blas_threads(1):
        X = pl.design_block(lat_rad, lon_rad, centers, h)
        return pl.reduce_block(X, np.asarray(y, dtype=np.float64) - ybar, w, threads=blas_threads)


@_task
def _merge_chunk(triangles: List[np.ndarray], blas_threads: int = 1) -> np.ndarray:
    with _blas_threads(1):
        return pl.merge_reduced(triangles, threads=blas_threads)


def reduced_tree(obs: _Observations, centers: "pl.Centers", h: np.ndarray, ybar: float,
                 split_every: int = 8, blas_threads: int = 1):
    """The lazy R_aug of all observations (a Dask Delayed): one leaf per
    chunk, merged ``split_every`` at a time, in chunk order, up a tree."""
    if split_every < 2:
        _fail(f"split_every={split_every} must be at least 2")
    shared = dask.delayed((centers, np.asarray(h, dtype=np.float64)), pure=True)
    parts = [a.to_delayed().ravel() for a in (obs.lat_rad, obs.lon_rad, obs.y)]
    ws = obs.w.to_delayed().ravel() if obs.w is not None else [None] * len(parts[0])
    leaf = dask.delayed(_reduce_leaf, pure=True)
    layer = [leaf(a, b, c, d, shared, ybar, blas_threads) for a, b, c, d in zip(*parts, ws)]
    merge = dask.delayed(_merge_chunk, pure=True)
    while len(layer) > 1:
        groups = [layer[k:k + split_every] for k in range(0, len(layer), split_every)]
        layer = [merge(g, blas_threads) if len(g) > 1 else g[0] for g in groups]
    return layer[0]


def fit(lat: Any = None, lon: Any = None, values: Any = None, *, weights: Any = None,
        data: Any = None, columns: Sequence[Optional[str]] = ("lat", "lon", "value", None),
        levels: int = 3, nodes: Any = 40, thin: float = 0.35, h: Optional[Sequence[float]] = None,
        lam: Any = "gcv", G: float = 0.0, centers: Any = None, degrees: bool = True,
        dropna: bool = False, name: str = "value", units: str = "1",
        chunk_rows: Optional[int] = None, block_bytes: float = 128e6, split_every: int = 8,
        blas_threads: int = 1, solve_threads: Optional[int] = None,
        client=None) -> "DaskFit":
    """:func:`sphkern.fit` with the observations on a Dask cluster: the same
    centers (bit for bit), the same options, coefficients equal to the
    in-memory ones to rounding (see the module's notes).

    Parameters
    ----------
    lat, lon, values, weights : Dask arrays, or anything numpy reads
        Observation places (degrees; radians with ``degrees=False``), values
        and optional weights > 0.  Their chunks are the observation chunks
        of the reduction unless larger than ``block_bytes`` allows (or
        ``chunk_rows`` is given).
    data : dask DataFrame, optional
        Instead of the arrays: a frame (see :func:`read_observations`) with
        the columns ``columns`` = (lat, lon, value, weight); weight None
        for unit weights.
    levels, nodes, thin, h, lam, G, centers, degrees, dropna, name, units
        As :func:`sphkern.fit`: masked entries (a numpy masked array, or a
        Dask array of masked chunks) are missing values like NaN, and rows
        in messages are 1-based, each the caller's own row even after
        ``dropna`` dropped rows before it.
    chunk_rows : int, optional
        Observations per chunk.  Default: as many as make a design block of
        about ``block_bytes`` (at least p + 1); the model's predictions and
        standard-error tiles keep to ``block_bytes`` too.
    split_every : int
        Triangles merged per node of the reduction tree (default 8).
    blas_threads : int
        Threads sharing each reduction task (default 1: one task per core);
        the bits do not depend on it.
    solve_threads : int, optional
        BLAS threads of the solve on the client (the singular
        values of a p x p triangle, or an eigendecomposition, and one QR
        step); default the BLAS's own
        setting.  On a shared or busy client machine a few threads are
        faster than all cores' worth.
    client : dask.distributed.Client, optional
        Default: the current client, if any (else Dask's local scheduler).

    Returns
    -------
    DaskFit
    """
    from . import _model
    client = _client(client)
    if client is not None:
        check_workers(client)
    if data is not None:
        if any(v is not None for v in (lat, lon, values, weights)):
            _fail("give the observations either as data= or as lat, lon, values, not both")
        lat, lon, values, weights = _columns_of(data, *columns)
    elif lat is None or lon is None or values is None:
        _fail("lat, lon and values are required (or data=)")
    plan = _model._level_options(levels, nodes, thin, h)
    table = np.array([lp.h for lp in plan])
    lam, G = pl.checked_penalties(lam, G)
    if chunk_rows is not None:
        chunk_rows = _checks.integer("chunk_rows", chunk_rows)
        if chunk_rows < 1:
            _fail(f"chunk_rows={chunk_rows} must be a number of observations >= 1 "
                  "(or None to size the chunks by block_bytes)")
    block_bytes = _checks.finite_real("block_bytes", block_bytes)
    if block_bytes <= 0:
        _fail(f"block_bytes={block_bytes!r} must be > 0")
    split_every = _checks.integer("split_every", split_every)
    clock = _Clock()

    masked = any(_is_masked(v) for v in (lat, lon, values, weights) if v is not None)
    obs, dropped = _prepare(lat, lon, values, weights, bool(degrees), bool(dropna),
                            chunk_rows or 1_000_000)
    scans = _scan_tasks(obs.lat_deg if degrees else obs.lat_rad, obs.lon_deg, obs.y, obs.w,
                        bool(degrees), obs.rows)
    if centers is not None:
        q, ybar = _scan(dask.compute(*scans), bool(degrees), masked)
    else:
        # Every observation's place, gathered here (16 bytes a point), so
        # that the claims are made in observation order exactly as in memory;
        # in the same pass as the checks, so the data is read once for both.
        _model._room_for_centers(int(obs.lat_deg.shape[0]), plan)
        results, lat_deg, lon_deg = dask.compute(scans, obs.lat_deg, obs.lon_deg)
        q, ybar = _scan(results, bool(degrees), masked)
    if q < 2:
        _fail(f"at least 2 observations are needed, got {q}")
    clock.lap("scan")
    if centers is not None:
        chosen = _model._explicit(centers, bool(degrees), len(plan))
    else:
        chosen = pl.choose_centers(lat_deg, lon_deg, plan)
        del lat_deg, lon_deg
    clock.lap("centers")
    p = chosen.size
    if p == 0:
        _fail("no centers were chosen (no observation within reach of any node)")
    if q <= p:
        _fail(f"too few observations: {q} observations for {p} centers "
              "(the fit needs more observations than centers; ask for fewer levels or nodes)")
    rows = chunk_rows or _chunk_rows(p, block_bytes)
    _room_for_client(p, G, rows, client is None)
    if chunk_rows is not None or max(obs.lat_rad.chunks[0]) > rows:
        obs = obs.rechunk(rows)
    tree = reduced_tree(obs, chosen, table, ybar, split_every, int(blas_threads))
    R_aug = np.asarray(tree.compute())
    clock.lap("reduce")
    K = pl.energy_matrix(chosen, table) if G > 0 else None
    if solve_threads is None:
        solution = pl.solve_reduced(R_aug, q, lam, G, K)
    else:
        with _blas_threads(int(solve_threads)):
            solution = pl.solve_reduced(R_aug, q, lam, G, K)
    clock.lap("solve")
    settings = dict(levels=len(plan), nodes=[lp.nodes for lp in plan], thin=float(thin),
                    h=table.tolist(), lam=solution.lam, lam_by_gcv=solution.by_gcv, G=G,
                    explicit_centers=centers is not None, weighted=obs.w is not None,
                    dropped=dropped)
    return DaskFit(plan=plan, h=table, centers_=chosen, solution=solution, mean=ybar,
                   obs=obs, settings=settings, name=name, units=units, R_aug=R_aug,
                   chunk_rows=rows, timings=clock.laps, block_bytes=float(block_bytes))


def _room_for_client(p: int, G: float, rows: int, local: bool) -> None:
    """What the fit holds in this process: the root triangle, the solve's
    arrays (about 8 p^2 doubles, 10 more with the energy penalty); without
    a distributed client also the reduction's tasks, which Dask's local
    scheduler runs here, one per thread (a chunk's design and work arrays,
    three blocks of rows x p, and its triangle)."""
    tri = (p + 1) ** 2
    elements = 2 * tri + (8 + (10 if G > 0 else 0)) * p * p
    sizes = {"centers": p}
    if local:
        workers = int(dask.config.get("num_workers", None) or os.cpu_count() or 1)
        elements += workers * (4 * rows * (p + 1) + 2 * tri)
        sizes.update({"observations a chunk": rows, "local threads": workers})
    _checks.room_for("the Dask fit in this process", sizes, elements,
                     fits="smaller chunks (chunk_rows, block_bytes) or fewer centers")


class _Clock:
    """Wall-clock seconds of the fit's steps (kept on the result as ``timings``)."""

    def __init__(self):
        import time
        self._now = time.perf_counter
        self._last = self._now()
        self.laps: Dict[str, float] = {}

    def lap(self, step: str) -> None:
        now = self._now()
        self.laps[step] = now - self._last
        self._last = now


# -- the fitted model ------------------------------------------------------------------

@_task
def _predict_chunk(lat_rad, lon_rad, shared, with_mean: bool, se: bool):
    """Design rows of these points times the coefficients (plus the mean);
    with ``se`` a (2, n) block: the values and their standard errors."""
    centers, table, coef, ybar, solution = shared
    with pl.blas_single_thread():
        X = pl.design_block(lat_rad, lon_rad, centers, table)
        value = X @ coef
        if with_mean:
            value = value + ybar
        if not se:
            return value
        return np.stack([value, pl.standard_errors(solution, X)])


@_task
def _grid_se_tile(glat, glon, shared):
    """Standard errors on a tile: the design rows of its points, row-major
    over (latitude, longitude)."""
    centers, table, coef, ybar, solution = shared
    la, lo = np.meshgrid(np.asarray(glat, dtype=np.float64), np.asarray(glon, dtype=np.float64),
                         indexing="ij")
    with pl.blas_single_thread():
        X = pl.design_block(la.ravel(), lo.ravel(), centers, table)
        return pl.standard_errors(solution, X).reshape(la.shape)


def _check_points_chunk(lat, lon, degrees: bool):
    lat = np.asarray(lat, dtype=np.float64)
    _check_places(lat, np.asarray(lon, dtype=np.float64), degrees)
    return lat


from ._model import FittedModel as _FittedModel  # noqa: E402  (after the Dask import guard)
from ._model import check_places as _check_places  # noqa: E402


class DaskFit(_FittedModel):
    """A fit made by :func:`sphkern.dask.fit`: a :class:`sphkern.FittedModel`
    (coefficients, centers, GCV curve, ``summary()``, ``plot()``,
    ``to_netcdf()``) whose predictions, grids and bands are Dask
    collections, computed when asked and written to disk by tiles.

    Also ``R_aug`` (the reduced triangle the solve used), ``chunk_rows``
    (observations per chunk of the reduction) and ``timings`` (seconds of
    the fit's steps: scan, centers, reduce, solve).
    """

    def __init__(self, *, plan, h, centers_, solution, mean, obs, settings, name, units, R_aug,
                 chunk_rows, timings, block_bytes=128e6):
        super().__init__(plan=plan, h=h, centers_=centers_, solution=solution, mean=mean,
                         obs=None, settings=settings, threads=1, name=name, units=units)
        self._dask_obs = obs
        self.R_aug, self.chunk_rows, self.timings = R_aug, chunk_rows, timings
        self.block_bytes = block_bytes
        self._shared = {}

    @property
    def chosen(self) -> "pl.Centers":
        """The centers as the pipeline keeps them (places, radians, levels,
        the observation each sits on)."""
        return self._centers

    def _model_for(self, keep: Optional[np.ndarray]):
        # One Delayed per band for the model's arrays, so a graph carries them
        # once (and a distributed scheduler ships them once per worker).
        key = None if keep is None else keep.tobytes()
        if key not in self._shared:
            cs, coef = self._centers, self.coef
            if keep is not None:
                from ._model import _subset
                cs, coef = _subset(cs, keep), coef[keep]
            self._shared[key] = dask.delayed((cs, self.h, coef, self.mean, self.solution),
                                             pure=True)
        return self._shared[key]

    def _rows_per_task(self) -> int:
        """Points per prediction task: their design block (and, for se, its
        product with the posterior basis) about ``block_bytes`` each."""
        return max(1, int(self.block_bytes // (8 * max(self.p, 1))))

    def _points(self, lat, lon, degrees: bool, chunks: Optional[int]):
        rows = self._rows_per_task()
        plat = _as_dask_vector("lat", lat, chunks or rows).astype(np.float64)
        plon = _as_dask_vector("lon", lon, plat.chunks).astype(np.float64)
        if plat.shape != plon.shape:
            _fail(f"lat and lon differ in length: {plat.shape[0]} and {plon.shape[0]}")
        if chunks is None and max(plat.chunks[0], default=0) > rows:
            plat = plat.rechunk(rows)  # a task's design block stays bounded
        plon = plon.rechunk(plat.chunks)
        plat = da.map_blocks(_check_points_chunk, plat, plon, bool(degrees), dtype=np.float64)
        lon_deg = plon.map_blocks(_lon_deg_chunk, bool(degrees), dtype=np.float64)
        lat_rad = plat * pl.RADIANS_PER_DEGREE if degrees else plat
        return lat_rad, lon_deg * pl.RADIANS_PER_DEGREE

    def predict(self, lat: Any, lon: Any, band: Any = None, *, se: bool = False,
                degrees: bool = True, chunks: Optional[int] = None, threads: Any = None):
        """The field at points, lazily: Dask arrays, each chunk one design
        block times the coefficients, plus the mean for the whole field.
        Chunks: ``lat``'s own, cut smaller where a chunk's design block would
        exceed the fit's ``block_bytes``; or exactly ``chunks`` points.

        ``band`` as :meth:`sphkern.FittedModel.predict` (a level, or
        ``(llo, lhi)``: that band's contribution, no mean).  ``se=True``
        (whole field only) returns (values, standard errors).  ``threads``
        is accepted and ignored: the cluster's workers are the threads.
        pandas Series give a (computed) Series on ``lat``'s index,
        DataArrays a lazy DataArray on their dimensions and coordinates.
        """
        from ._labelled import is_labelled, predict as labelled_predict
        if is_labelled(lat, lon):
            return labelled_predict(self, lat, lon, band=band, se=se, degrees=degrees,
                                    threads=threads, chunks=chunks)
        from ._model import _band_levels
        lat_rad, lon_rad = self._points(lat, lon, degrees, chunks)
        llo, lhi = _band_levels(band, len(self.plan))
        if se and band is not None:
            _fail("se=True is for the whole field (band=None)")
        level = self._centers.level
        keep = None if band is None else (level > llo) & (level <= lhi)
        shared = self._model_for(keep)
        if not se:
            return da.map_blocks(_predict_chunk, lat_rad, lon_rad, shared, band is None, False,
                                 dtype=np.float64, name="sphkern-predict")
        both = da.map_blocks(_predict_chunk, lat_rad, lon_rad, shared, True, True,
                             dtype=np.float64, new_axis=0, chunks=((2,),) + lat_rad.chunks,
                             name="sphkern-predict-se")
        return both[0], both[1]

    @property
    def fitted(self):
        """The fitted field at the observations (lazy)."""
        return self.predict(self._dask_obs.lat_rad, self._dask_obs.lon_rad, degrees=False)

    @property
    def residuals(self):
        """Values minus the fitted field at the observations (lazy)."""
        return self._dask_obs.y - self.fitted

    def _axes(self, step, lat, lon, tile):
        from ._model import _grid_axes
        glat, glon = _grid_axes(step, lat, lon)
        rad_lat = da.from_array(glat * pl.RADIANS_PER_DEGREE, chunks=tile[0])
        rad_lon = da.from_array(pl.wrap_longitude(glon) * pl.RADIANS_PER_DEGREE, chunks=tile[1])
        return glat, glon, rad_lat, rad_lon

    def _band_tiles(self, rad_lat, rad_lon, llo, lhi):
        key = ("sbf",)
        if key not in self._shared:
            c = self._centers
            self._shared[key] = dask.delayed(
                (_BlockCenters(c.lat_rad, c.lon_rad, c.level, self.h), self.coef,
                 np.ones(c.size, dtype=np.int32)), pure=True)
        return _tiles(rad_lat, rad_lon, self._shared[key], llo, lhi)[0]

    def grid(self, step: float = 1.0, *, lat: Any = None, lon: Any = None, band: Any = None,
             tile: Tuple[int, int] = (180, 360), like: Any = None, se: bool = False,
             coverage: bool = False, threads: Any = None) -> Any:
        """The field on a grid, as :meth:`sphkern.FittedModel.grid` (the same
        axes, names and attributes, ``like=``, ``se=`` and ``coverage=``), but
        backed by Dask tiles of ``tile`` = (latitudes, longitudes) points, one
        ``sbf_`` call each: computed when asked; ``to_zarr`` / ``to_netcdf``
        write it tile by tile."""
        from ._labelled import grid as labelled_grid, is_labelled
        if like is not None or se or coverage or is_labelled(lat, lon):
            return labelled_grid(self, step, lat=lat, lon=lon, band=band, like=like, se=se,
                                 coverage=coverage, threads=threads, tile=tile)
        from ._model import _band_levels
        glat, glon, rlat, rlon = self._axes(step, lat, lon, tile)
        llo, lhi = _band_levels(band, len(self.plan))
        return self._band_array(self._band_tiles(rlat, rlon, llo, lhi), glat, glon, band, llo, lhi)

    def grid_se(self, step: float = 1.0, *, lat: Any = None, lon: Any = None,
                tile: Optional[Tuple[int, int]] = None, threads: Any = None):
        """Standard errors of the field on a grid, by tiles (lazy), an
        ``xarray.DataArray`` like :meth:`grid`'s.  Each tile builds the
        design rows of its points, so the default tile holds as many points
        as a prediction task (about ``block_bytes`` of design), twice as
        wide as tall."""
        import xarray as xr
        if tile is None:
            side = max(1, int(math.sqrt(self._rows_per_task() / 2)))
            tile = (side, 2 * side)
        glat, glon, rlat, rlon = self._axes(step, lat, lon, tile)
        err = da.blockwise(_grid_se_tile, "ij", rlat, "i", rlon, "j", self._model_for(None), None,
                           dtype=np.float64, name="sphkern-grid-se")
        attrs = {"long_name": f"standard error of the fitted {self.name}", "units": self.units,
                 **self.attributes()}
        return xr.DataArray(err, dims=("lat", "lon"), coords=self._coords(glat, glon),
                            name=f"{self.name}_se", attrs=attrs)

    def bands(self, step: float = 1.0, *, lat: Any = None, lon: Any = None,
              tile: Tuple[int, int] = (180, 360), threads: Any = None):
        """Each level's contribution on a grid, by tiles (lazy): an
        ``xarray.Dataset`` of ``level_1`` .. ``level_L``."""
        import xarray as xr
        glat, glon, rlat, rlon = self._axes(step, lat, lon, tile)
        data = {}
        for lp in self.plan:
            data[f"level_{lp.level}"] = (("lat", "lon"),
                                         self._band_tiles(rlat, rlon, lp.level - 1, lp.level), {
                "long_name": f"{self.name}: contribution of level {lp.level} (h = {lp.h:g})",
                "units": self.units})
        return xr.Dataset(data, coords=self._coords(glat, glon),
                          attrs={"mean": self.mean, **self.attributes()})

    def _room_for_dataset(self, step, se: bool, threads) -> None:
        """The dataset's grids are Dask tiles, computed and written one by
        one: only the axes are held whole (checked in :meth:`_axes`)."""

    def to_zarr(self, path, step: float = 1.0, *, se: bool = False) -> str:
        """Write :meth:`dataset` (field, bands, se with ``se=True``, centers,
        GCV curve) to a zarr store tile by tile, replacing a store at
        ``path`` atomically.

        A store this method writes is marked (the attribute
        ``sphkern_store`` of its root group).  An existing ``path`` is
        replaced only when it is such a store; any other file or folder at
        ``path`` (an empty folder too) is refused with a ValueError and left
        as it is: nothing this package did not write is ever deleted.

        The replacement, step by step, and what an interruption at each
        step (a crash, ``kill -9``, a power cut after the disk caught up)
        leaves:

        1. The new store is written in full into a hidden folder beside
           ``path``, ``.NAME.sphkern-new-PID-XXXX``.  Interrupted here:
           ``path`` holds the old store, whole; the partial new folder is
           left beside it.
        2. The new store and the old one swap places in one step
           (``renameat2`` with ``RENAME_EXCHANGE`` on Linux); the old store
           now bears a ``.NAME.sphkern-old-PID-XXXX`` name.  Where the
           system cannot swap two folders, the old store is first renamed
           away, then the new one renamed in: interrupted between those
           two renames, ``path`` is absent for that instant and the old
           store is whole under the ``-old-`` name.
        3. The old store is deleted.  Interrupted here: ``path`` holds the
           new store, whole; what remains of the old one is left under the
           ``-old-`` name.

        So ``path`` holds at every moment either the old store or the new
        one, whole (save the instant noted in step 2).  Leftover
        ``-new-`` and ``-old-`` folders of a process that no longer runs
        are removed by the next ``to_zarr`` to the same ``path``; they are
        this package's own, and never the user's data.
        """
        import shutil
        import tempfile
        target = os.path.abspath(os.fspath(path))
        parent, base = os.path.dirname(target), os.path.basename(target)
        if not base:
            _fail(f"to_zarr: {os.fspath(path)!r} names no store")
        if os.path.lexists(target) and not _is_our_store(target):
            what = "folder" if os.path.isdir(target) else "file"
            _fail(f"to_zarr: {os.fspath(path)} exists and is a {what} this package did not "
                  "write (no sphkern zarr store): it is never replaced or deleted; choose "
                  "another path, or move it away yourself")
        if not os.path.isdir(parent):
            _fail(f"to_zarr: the folder {parent} does not exist")
        if not os.access(parent, os.W_OK | os.X_OK):
            _fail(f"to_zarr: the folder {parent} is not writable")
        from ._io import remove_leftovers
        remove_leftovers(parent, base, ("new", "old"))
        tag = f"{os.getpid()}-"
        new = tempfile.mkdtemp(prefix=f".{base}.sphkern-new-{tag}", dir=parent)
        old = None
        try:
            ds = self.dataset(step, se=se)
            ds.attrs[_STORE_MARK] = _STORE_MARK_VALUE
            writing = ds.to_zarr(new, mode="w", compute=False)  # the metadata, then the tiles
            _zarr_step("new-begun")
            writing.compute()
            _zarr_step("new-written")
            if os.path.lexists(target):
                old = tempfile.mktemp(prefix=f".{base}.sphkern-old-{tag}", dir=parent)
                _swap_in(new, target, old)
                _zarr_step("swapped")
                _remove_store(old)
            else:
                os.rename(new, target)
            new = None
        finally:
            if new is not None and os.path.isdir(new):
                shutil.rmtree(new, ignore_errors=True)
        return target

    def summary(self) -> str:
        text = super().summary().replace("sphkern multi-resolution kernel fit",
                                         "sphkern multi-resolution kernel fit (on Dask)", 1)
        return text + (f"\n  reduction         {self.chunk_rows} observations a chunk; "
                       + ", ".join(f"{k} {v:.1f} s" for k, v in self.timings.items()))

    def __repr__(self) -> str:
        return super().__repr__().replace("<sphkern.FittedModel", "<sphkern.dask.DaskFit", 1)


# -- zarr stores: marked, replaced by a swap ---------------------------------------------

#: The root attribute that marks a zarr store as written by DaskFit.to_zarr.
_STORE_MARK = "sphkern_store"
_STORE_MARK_VALUE = "sphkern.dask.DaskFit.to_zarr"


def _zarr_step(step: str) -> None:
    """Called between the steps of a store's replacement ("new-begun",
    "new-written", "old-moved" where the folders cannot be exchanged,
    "swapped", "old-removing"); does nothing.  The tests
    replace it to stop a process at each step."""


def _is_our_store(path: str) -> bool:
    """True when ``path`` is a folder holding a zarr group whose root
    attributes carry this package's mark."""
    import json
    if os.path.islink(path) or not os.path.isdir(path):
        return False
    try:
        with open(os.path.join(path, ".zattrs")) as f:
            attrs = json.load(f)
    except (OSError, ValueError):
        return False
    return isinstance(attrs, dict) and attrs.get(_STORE_MARK) == _STORE_MARK_VALUE


def _exchange(a: str, b: str) -> bool:
    """Swap the names of two existing paths in one step (Linux renameat2
    with RENAME_EXCHANGE); False where the system cannot."""
    import ctypes
    import sys
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_uint]
    renameat2.restype = ctypes.c_int
    AT_FDCWD, RENAME_EXCHANGE = -100, 2
    if renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    import errno
    if err in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False  # a file system or kernel without the exchange
    raise OSError(err, os.strerror(err), b)


def _swap_in(new: str, target: str, old: str) -> None:
    """The complete store ``new`` takes ``target``'s place; the store that
    was there is left at ``old``."""
    if _exchange(new, target):
        os.rename(new, old)  # the old store, now at new's name, to its -old- name
        return
    os.rename(target, old)
    _zarr_step("old-moved")
    try:
        os.rename(new, target)
    except BaseException:
        os.rename(old, target)  # put the old store back
        raise


def _remove_store(path: str) -> None:
    """Delete one of this package's own stores, entry by entry."""
    import shutil
    entries = sorted(os.listdir(path))
    for k, name in enumerate(entries):
        full = os.path.join(path, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)
        if k == 0:
            _zarr_step("old-removing")
    os.rmdir(path)
