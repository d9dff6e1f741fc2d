"""sphkern on Dask: the pipeline's steps as Dask graphs, the model as Dask collections.

Importing this module needs Dask (Debian's ``python3-dask``); the fit on a
cluster also needs ``python3-distributed`` and the grids as xarray objects
``python3-xarray``.  Nothing here runs a scheduler of its own: every object
is a Dask collection, computed by whatever scheduler is active, normally a
``dask.distributed.Client`` (a ``LocalCluster`` or a scheduler address).

This module owns no rule of the fit.  Every check, step and constant is
:mod:`sphkern.pipeline`'s, called here on chunks: the observations' checks
(:func:`sphkern.pipeline.faults`, in the in-memory fit's words), the mean
(:func:`sphkern.pipeline.mean_sums`, exact, so the same bits for any
chunking), the centers, the leaves and the merge tree of the reduction
(:func:`sphkern.pipeline.reduce_leaf`, :func:`sphkern.pipeline.merge_plan`),
the solve, the predictions and the grids.  What it adds is the graph: which
task runs which step on which chunk.

Blocks
------
:func:`design_matrix` is the numpy layer's design matrix as a Dask array
chunked by observations, one ``ls_`` call a chunk; :func:`band_sums` the
field and weight sums of ``sbf_`` on a grid in tiles, one call a tile;
:func:`grid_dataset` wraps them as an ``xarray.Dataset`` for ``to_zarr`` /
``to_netcdf``.  Each entry depends only on its own center and point, so
every block holds the in-memory bits.

The fit
-------
:func:`fit` runs the pipeline of ``docs/pipeline.md`` on observations given
as Dask arrays (or a Dask DataFrame, :func:`read_observations`):

1. One pass checks every chunk, adds up the exact sums of the weighted mean
   and gathers the places (16 bytes a point) for the center choice, which
   is sequential in the nodes and runs on the client: the in-memory choice,
   bit for bit.  Values, weights and the design never leave the workers.
2. Each chunk becomes one leaf triangle ``R_aug`` on its worker, its design
   built and folded there block by block; the triangles are merged on the
   pipeline's tree (``split_every`` at a time, default two: the in-memory
   tree), so only ``(p+1) x (p+1)`` triangles travel.
3. The solve and GCV run on the client from the root triangle alone:
   the in-memory solve itself (:func:`sphkern.pipeline.score_reduced`,
   the BLAS on one thread), so its bits do not depend on
   ``solve_threads``, the cores its fixed chunks share.

With ``resolution="data"`` steps 2 and 3 are the reduction and solve of
the in-memory level choice (:func:`sphkern._resolution.choose_levels`),
which decides how many levels to reduce and which prefix to keep; with
``cell=`` step 1 also sums each chunk's cells, and the cells, added up on
the client, are the observations of steps 2 and 3.

The in-memory fit cuts its observations into leaves of
:func:`sphkern.pipeline.leaf_rows` observations: given chunks of that size
(``chunk_rows``) and the default ``split_every``, this fit has the same
leaves, the same tree and the same mean, so it gives the in-memory bits.
Other chunks give another rounding of the same triangle (see
``docs/pipeline.md`` on the reduction); a task re-run after a lost worker
computes the same bits again.

Predictions
-----------
:class:`DaskFit` is a :class:`sphkern.FittedModel` (the same numbers,
``summary()``, ``plot()``) whose predictions, standard errors, grids and
bands are Dask collections, each task a block of the in-memory model's own
computation; :meth:`DaskFit.to_netcdf` and :meth:`DaskFit.to_zarr` write
them tile by tile, atomically.

Workers and the library
-----------------------
Every worker loads libsphkern the way the package does (see
:mod:`sphkern._loader`).  :func:`fit` and :func:`check_workers` ask every
worker first; a worker that cannot load it makes them raise
:class:`WorkerLibraryError`, naming the worker and the places it tried.
"""

from __future__ import annotations

import inspect
import math
import os
import time
import warnings
from typing import Any, Dict, Mapping, NamedTuple, Optional, Sequence, Tuple

try:
    import dask
    import dask.array as da
    from dask.array.core import PerformanceWarning
except ImportError as _missing:  # pragma: no cover - exercised only without Dask
    raise ImportError(
        "sphkern.dask needs Dask, which is not installed: install Debian's python3-dask "
        "(and python3-distributed for a cluster), or use sphkern.fit in memory") from _missing

import numpy as np

from . import _api, _checks, _io
from . import _model
from . import _resolution as res
from . import pipeline as pl
from ._cluster import WorkerLibraryError, check_workers, current_client, local_cluster, task
from ._io import read_frame as read_observations
from ._labelled import grid as labelled_grid
from ._labelled import is_labelled
from ._labelled import predict as labelled_predict
from ._model import FittedModel
from ._parallel import default_threads

__all__ = ["local_cluster", "design_matrix", "band_sums", "grid_dataset", "fit", "DaskFit",
           "read_observations", "check_workers", "WorkerLibraryError", "DEG"]

#: Degrees to radians: the pipeline's one multiplication.
DEG = pl.RADIANS_PER_DEGREE

#: The in-memory fit's defaults, read from its signature: the options both
#: fits share take their defaults from here, so that a default changed
#: there (the resolution, the level count) changes here with it.
_FIT_DEFAULTS = {name: p.default for name, p in inspect.signature(_model.fit).parameters.items()
                 if p.default is not inspect.Parameter.empty}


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
        array = da.from_array(pl.numbers(name, value), chunks=chunks)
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
    """The centers, checked by the numpy layer's own rules (its design
    matrix of no observations: every argument checked, nothing computed)."""
    _api.design_matrix(center_lat, center_lon, (), (), levels, h)
    return _BlockCenters(np.ascontiguousarray(center_lat, dtype=np.float64),
                         np.ascontiguousarray(center_lon, dtype=np.float64),
                         np.ascontiguousarray(levels, dtype=np.int32),
                         np.ascontiguousarray(h, dtype=np.float64))


# -- blocks ----------------------------------------------------------------------------

@task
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
    # The numpy layer's rules for every argument (its sums on an empty grid
    # of each axis: everything checked, nothing computed).
    for glat, glon in ((grid_lat, ()), ((), grid_lon)):
        _api.band_sums(glat, glon, center_lat, center_lon, coef, levels, h, weights=weights,
                       llo=llo, lhi=lhi)
    centers = _centers(center_lat, center_lon, levels, h)
    llo, lhi = int(llo), centers.h.size if lhi is None else int(lhi)  # checked above
    wt = np.ones(centers.lat.size) if weights is None else weights
    shared = (centers, np.ascontiguousarray(coef, dtype=np.float64),
              np.ascontiguousarray(wt, dtype=np.int32))
    return _tiles(da.from_array(np.asarray(grid_lat, dtype=np.float64), chunks=tile[0]),
                  da.from_array(np.asarray(grid_lon, dtype=np.float64), chunks=tile[1]),
                  dask.delayed(shared, pure=True), llo, lhi)


@task
def _tile_from_shared(glat, glon, shared, llo, lhi):
    centers, coef, wt = shared
    return _sbf_tile(glat, glon, centers, coef, wt, llo, lhi)


def _tiles(glat: "da.Array", glon: "da.Array", shared, llo: int, lhi: int):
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
    coords = pl.grid_coords(np.asarray(grid_lat_deg, dtype=np.float64),
                            np.asarray(grid_lon_deg, dtype=np.float64))
    variables = {name: (("lat", "lon"), field, {"long_name": "fitted field"})}
    if weight_sum is not None:
        variables["weight_sum"] = (("lat", "lon"), weight_sum,
                                   {"long_name": "sum of center weights times basis values"})
    return xr.Dataset(variables, coords=coords, attrs=dict(attrs or {}))


# -- the distributed fit ---------------------------------------------------------------

class _Observations(NamedTuple):
    """Checked observations as Dask arrays of one chunking, converted as the
    pipeline converts them (elementwise, so chunk-independent)."""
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
    about ``block_bytes``, and at least p + 1 rows so that each chunk's
    leaf is a full triangle."""
    return max(p + 1, int(block_bytes // (8 * max(p, 1))))


def _finite_table_rows(table):
    return table[pl.finite_rows(*table.T)]


def _places_chunk(lat, lon, degrees: bool):
    """The pipeline's conversions of a chunk of places, stacked (4, n):
    degrees, wrapped longitudes, radians."""
    return np.stack(pl.places(lat, lon, degrees, deg=True))


def _prepare(lat, lon, values, weights, degrees: bool, dropna: bool,
             chunk_rows: int) -> Tuple[_Observations, int]:
    """The observations as one chunking of Dask arrays, with the missing
    rows (non-finite or masked) dropped (``dropna``; then the chunk sizes
    are counted, one pass, and each kept row's own row number is kept for
    the messages)."""
    names = ["lat", "lon", "values"] + ([] if weights is None else ["weights"])
    if not any(isinstance(v, da.Array) for v in (lat, lon, values, weights)):
        lat, lon, values, weights = (pl.aligned_series(names, [lat, lon, values, weights]
                                                       [:len(names)]) + [None])[:4]
    arrays = [_as_dask_vector(n, v, chunk_rows).astype(np.float64)
              for n, v in zip(names, (lat, lon, values, weights))]
    if any(isinstance(a.shape[0], float) and math.isnan(a.shape[0]) for a in arrays):
        _fail("the observations' lengths are unknown (a Dask array of unknown chunk sizes): "
              "call .compute_chunk_sizes() on it first")
    arrays = [a.rechunk(arrays[0].chunks) for a in pl.same_lengths(names, arrays)]
    dropped, rows = 0, None
    if dropna:
        # One table of the columns and the row numbers, its missing rows
        # dropped chunk by chunk; counting the kept rows is one pass.
        n = arrays[0].shape[0]
        number = da.arange(n, chunks=arrays[0].chunks, dtype=np.float64)
        table = da.stack(arrays + [number], axis=1).rechunk({1: -1})
        table = table.map_blocks(_finite_table_rows, dtype=np.float64,
                                 chunks=((np.nan,) * table.numblocks[0], table.chunks[1]))
        table.compute_chunk_sizes()
        dropped = n - int(table.shape[0])
        arrays, rows = [table[:, k] for k in range(len(arrays))], table[:, len(arrays)]
    both = da.map_blocks(_places_chunk, arrays[0], arrays[1], bool(degrees), dtype=np.float64,
                         new_axis=0, chunks=((4,),) + arrays[0].chunks)
    w = arrays[3] if weights is not None else None
    return _Observations(both[0], both[1], both[2], both[3], arrays[2], w, rows), dropped


def _scan_chunk(lat, lon, y, w, offset: int, degrees: bool, rows=None):
    """A chunk's faults and the exact sums of its weighted mean (none where
    values are missing: the fit is refused then)."""
    found = pl.faults(lat, lon, y, w, degrees, rows, offset)
    return found, (0, 0) if "non-finite" in found else pl.mean_sums(y, w)


def _scan_tasks(obs: _Observations, degrees: bool) -> list:
    """The lazy per-chunk checks and sums of :func:`_scan`, on the places
    as the caller gave them (degrees, or radians)."""
    lat = obs.lat_deg if degrees else obs.lat_rad
    offsets = np.concatenate([[0], np.cumsum(lat.chunks[0])[:-1]]).astype(np.int64)
    parts = [a.to_delayed().ravel() for a in (lat, obs.lon_deg, obs.y)]
    none = [None] * len(offsets)
    ws = obs.w.to_delayed().ravel() if obs.w is not None else none
    rs = obs.rows.rechunk(lat.chunks).to_delayed().ravel() if obs.rows is not None else none
    scan = dask.delayed(_scan_chunk, pure=True)
    return [scan(a, b, c, d, int(o), degrees, r)
            for a, b, c, d, o, r in zip(*parts, ws, offsets, rs)]


def _scan(results, degrees: bool, masked: bool = False) -> Tuple[int, float]:
    """The chunks' scans put together: a ValueError for bad input, in the
    in-memory fit's words; else q and the weighted mean."""
    found = pl.merged_faults([f for f, _ in results])
    pl.refuse(found, degrees, masked)
    return found["rows"], pl.mean_of([s for _, s in results])


def _cell_chunk(lat_deg, lon_deg, y, w, cell: float):
    """A chunk's cells and their sums (None for an empty chunk)."""
    return pl.cell_sums(lat_deg, lon_deg, y, w, cell) if len(y) else None


def _merged_cells(parts) -> "pl.Binned":
    """The chunks' cell sums added up cell by cell, in chunk order: the
    in-memory binning's cells, its bits for one chunk.  ``within`` adds to
    the chunks' own the spread of each chunk's cell mean about the merged
    one, ``sum W_i (Y_i - Y)^2`` (exactly 0 for a cell of one chunk)."""
    parts = [s for s in parts if s is not None]
    cat = {f: np.concatenate([getattr(s, f) for s in parts]) for f in ("ident", "W", "WY", "ux",
                                                                        "uy", "uz")}
    order = np.argsort(cat["ident"], kind="stable")
    ident = cat["ident"][order]
    starts = np.flatnonzero(np.r_[True, ident[1:] != ident[:-1]])
    W_i, WY_i = cat["W"][order], cat["WY"][order]
    W, WY = np.add.reduceat(W_i, starts), np.add.reduceat(WY_i, starts)
    counts = np.diff(np.r_[starts, ident.size])
    spread = WY_i / W_i - np.repeat(WY / W, counts)
    within = sum(s.within for s in parts) + float(np.sum(W_i * spread * spread))
    return pl.cells_of(pl.CellSums(
        ident[starts], W, WY, *(np.add.reduceat(cat[f][order], starts) for f in ("ux", "uy", "uz")),
        within, sum(s.q for s in parts)))


def _cell_tasks(obs: _Observations, cell: float) -> list:
    parts = [a.to_delayed().ravel() for a in (obs.lat_deg, obs.lon_deg, obs.y)]
    ws = obs.w.to_delayed().ravel() if obs.w is not None else [None] * len(parts[0])
    sums = dask.delayed(_cell_chunk, pure=True)
    return [sums(a, b, c, d, cell) for a, b, c, d in zip(*parts, ws)]


def _room_for_cells(q: int, chunks: int, cell: float) -> None:
    """The chunks' cell sums gathered here (at most one entry per
    observation, and per cell of the sphere in each chunk) and their merge."""
    cells = int(math.ceil(180.0 / cell)) * (int(math.floor(360.0 / cell)) + 2)
    entries = min(q, chunks * cells)
    _checks.room_for("binning the observations in this process",
                     {"observations": q, "cells of the sphere": cells, "chunks": chunks},
                     20 * entries, fits="a larger cell, or fewer chunks")


def _cell_observations(binned: "pl.Binned", rows: int) -> _Observations:
    """The cells as the fit's observations, converted as in memory."""
    def arr(a):
        return da.from_array(np.ascontiguousarray(a, dtype=np.float64), chunks=rows)
    return _Observations(arr(binned.lat_deg), arr(binned.lon_deg),
                         arr(binned.lat_deg * pl.RADIANS_PER_DEGREE),
                         arr(binned.lon_deg * pl.RADIANS_PER_DEGREE), arr(binned.y), arr(binned.w))


@task
def _reduce_leaf(lat_rad, lon_rad, y, w, shared, ybar, blas_threads=1):
    """One observation chunk to its leaf triangle, on the worker: only the
    triangle leaves.  ``blas_threads`` threads share its folds (the BLAS on
    one thread each): the bits do not depend on it."""
    centers, h = shared
    with pl.blas_single_thread(), pl.thread_pool(blas_threads) as run:
        return pl.reduce_leaf(lat_rad, lon_rad, np.asarray(y, dtype=np.float64) - ybar, w,
                              centers, h, run=run)


@task
def _merge(a: np.ndarray, b: np.ndarray, blas_threads: int = 1) -> np.ndarray:
    """Two triangles merged (copies: a task's inputs are never written)."""
    with pl.blas_single_thread(), pl.thread_pool(blas_threads) as run:
        return pl.merge_into(np.array(a, order="F"), np.array(b, order="F"), run)


def reduced_tree(obs: _Observations, centers: "pl.Centers", h: np.ndarray, ybar: float,
                 split_every: Optional[int] = None, blas_threads: int = 1):
    """The lazy R_aug of all observations (a Dask Delayed): one leaf per
    chunk, merged on :func:`sphkern.pipeline.merge_plan`'s tree
    (``split_every`` at a time; None: two, the in-memory tree)."""
    plan = pl.merge_plan(len(obs.lat_rad.chunks[0]), pl.round_leaves(centers.size),
                         2 if split_every is None else split_every)
    shared = dask.delayed((centers, np.asarray(h, dtype=np.float64)), pure=True)
    parts = [a.to_delayed().ravel() for a in (obs.lat_rad, obs.lon_rad, obs.y)]
    ws = obs.w.to_delayed().ravel() if obs.w is not None else [None] * len(parts[0])
    leaf, merge = dask.delayed(_reduce_leaf, pure=True), dask.delayed(_merge, pure=True)
    nodes = [leaf(a, b, c, d, shared, ybar, blas_threads) for a, b, c, d in zip(*parts, ws)]
    for a, b in plan.merges:
        nodes.append(merge(nodes[a], nodes[b], blas_threads))
    return dask.delayed(np.triu, pure=True)(nodes[plan.root])


def fit(lat: Any = None, lon: Any = None, values: Any = None, *, weights: Any = None,
        data: Any = None, columns: Sequence[Optional[str]] = ("lat", "lon", "value", None),
        levels: Optional[int] = _FIT_DEFAULTS["levels"], nodes: Any = 40, thin: float = 0.35,
        h: Optional[Sequence[float]] = None,
        lam: Any = "gcv", G: float = 0.0, centers: Any = None, degrees: bool = True,
        dropna: bool = False, name: str = "value", units: str = "1",
        resolution: str = _FIT_DEFAULTS["resolution"], support: Optional[float] = None,
        shift: Any = _FIT_DEFAULTS["shift"],
        time_budget: Optional[float] = _FIT_DEFAULTS["time_budget"],
        memory_budget: Optional[int] = None, coverage: Optional[float] = None,
        warn: bool = True, cell: Optional[float] = None,
        chunk_rows: Optional[int] = None, block_bytes: float = 128e6,
        split_every: Optional[int] = None, blas_threads: int = 1,
        solve_threads: Optional[int] = None, client=None) -> "DaskFit":
    """:func:`sphkern.fit` with the observations on a Dask cluster: the same
    centers (bit for bit), the same options, the same level choice, and the
    in-memory bits on the in-memory leaves (see the module's notes).

    Parameters
    ----------
    lat, lon, values, weights : Dask arrays, or anything numpy reads
        Observation places (degrees; radians with ``degrees=False``), values
        and optional weights > 0.  Their chunks are the leaves of the
        reduction unless larger than ``block_bytes`` allows (or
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
    resolution, support, shift, time_budget, memory_budget, coverage
        As :func:`sphkern.fit`, whose default ``resolution`` this fit
        shares.  With ``resolution="data"`` the level choice is the
        in-memory one (:func:`sphkern._resolution.choose_levels`), each of
        its reductions a distributed reduction: the same centers, level
        count, GCV scores and coefficients as :func:`sphkern.fit` on the
        same data (bit for bit on the in-memory leaves).  The budgets are
        measured on this process: the time of the whole choice, and the
        memory this machine has (the reduction's own estimate on one
        thread, as in memory, so the choice does not depend on the
        cluster).
    warn : bool
        The in-memory fit's warnings about the places (radians given as
        degrees, all points within a few degrees, duplicate places, fewer
        observations than the levels ask for), from the places gathered for
        the center choice.  The values stay on the workers, so the warning
        about values far from the median is not given here.
    cell : float, optional
        As :func:`sphkern.fit` (fixed resolution only, as in memory): each
        chunk sums its cells on its worker, the sums are added up cell by
        cell here (about 48 bytes a cell and chunk), and the cells are the
        fit's observations (their places kept for the coverage, ``fitted``
        and ``residuals`` at the cells).  One chunk gives the in-memory
        bits; other chunks add each cell's sums in another order, the same
        cells to rounding.
    chunk_rows : int or "leaves", optional
        Observations per chunk (:func:`sphkern.pipeline.leaf_rows` of the
        centers gives the in-memory leaves; "leaves" chunks each reduction
        so, for its own number of centers, as the level choice needs for
        the in-memory bits).  Default: as many as make a design block of
        about ``block_bytes`` (at least p + 1), for each reduction's p; the
        model's predictions and standard-error tiles keep to
        ``block_bytes`` too.
    split_every : int, optional
        Triangles merged per node of the reduction tree (default None: two,
        the in-memory tree).
    blas_threads : int
        Threads sharing each reduction task (default 1: one task per core);
        the bits do not depend on it.
    solve_threads : int, optional
        Cores of this process that the solve shares (default None: all of
        them, as in memory).  The solve is the in-memory fit's
        (:func:`sphkern.pipeline.score_reduced`): the BLAS on one thread,
        and above ``sphkern.pipeline.SOLVE_SINGLE_THREAD`` centers the
        ridge fold, the inverse and the energy penalty's products cut into
        fixed column chunks that these cores share; below it the solve
        runs on one thread.  So the coefficients, ``lam`` and the root are
        the same bits for any count, and the in-memory fit's on the same
        triangle.  (Before, this was the BLAS's own thread count, whose
        bits depended on it.)  On a shared or busy client machine a few
        cores can be faster than all of them.
    client : dask.distributed.Client, optional
        Default: the current client, if any (else Dask's local scheduler).

    Returns
    -------
    DaskFit
        Its places (16 bytes an observation, on this process) are kept when
        they were gathered (whenever the centers are chosen, or the
        resolution is the data's), so it measures its coverage as the
        in-memory model does; with explicit centers and the fixed
        resolution they are not gathered, and ``coverage`` is None.
    """
    client = current_client(client)
    if client is not None:
        check_workers(client)
    if data is not None:
        if any(v is not None for v in (lat, lon, values, weights)):
            _fail("give the observations either as data= or as lat, lon, values, not both")
        lat, lon, values, weights = _columns_of(data, *columns)
    elif lat is None or lon is None or values is None:
        _fail("lat, lon and values are required (or data=)")
    by_data = resolution == "data"
    if cell is not None:
        cell = pl.check_cell(cell)
    if resolution not in ("fixed", "data"):
        _fail(f"resolution={resolution!r} must be 'fixed' or 'data'")
    # The in-memory fit's rules for the resolution's options, in its words.
    support = (0.2 if by_data else 0.0) if support is None else support
    time_budget, memory_budget = res.checked_budgets(time_budget, memory_budget)
    if not by_data and shift != 0:
        _fail("shift= is for resolution='data'")
    choose_count = by_data and levels is None and h is None and centers is None
    if choose_count:
        if not isinstance(nodes, (int, np.integer)) or isinstance(nodes, bool):
            _fail("resolution='data' chooses the levels: give nodes as one count "
                  "(or give levels= as well)")
    n_levels = 3 if levels is None else levels
    plan = pl.level_options(n_levels, nodes, thin, h, 0 if shift == "auto" else shift)
    lam, G = pl.checked_penalties(lam, G)
    if chunk_rows is not None and not (isinstance(chunk_rows, str) and chunk_rows == "leaves"):
        chunk_rows = _checks.integer("chunk_rows", chunk_rows)
        if chunk_rows < 1:
            _fail(f"chunk_rows={chunk_rows} must be a number of observations >= 1 "
                  "(or None to size the chunks by block_bytes)")
    block_bytes = _checks.finite_real("block_bytes", block_bytes)
    if block_bytes <= 0:
        _fail(f"block_bytes={block_bytes!r} must be > 0")
    if split_every is not None:
        pl.merge_plan(1, 2, _checks.integer("split_every", split_every))
    if solve_threads is not None:
        solve_threads = _checks.integer("solve_threads", solve_threads)
        if solve_threads < 1:
            _fail(f"solve_threads={solve_threads} must be >= 1 (None: every core of this "
                  "process)")
    clock = _Clock()
    say = _model._progress_printer(False)

    masked = any(_is_masked(v) for v in (lat, lon, values, weights) if v is not None)
    obs, dropped = _prepare(lat, lon, values, weights, bool(degrees), bool(dropna),
                            chunk_rows if isinstance(chunk_rows, int) else 1_000_000)
    scans = _scan_tasks(obs, bool(degrees))
    gather = centers is None or by_data
    lat_deg = lon_deg = binned = None
    if cell is not None:
        # The chunks' cell sums in the same pass as the checks; the fit is
        # then that of the cells, as in memory, their places gathered.
        _room_for_cells(int(obs.lat_deg.shape[0]), len(obs.lat_deg.chunks[0]), cell)
        results, parts = dask.compute(scans, _cell_tasks(obs, cell))
        q, _ = _scan(results, bool(degrees), masked)
        pl.check_counts(q)
        binned = _merged_cells(parts)
        del parts
        obs = _cell_observations(binned, chunk_rows if isinstance(chunk_rows, int) else 1_000_000)
        lat_deg, lon_deg = binned.lat_deg, binned.lon_deg
        q, ybar = lat_deg.shape[0], pl.weighted_mean(binned.y, binned.w)
        if centers is None:
            pl.room_for_centers(q, plan)
        gather = True
    elif not gather:
        q, ybar = _scan(dask.compute(*scans), bool(degrees), masked)
    else:
        # The places gathered here for the center choice and the coverage,
        # in the same pass as the checks, so the data is read once for both.
        pl.room_for_centers(int(obs.lat_deg.shape[0]), plan)
        results, lat_deg, lon_deg = dask.compute(scans, obs.lat_deg, obs.lon_deg)
        q, ybar = _scan(results, bool(degrees), masked)
    pl.check_counts(q)
    threads = default_threads()  # for the client's searches: no result depends on it
    fraction = res.covered_fraction(lat_deg, lon_deg, threads) if by_data else None
    if shift == "auto":
        shift = res.level_shift(fraction) if by_data and centers is None else 0
        plan = pl.level_options(n_levels, nodes, thin, h, shift)
    if warn and gather:
        # The values stay on the workers: the warnings about the places.
        res.warn_all(res.data_warnings(lat_deg, lon_deg, np.zeros(1), sum(lp.nodes for lp in plan),
                                       global_nodes=not by_data,
                                       reads="sphkern.dask.fit reads degrees unless "
                                             "degrees=False"))
    clock.lap("scan")

    made = {}  # the chunking of the last reduction

    def reduce(cs, table):
        """R_aug of every observation for these centers, on the cluster."""
        rows = pl.leaf_rows(cs.size) if chunk_rows == "leaves" else \
            chunk_rows or _chunk_rows(cs.size, block_bytes)
        _room_for_client(cs.size, G, rows, client is None)
        o = obs.rechunk(rows) if chunk_rows is not None or max(obs.lat_rad.chunks[0]) > rows \
            else obs
        made.update(rows=rows, obs=o, K=pl.energy_matrix(cs, table) if G > 0 else None,
                    level=cs.level)
        R_aug = np.asarray(reduced_tree(o, cs, table, ybar, split_every,
                                        int(blas_threads)).compute())
        # Binned: the cells' triangle with their within-cell sum, the fit of
        # the observations moved to the cells' places, counting every one
        # (the level choice scores each count so, as in memory).
        return R_aug if binned is None else pl.unbin_triangle(R_aug, binned)

    def score(R_aug, K, level):
        """The in-memory fit's solve, its first step (the decomposition and
        GCV; ``.solution()`` finishes it): the BLAS on one thread, a large
        system's fixed chunks on ``solve_threads`` cores, so the same bits
        for any count.  With the resolution from the data, the ridge by
        level (as in memory)."""
        qq = q if binned is None else binned.q
        return pl.score_reduced(R_aug, qq, lam, G, K, level=level if by_data else None,
                                threads=solve_threads)

    def score_prefix(R_aug):
        """The score of a level prefix of the last reduction's centers (the
        first p, ordered by level), as in memory: the choice finishes only
        the count it keeps.  With the energy penalty, the prefix's kernel
        covariance is the leading block of theirs."""
        p = R_aug.shape[0] - 1
        return score(R_aug, None if made["K"] is None else np.asfortranarray(made["K"][:p, :p]),
                     made["level"][:p])

    choice = None
    if choose_count:
        # The in-memory fit's level choice, each reduction on the cluster.
        # (12 - shift levels at most, as in memory.)
        choice, plan, chosen, R_aug, solution = res.choose_levels(
            12 - shift, lambda L: pl.plan_levels(L, nodes, thin, None, shift),
            pl.CenterWalk(lat_deg, lon_deg, support, threads), reduce, score_prefix, q,
            _cluster_threads(client), fraction=fraction, time_budget=time_budget,
            memory_budget=memory_budget, say=say, G=G)
        table = np.array([lp.h for lp in plan])
        clock.lap("levels")
    else:
        table = np.array([lp.h for lp in plan])
        if centers is not None:
            chosen = pl.given_centers(centers, bool(degrees), len(plan))
        else:
            chosen = pl.choose_centers(lat_deg, lon_deg, plan, support, threads)
        clock.lap("centers")
        pl.check_counts(q, chosen.size)
        R_aug = reduce(chosen, table)
        clock.lap("reduce")
        solution = score(R_aug, made["K"], chosen.level).solution()
        clock.lap("solve")
    pl.check_counts(q, chosen.size)
    settings = pl.fit_settings(plan, thin, solution, explicit_centers=centers is not None,
                               weighted=obs.w is not None, dropped=dropped, cell=cell,
                               resolution=resolution, support=float(support), shift=shift,
                               covered_fraction=fraction)
    model = DaskFit(plan=plan, h=table, centers_=chosen, solution=solution, mean=ybar,
                    obs=made["obs"], settings=settings, name=name, units=units, R_aug=R_aug,
                    chunk_rows=made["rows"], timings=clock.laps, block_bytes=float(block_bytes),
                    places=None if lat_deg is None else (lat_deg, lon_deg))
    model.level_choice = choice
    model._coverage_args = (coverage, fraction)
    return model


def _cluster_threads(client) -> int:
    """Threads the reduction runs on: the workers' (or the local
    scheduler's), the level choice's first guess of its speed."""
    if client is None:
        return int(dask.config.get("num_workers", None) or os.cpu_count() or 1)
    workers = client.scheduler_info().get("workers", {}).values()
    return max(1, sum(int(w.get("nthreads", 1)) for w in workers))


def _room_for_client(p: int, G: float, rows: int, local: bool) -> None:
    """What the fit holds in this process: the root triangle and the
    solve; without a distributed client also the reduction's tasks, which
    Dask's local scheduler runs here, one block per thread."""
    elements = (p + 1) ** 2 + pl.solve_elements(p, G)
    sizes = {"centers": p}
    if local:
        workers = int(dask.config.get("num_workers", None) or os.cpu_count() or 1)
        elements += workers * pl.block_elements(min(rows, pl.BLOCK_ROWS), p)
        sizes.update({"observations a chunk": rows, "local threads": workers})
    _checks.room_for("the Dask fit in this process", sizes, elements,
                     fits="smaller chunks (chunk_rows, block_bytes) or fewer centers")


class _Clock:
    """Wall-clock seconds of the fit's steps (kept on the result as ``timings``)."""

    def __init__(self):
        self._last = time.perf_counter()
        self.laps: Dict[str, float] = {}

    def lap(self, step: str) -> None:
        now = time.perf_counter()
        self.laps[step] = now - self._last
        self._last = now


# -- the fitted model ------------------------------------------------------------------

@task
def _predict_chunk(lat_rad, lon_rad, shared, with_mean: bool, se: bool):
    """The in-memory model's values on a chunk of points (plus the mean);
    with ``se`` a (2, n) block: the values and their standard errors."""
    centers, table, coef, ybar, solution = shared
    with pl.blas_single_thread():
        value, err = pl.block_values(pl.design_block(lat_rad, lon_rad, centers, table), coef,
                                     solution, se)
    if with_mean:
        value = value + ybar
    return np.stack([value, err]) if se else value


@task
def _grid_se_tile(glat, glon, shared):
    """Standard errors on a tile, row-major over (latitude, longitude)."""
    la, lo = np.meshgrid(np.asarray(glat, dtype=np.float64), np.asarray(glon, dtype=np.float64),
                         indexing="ij")
    return _predict_chunk(la.ravel(), lo.ravel(), shared, False, True)[1].reshape(la.shape)


def _points_chunk(lat, lon, degrees: bool):
    return np.stack(pl.points(lat, lon, degrees))


@task
def _distance_chunk(lat_rad, lon_rad, coverage):
    """Degrees from each point of a chunk to the nearest observation (the
    in-memory model's measure, point by point)."""
    return coverage.distance(lat_rad / pl.RADIANS_PER_DEGREE, lon_rad / pl.RADIANS_PER_DEGREE)


@task
def _distance_tile(glat_deg, glon_deg, coverage):
    LAT, LON = np.meshgrid(glat_deg, glon_deg, indexing="ij")
    return coverage.distance(LAT, LON)


class DaskFit(FittedModel):
    """A fit made by :func:`sphkern.dask.fit`: a :class:`sphkern.FittedModel`
    (coefficients, centers, GCV curve, ``summary()``, ``plot()``,
    ``to_netcdf()``) whose predictions, grids and bands are Dask
    collections, computed when asked and written to disk by tiles.

    Also ``R_aug`` (the reduced triangle the solve used), ``chunk_rows``
    (observations per chunk of the reduction) and ``timings`` (seconds of
    the fit's steps: scan, centers, reduce, solve).
    """

    def __init__(self, *, plan, h, centers_, solution, mean, obs, settings, name, units, R_aug,
                 chunk_rows, timings, block_bytes=128e6, places=None):
        # The in-memory model's observations are (lat_deg, lon_deg, lat_rad,
        # lon_rad, y, w); this one keeps only the places gathered for the
        # center choice (its coverage), the rest stays on the workers.
        super().__init__(plan=plan, h=h, centers_=centers_, solution=solution, mean=mean,
                         obs=None if places is None else tuple(places) + (None,) * 4,
                         settings=settings, threads=default_threads(), name=name, units=units)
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
                cs, coef = pl.subset_centers(cs, keep), coef[keep]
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
        both = da.map_blocks(_points_chunk, plat, plon.rechunk(plat.chunks), bool(degrees),
                             dtype=np.float64, new_axis=0, chunks=((2,),) + plat.chunks)
        return both[0], both[1]

    def predict(self, lat: Any, lon: Any, band: Any = None, *, se: bool = False,
                degrees: bool = True, chunks: Optional[int] = None, threads: Any = None,
                extrapolate: bool = True):
        """The field at points, lazily: Dask arrays, each chunk one design
        block times the coefficients, plus the mean for the whole field.
        Chunks: ``lat``'s own, cut smaller where a chunk's design block would
        exceed the fit's ``block_bytes``; or exactly ``chunks`` points.

        ``band`` as :meth:`sphkern.FittedModel.predict` (a level, or
        ``(llo, lhi)``: that band's contribution, no mean).  ``se=True``
        (whole field only) returns (values, standard errors).  ``threads``
        is accepted and ignored: the cluster's workers are the threads.
        ``extrapolate=False`` gives NaN beyond the coverage radius, as in
        memory (the distances are tasks too, each worker sent the
        observations' search tree once); the in-memory model's warning
        about places far from the data needs the distances computed, so
        this lazy one does not give it (:meth:`distance` measures them).
        pandas Series give a (computed) Series on ``lat``'s index,
        DataArrays a lazy DataArray on their dimensions and coordinates.
        """
        if is_labelled(lat, lon):
            return labelled_predict(self, lat, lon, band=band, se=se, degrees=degrees,
                                    threads=threads, chunks=chunks, extrapolate=extrapolate)
        lat_rad, lon_rad = self._points(lat, lon, degrees, chunks)
        llo, lhi = pl.band_levels(band, len(self.plan))
        if se and band is not None:
            _fail("se=True is for the whole field (band=None)")
        level = self._centers.level
        keep = None if band is None else (level > llo) & (level <= lhi)
        shared = self._model_for(keep)
        far = None
        if not extrapolate and self.coverage is not None:
            far = da.map_blocks(_distance_chunk, lat_rad, lon_rad, self._coverage_task(),
                                dtype=np.float64, meta=np.empty(0), name="sphkern-distance") \
                > self.coverage.radius_deg
        if not se:
            value = da.map_blocks(_predict_chunk, lat_rad, lon_rad, shared, band is None, False,
                                  dtype=np.float64, name="sphkern-predict")
            return value if far is None else da.where(far, np.nan, value)
        both = da.map_blocks(_predict_chunk, lat_rad, lon_rad, shared, True, True,
                             dtype=np.float64, new_axis=0, chunks=((2,),) + lat_rad.chunks,
                             name="sphkern-predict-se")
        if far is None:
            return both[0], both[1]
        return da.where(far, np.nan, both[0]), da.where(far, np.nan, both[1])

    def _coverage_task(self):
        """The coverage as one Delayed (shipped once per worker), its
        searches on one thread: a worker's thread is one task's."""
        if "coverage" not in self._shared:
            import copy
            one = copy.copy(self.coverage)
            one.threads = 1
            self._shared["coverage"] = dask.delayed(one, pure=False)
        return self._shared["coverage"]

    def _with_distance(self, grid, extrapolate: bool):
        """The in-memory grid's distance coordinate (degrees to the nearest
        observation) and coverage radius, as lazy tiles of the grid's own
        chunks; NaN beyond the radius with ``extrapolate=False``."""
        if self.coverage is None:
            return grid
        lat_t, lon_t = grid.data.chunks
        glat = da.from_array(np.asarray(grid["lat"].values, dtype=np.float64), chunks=(lat_t,))
        glon = da.from_array(pl.wrap_longitude(np.asarray(grid["lon"].values, dtype=np.float64)),
                             chunks=(lon_t,))
        dist = da.blockwise(_distance_tile, "ij", glat, "i", glon, "j", self._coverage_task(),
                            None, dtype=np.float64, meta=np.empty((0, 0)),
                            name="sphkern-grid-distance")
        grid = grid.assign_coords(distance=(("lat", "lon"), dist, {
            "units": "degree", "long_name": "distance to the nearest observation"}))
        if not extrapolate:
            grid = grid.where(~(grid["distance"] > self.coverage.radius_deg))
        grid.attrs["coverage_radius"] = self.coverage.radius_deg
        return grid

    @property
    def fitted(self):
        """The fitted field at the observations (lazy)."""
        return self.predict(self._dask_obs.lat_rad, self._dask_obs.lon_rad, degrees=False)

    @property
    def residuals(self):
        """Values minus the fitted field at the observations (lazy)."""
        return self._dask_obs.y - self.fitted

    def _axes(self, step, lat, lon, tile):
        glat, glon = pl.grid_axes(step, lat, lon)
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
             coverage: bool = False, threads: Any = None, extrapolate: bool = True) -> Any:
        """The field on a grid, as :meth:`sphkern.FittedModel.grid` (the same
        axes, names and attributes, ``like=``, ``se=``, ``coverage=``, the
        ``distance`` coordinate and ``extrapolate=``), but backed by Dask
        tiles of ``tile`` = (latitudes, longitudes) points, one ``sbf_`` call
        each: computed when asked; ``to_zarr`` / ``to_netcdf`` write it tile
        by tile.  Lazy, it does not warn about cells far from the data."""
        if like is not None or se or coverage or is_labelled(lat, lon):
            return labelled_grid(self, step, lat=lat, lon=lon, band=band, like=like, se=se,
                                 coverage=coverage, threads=threads, tile=tile,
                                 extrapolate=extrapolate)
        glat, glon, rlat, rlon = self._axes(step, lat, lon, tile)
        llo, lhi = pl.band_levels(band, len(self.plan))
        grid = self._band_array(self._band_tiles(rlat, rlon, llo, lhi), glat, glon, band, llo, lhi)
        return self._with_distance(grid, extrapolate)

    def grid_se(self, step: float = 1.0, *, lat: Any = None, lon: Any = None,
                tile: Optional[Tuple[int, int]] = None, threads: Any = None):
        """Standard errors of the field on a grid, by tiles (lazy), an
        ``xarray.DataArray`` like :meth:`grid`'s.  Each tile builds the
        design rows of its points, so the default tile holds as many points
        as a prediction task (about ``block_bytes`` of design), twice as
        wide as tall."""
        if tile is None:
            side = max(1, int(math.sqrt(self._rows_per_task() / 2)))
            tile = (side, 2 * side)
        glat, glon, rlat, rlon = self._axes(step, lat, lon, tile)
        err = da.blockwise(_grid_se_tile, "ij", rlat, "i", rlon, "j", self._model_for(None), None,
                           dtype=np.float64, name="sphkern-grid-se")
        return self._se_array(err, glat, glon)

    def bands(self, step: float = 1.0, *, lat: Any = None, lon: Any = None,
              tile: Tuple[int, int] = (180, 360), threads: Any = None):
        """Each level's contribution on a grid, by tiles (lazy): an
        ``xarray.Dataset`` of ``level_1`` .. ``level_L``."""
        glat, glon, rlat, rlon = self._axes(step, lat, lon, tile)
        return self._bands_dataset(glat, glon, lambda lp: self._band_tiles(
            rlat, rlon, lp.level - 1, lp.level))

    def _room_for_dataset(self, step, se: bool, threads) -> None:
        """The dataset's grids are Dask tiles, computed and written one by
        one: only the axes are held whole (checked in :meth:`_axes`)."""

    def to_zarr(self, path, step: float = 1.0, *, se: bool = False) -> str:
        """Write :meth:`dataset` (field, bands, se with ``se=True``, centers,
        GCV curve) to a zarr store tile by tile, replacing a store at
        ``path`` atomically: see :func:`sphkern._io.replace_store` for the
        steps and what an interruption at each leaves.  An existing
        ``path`` is replaced only when it is a store this method wrote;
        anything else there is refused and left as it is."""
        def write(folder, mark):
            ds = self.dataset(step, se=se)
            ds.attrs.update(mark)
            return ds.to_zarr(folder, mode="w", compute=False)  # the metadata, then the tiles
        return _io.replace_store(path, write)

    def summary(self) -> str:
        text = super().summary().replace("sphkern multi-resolution kernel fit",
                                         "sphkern multi-resolution kernel fit (on Dask)", 1)
        return text + (f"\n  reduction         {self.chunk_rows} observations a chunk; "
                       + ", ".join(f"{k} {v:.1f} s" for k, v in self.timings.items()))

    def __repr__(self) -> str:
        return super().__repr__().replace("<sphkern.FittedModel", "<sphkern.dask.DaskFit", 1)
