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
   weights) and sums ``w`` and ``w y`` for the weighted mean ``ybar``.
2. Centers.  The choice walks the observations in index order, each node
   claiming its nearest unclaimed observation, so it needs every
   observation's place.  The places are gathered on the client (two
   doubles a point: 1.6 GB for 10^8 points), marked there exactly as the
   in-memory fit does, and the centers are therefore the in-memory choice
   bit for bit.  The values, weights and the design never leave the
   workers.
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
:meth:`DaskFit.predict` takes Dask arrays of points (10^8 points is a
normal request: each chunk is one design block times the coefficients)
and returns Dask arrays, standard errors too.  :meth:`DaskFit.grid` and
:meth:`DaskFit.bands` return xarray objects backed by Dask tiles.

Workers and the library
-----------------------
Every worker loads libsphkern the way the package does (the setting
``SPHKERN_LIBRARY``, the package folder, the install prefix, the build tree,
the system loader; see :mod:`sphkern._loader`).  :func:`fit` and
:func:`check_workers` ask every worker first; a worker that cannot load it
makes them raise :class:`WorkerLibraryError`, naming the worker and the
places it tried.
"""

from __future__ import annotations

import contextlib
import functools
import importlib.util
import math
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
from . import _pipeline as pl
from . import raw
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
    Use it as a context manager; keyword arguments go to LocalCluster."""
    from distributed import LocalCluster
    settings = dict(processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                    worker_dashboard_address="127.0.0.1:0")
    settings.update(kwargs)
    return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, **settings)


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


def _as_dask_vector(name: str, value: Any, chunks) -> "da.Array":
    if isinstance(value, da.Array):
        array = value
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
    """One sbf_ call on a tile: (2, nlat_t, nlon_t), the field and the weight sum.

    The routine's outputs are nlon x nlat in Fortran order; their transposes
    are the [latitude, longitude] tiles without a copy.  The work vectors
    are zero-filled as the routine requires (it sums entries of
    out-of-band centers that it never writes)."""
    glat = np.ascontiguousarray(glat, dtype=np.float64)
    glon = np.ascontiguousarray(glon, dtype=np.float64)
    nlat, nlon, nc = glat.size, glon.size, centers.lat.size
    out = np.zeros((2, nlat, nlon))
    if nlat == 0 or nlon == 0:
        return out
    fld = np.zeros(max(nlon * nlat, 1))
    wsum = np.zeros(max(nlon * nlat, 1))
    cphi, phi, wphi, cosw = (np.zeros(max(nc, 1)) for _ in range(4))
    raw.sbf(fld, wsum, 0.0, cphi, 0.0, phi, wphi, glat, glon, centers.lat, centers.lon, cosw,
            coef, 0.0, centers.levels, weights, centers.h, nlon, nlat, nc, lhi, llo)
    out[0] = fld[: nlon * nlat].reshape((nlon, nlat), order="F").T
    out[1] = wsum[: nlon * nlat].reshape((nlon, nlat), order="F").T
    return out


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
    lat: "da.Array"        # degrees, checked range
    lon: "da.Array"        # degrees, wrapped
    y: "da.Array"
    w: Optional["da.Array"]


def _columns_of(frame, lat: str, lon: str, value: str, weight: Optional[str]):
    missing = [c for c in (lat, lon, value, weight) if c is not None and c not in frame.columns]
    if missing:
        _fail(f"the DataFrame has no column {', '.join(map(repr, missing))}; it has "
              f"{', '.join(map(repr, frame.columns))}")
    # lengths=True counts each partition's rows (one pass) so the arrays
    # have known chunks, which the tree and the checks' row numbers need.
    arrays = [frame[c].astype(float).to_dask_array(lengths=True) if c is not None else None
              for c in (lat, lon, value, weight)]
    return arrays


def _chunk_rows(p: int, block_bytes: float) -> int:
    """Rows per observation chunk: the design block of one chunk takes
    about ``block_bytes`` (a chunk task holds three such arrays at its
    peak: the block, its weighted copy and LAPACK's), and at least p + 1
    rows so that each chunk's QR reduces its rows to a full triangle."""
    return max(p + 1, int(block_bytes // (8 * max(p, 1))))


def _wrap_chunk(lon: np.ndarray) -> np.ndarray:
    return pl.wrap_longitude(np.asarray(lon, dtype=np.float64))


def _prepare(lat, lon, values, weights, degrees: bool, chunk_rows: int) -> _Observations:
    olat = _as_dask_vector("lat", lat, chunk_rows).astype(np.float64)
    olon = _as_dask_vector("lon", lon, chunk_rows).astype(np.float64)
    y = _as_dask_vector("values", values, chunk_rows).astype(np.float64)
    w = None if weights is None else _as_dask_vector("weights", weights, chunk_rows).astype(np.float64)
    lengths = {"lat": olat.shape[0], "lon": olon.shape[0], "values": y.shape[0]}
    if w is not None:
        lengths["weights"] = w.shape[0]
    if any(math.isnan(v) for v in lengths.values()):
        _fail("the observations' lengths are unknown (a Dask array of unknown chunk sizes): "
              "call .compute_chunk_sizes() on it, or pass a DataFrame")
    if len(set(lengths.values())) != 1:
        _fail("mismatched lengths: " + ", ".join(f"{k} has {v}" for k, v in lengths.items()))
    if not degrees:
        # Radians in, degrees for the pipeline: the division that undoes
        # deg * (pi / 180) for the user who came from degrees.
        olat, olon = olat / DEG, olon / DEG
    chunks = olat.chunks
    olon = olon.rechunk(chunks).map_blocks(_wrap_chunk, dtype=np.float64)
    y = y.rechunk(chunks)
    w = None if w is None else w.rechunk(chunks)
    return _Observations(olat, olon, y, w)


def _scan_chunk(lat, lon, y, w, offset: int) -> dict:
    """Per chunk: counts and first rows of bad inputs, and the sums of the mean."""
    lat, lon, y = (np.asarray(a, dtype=np.float64) for a in (lat, lon, y))
    out = {"rows": lat.size}
    finite = np.isfinite(lat) & np.isfinite(lon) & np.isfinite(y)
    if w is not None:
        w = np.asarray(w, dtype=np.float64)
        finite &= np.isfinite(w)
    problems = {"non-finite": ~finite,
                "latitude outside [-90, 90]": finite & (np.abs(lat) > 90.0)}
    if w is not None:
        problems["weight not > 0"] = finite & ~(w > 0)
    for what, bad in problems.items():
        rows = np.flatnonzero(bad)
        out[what] = (rows.size, int(offset + rows[0]) if rows.size else -1,
                     float(lat[rows[0]]) if rows.size else 0.0)
    out["sum_w"] = float(lat.size) if w is None else float(np.sum(w))
    out["sum_wy"] = float(np.sum(y)) if w is None else float(np.sum(w * y))
    return out


def _scan(obs: _Observations) -> Tuple[int, float]:
    """One pass over the observations: raises ValueError on bad input
    (naming how many and the first row), returns q and the weighted mean."""
    offsets = np.concatenate([[0], np.cumsum(obs.lat.chunks[0])[:-1]]).astype(np.int64)
    parts = [obs.lat.to_delayed().ravel(), obs.lon.to_delayed().ravel(), obs.y.to_delayed().ravel()]
    ws = obs.w.to_delayed().ravel() if obs.w is not None else [None] * len(offsets)
    scan = dask.delayed(_scan_chunk, pure=True)
    results = dask.compute(*[scan(a, b, c, d, int(o))
                             for a, b, c, d, o in zip(*parts, ws, offsets)])
    q = int(sum(r["rows"] for r in results))
    for what in ("non-finite", "latitude outside [-90, 90]", "weight not > 0"):
        hits = [r[what] for r in results if what in r and r[what][0] > 0]
        if hits:
            count = sum(h[0] for h in hits)
            first = min(hits, key=lambda h: h[1])
            extra = f" (latitude {first[2]})" if what.startswith("latitude") else ""
            _fail(f"{count} observation(s) with {what} values; the first is row {first[1]}{extra}"
                  if what == "non-finite" else
                  f"{count} observation(s) with {what}; the first is row {first[1]}{extra}")
    if q == 0:
        _fail("no observations")
    # The chunk sums are added in chunk order: a fixed order, whatever ran where.
    sum_w = math.fsum(r["sum_w"] for r in results)
    sum_wy = math.fsum(r["sum_wy"] for r in results)
    return q, sum_wy / sum_w


@contextlib.contextmanager
def _blas_threads(threads: int):
    """The BLAS held to ``threads`` threads inside a task.  One (the default)
    suits workers that run one task per core; a worker process given a
    whole machine for a large p (a merge of 10^4-wide triangles) may take
    more.  The bits of a task are those of its BLAS thread count, so a
    re-run task repeats them."""
    if threads == 1:
        with pl.blas_single_thread():
            yield
        return
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=threads, user_api="blas"):
        yield


def _reduce_chunk(lat, lon, y, w, centers: "pl.Centers", h: np.ndarray, ybar: float,
                  blas_threads: int = 1) -> np.ndarray:
    """One observation chunk to its R_aug: the design block is built, reduced
    and dropped here, on the worker; only the triangle leaves."""
    lat_rad = np.asarray(lat, dtype=np.float64) * pl.RADIANS_PER_DEGREE
    lon_rad = np.asarray(lon, dtype=np.float64) * pl.RADIANS_PER_DEGREE
    with _blas_threads(blas_threads):
        X = pl.design_block(lat_rad, lon_rad, centers, h)
        return pl.reduce_block(X, np.asarray(y, dtype=np.float64) - ybar, w)


@_task
def _merge_chunk(triangles: List[np.ndarray], blas_threads: int = 1) -> np.ndarray:
    with _blas_threads(blas_threads):
        return pl.merge_reduced(triangles)


def reduced_tree(obs: _Observations, centers: "pl.Centers", h: np.ndarray, ybar: float,
                 split_every: int = 8, blas_threads: int = 1):
    """The lazy R_aug of all observations: one leaf per chunk, merged
    ``split_every`` at a time, in chunk order, up a tree (a Dask Delayed)."""
    if split_every < 2:
        _fail(f"split_every={split_every} must be at least 2")
    shared = dask.delayed((centers, np.asarray(h, dtype=np.float64)), pure=True)
    parts = [obs.lat.to_delayed().ravel(), obs.lon.to_delayed().ravel(), obs.y.to_delayed().ravel()]
    ws = obs.w.to_delayed().ravel() if obs.w is not None else [None] * len(parts[0])
    leaf = dask.delayed(_reduce_leaf, pure=True)
    layer = [leaf(a, b, c, d, shared, ybar, blas_threads) for a, b, c, d in zip(*parts, ws)]
    merge = dask.delayed(_merge_chunk, pure=True)
    while len(layer) > 1:
        layer = [merge(layer[k:k + split_every], blas_threads) if len(layer[k:k + split_every]) > 1
                 else layer[k] for k in range(0, len(layer), split_every)]
    return layer[0]


@_task
def _reduce_leaf(lat, lon, y, w, shared, ybar, blas_threads=1):
    centers, h = shared
    return _reduce_chunk(lat, lon, y, w, centers, h, ybar, blas_threads)


def fit(lat: Any = None, lon: Any = None, values: Any = None, weights: Any = None, *,
        data: Any = None, columns: Sequence[Optional[str]] = ("lat", "lon", "value", None),
        levels: int = 3, nodes: Any = 40, thin: float = 0.35, h: Optional[Sequence[float]] = None,
        lam: Any = "gcv", energy: float = 0.0, centers: Any = None, degrees: bool = True,
        chunk_rows: Optional[int] = None, block_bytes: float = 128e6, split_every: int = 8,
        blas_threads: int = 1, client=None) -> "DaskFit":
    """The fit of :func:`sphkern.fit`, with the observations on a Dask cluster.

    Parameters
    ----------
    lat, lon, values, weights : Dask arrays (or anything numpy reads)
        Observation latitudes and longitudes (degrees; radians with
        ``degrees=False``), values and optional weights > 0.  Their chunks
        are the observation chunks of the reduction (rechunked to
        ``chunk_rows`` when that is given).
    data : dask DataFrame, optional
        Instead of the arrays: a frame (e.g. :func:`read_observations`)
        with the columns named by ``columns`` = (lat, lon, value, weight);
        weight None for unit weights.
    levels, nodes, thin, h, lam, energy, centers
        As :func:`sphkern.fit`: number of levels or the ``h`` table, node
        count of level 1, thinning in node spacings, the ridge weight (a
        number >= 0 or ``"gcv"``), the energy weight ``G``, and explicit
        centers ``(lat, lon, level)`` in degrees.
    chunk_rows : int, optional
        Observations per chunk; default: the design block of a chunk about
        ``block_bytes`` (and at least p + 1 rows), when the given arrays'
        chunks are larger than that or the inputs are not Dask arrays.
    split_every : int
        Triangles merged per node of the reduction tree.
    blas_threads : int
        BLAS threads of each reduction task (default 1: one task per core).
    client : dask.distributed.Client, optional
        Default: the current client, if any (else Dask's local scheduler).

    Returns
    -------
    DaskFit
    """
    client = _client(client)
    if client is not None:
        check_workers(client)
    if data is not None:
        if any(v is not None for v in (lat, lon, values, weights)):
            _fail("give the observations either as data= or as lat, lon, values, not both")
        lat, lon, values, weights = _columns_of(data, *columns)
    elif lat is None or lon is None or values is None:
        _fail("lat, lon and values are required (or data=)")
    plan = pl.plan_levels(levels, nodes, thin, h)
    table = np.array([lp.h for lp in plan])
    lam = _checked_lam(lam)

    clock = _Clock()
    # Provisional chunking for the scan; the reduction's chunks follow p.
    obs = _prepare(lat, lon, values, weights, degrees, chunk_rows or 1_000_000)
    q, ybar = _scan(obs)
    clock.lap("scan")
    if centers is not None:
        clat, clon, clev = centers
        chosen = pl.explicit_centers(clat, clon, clev, len(plan))
    else:
        # Every observation's place, gathered here (16 bytes a point), so
        # that the claims are made in observation order exactly as in memory.
        lat_deg, lon_deg = dask.compute(obs.lat, obs.lon)
        chosen = pl.choose_centers(lat_deg, lon_deg, plan)
        del lat_deg, lon_deg
    clock.lap("centers")
    p = chosen.size
    if p == 0:
        _fail("no centers were chosen (no observation lies within reach of any node)")
    rows = chunk_rows or _chunk_rows(p, block_bytes)
    if chunk_rows is not None or max(obs.lat.chunks[0]) > rows:
        obs = _Observations(*(None if a is None else a.rechunk(rows) for a in obs))
    tree = reduced_tree(obs, chosen, table, ybar, split_every, int(blas_threads))
    R_aug = np.asarray(tree.compute())
    clock.lap("reduce")
    K = pl.energy_matrix(chosen, table) if energy > 0 else None
    solution = pl.solve_reduced(R_aug, q, lam, energy, K)
    clock.lap("solve")
    model = DaskFit(chosen, plan, table, solution, ybar, R_aug, rows)
    model.timings = clock.laps
    return model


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


def _checked_lam(lam):
    if isinstance(lam, str):
        if lam != "gcv":
            _fail(f"lam={lam!r} must be a number >= 0 or 'gcv'")
        return lam
    value = float(lam)
    if not (value >= 0 and math.isfinite(value)):
        _fail(f"lam={lam!r} must be a finite number >= 0 or 'gcv'")
    return value


# -- the fitted model ------------------------------------------------------------------

@_task
def _predict_chunk(lat, lon, shared, columns, with_mean: bool, se: bool):
    """Design rows of these points (degrees) times the coefficients, plus the
    mean; with ``se`` a (2, n) block, the values and their standard errors."""
    centers, table, coef, ybar, solution = shared
    lat_rad = np.asarray(lat, dtype=np.float64) * pl.RADIANS_PER_DEGREE
    lon_rad = pl.wrap_longitude(np.asarray(lon, dtype=np.float64)) * pl.RADIANS_PER_DEGREE
    with pl.blas_single_thread():
        X = pl.design_block(lat_rad, lon_rad, centers, table)
        Xb = X if columns is None else X[:, columns]
        value = Xb @ (coef if columns is None else coef[columns])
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


class DaskFit:
    """A fit made by :func:`fit`: coefficients and centers in memory
    (p of them), predictions and grids as Dask collections.

    Attributes: ``coef``, ``centers`` (:class:`sphkern._pipeline.Centers`),
    ``lam``, ``by_gcv``, ``gcv_lam``, ``gcv_score``, ``edf``, ``rss``,
    ``sigma``, ``ybar``, ``q``, ``h`` (the level table), ``R_aug``, and
    ``timings`` (seconds of the fit's steps: scan, centers, reduce, solve).
    """

    def __init__(self, centers, plan, h, solution, ybar, R_aug, chunk_rows):
        self.centers, self.plan, self.h, self.solution = centers, plan, h, solution
        self.ybar, self.R_aug, self.chunk_rows = float(ybar), R_aug, chunk_rows
        self.coef = solution.coef
        self._shared = None

    lam = property(lambda self: self.solution.lam)
    by_gcv = property(lambda self: self.solution.by_gcv)
    gcv_lam = property(lambda self: self.solution.gcv_lam)
    gcv_score = property(lambda self: self.solution.gcv_score)
    edf = property(lambda self: self.solution.edf)
    rss = property(lambda self: self.solution.rss)
    q = property(lambda self: self.solution.q)
    sigma = property(lambda self: math.sqrt(self.solution.sigma2))
    rms = property(lambda self: math.sqrt(self.solution.rss / self.solution.q))

    def __repr__(self) -> str:
        per_level = np.bincount(self.centers.level, minlength=len(self.h) + 1)[1:]
        return (f"<sphkern.dask.DaskFit q={self.q} p={self.centers.size} "
                f"(per level {per_level.tolist()}) lam={self.lam:.4g}"
                f"{' (GCV)' if self.by_gcv else ''} edf={self.edf:.1f} "
                f"rms={self.rms:.4g} ybar={self.ybar:.4g}>")

    def _model(self):
        # One Delayed for the model's arrays, so a graph carries them once
        # (and a distributed scheduler ships them once per worker).
        if self._shared is None:
            self._shared = dask.delayed(
                (self.centers, self.h, self.coef, self.ybar, self.solution), pure=True)
        return self._shared

    def _band_columns(self, band):
        if band is None:
            return None
        llo, lhi = _band(*band, len(self.h))
        return np.flatnonzero((self.centers.level > llo) & (self.centers.level <= lhi))

    def predict(self, lat: Any, lon: Any, *, band: Optional[Tuple[int, int]] = None,
                se: bool = False, chunks: int = 100_000):
        """The field at points (degrees), lazily: a Dask array chunked as
        ``lat`` (or in ``chunks`` points), each chunk one design block times
        the coefficients plus ``ybar``.  ``band=(llo, lhi)``: the
        contribution of levels llo+1..lhi alone (no mean).  With ``se=True``
        returns (values, standard errors), the field's posterior error."""
        plat = _as_dask_vector("lat", lat, chunks).astype(np.float64)
        plon = _as_dask_vector("lon", lon, plat.chunks).astype(np.float64)
        if plat.shape != plon.shape:
            _fail(f"lat and lon differ in length: {plat.shape[0]} and {plon.shape[0]}")
        plon = plon.rechunk(plat.chunks)
        columns = self._band_columns(band)
        if not se:
            return da.map_blocks(_predict_chunk, plat, plon, self._model(), columns,
                                 band is None, False, dtype=np.float64, name="sphkern-predict")
        both = da.map_blocks(_predict_chunk, plat, plon, self._model(), columns, band is None,
                             True, dtype=np.float64, new_axis=0,
                             chunks=((2,),) + plat.chunks, name="sphkern-predict-se")
        return both[0], both[1]

    def _grid_axes(self, step, lat, lon):
        if lat is None and lon is None:
            step = float(step)
            if not (0 < step <= 180):
                _fail(f"step={step} must lie in (0, 180] degrees")
            nlat, nlon = int(round(180.0 / step)), int(round(360.0 / step))
            lat = -90.0 + step * (np.arange(nlat) + 0.5)
            lon = -180.0 + step * (np.arange(nlon) + 0.5)
        elif lat is None or lon is None:
            _fail("give both lat and lon for an explicit grid, or neither")
        lat = np.asarray(lat, dtype=np.float64)
        lon = np.asarray(lon, dtype=np.float64)
        if lat.ndim != 1 or lon.ndim != 1 or not lat.size or not lon.size:
            _fail("grid lat and lon must be non-empty vectors")
        if np.any(np.abs(lat) > 90):
            _fail("grid latitudes must lie in [-90, 90]")
        return lat, lon

    def _band_tiles(self, glat, glon, llo, lhi, tile):
        c = self.centers
        shared = dask.delayed((_BlockCenters(c.lat_rad, c.lon_rad, c.level, self.h),
                               self.coef, np.ones(c.size, dtype=np.int32)), pure=True)
        return _tiles(da.from_array(glat * DEG, chunks=tile[0]),
                      da.from_array(pl.wrap_longitude(glon) * DEG, chunks=tile[1]),
                      shared, llo, lhi)[0]

    def _attrs(self):
        return {"sphkern_lam": self.lam, "sphkern_lam_by_gcv": int(self.by_gcv),
                "sphkern_energy": self.solution.G, "sphkern_levels": len(self.h),
                "sphkern_h": self.h.tolist(), "sphkern_centers": self.centers.size,
                "sphkern_observations": self.q, "sphkern_edf": self.edf,
                "sphkern_ybar": self.ybar}

    def grid(self, step: float = 1.0, *, lat: Any = None, lon: Any = None, se: bool = False,
             tile: Tuple[int, int] = (180, 360)):
        """The field on a grid (degrees; by default cell centers of a
        ``step``-degree global grid) as an ``xarray.Dataset`` backed by Dask
        tiles of ``tile`` = (latitudes, longitudes) points, one ``sbf_``
        call each: variable ``field`` (plus ``ybar``), and ``se`` with
        ``se=True``.  ``to_zarr`` / ``to_netcdf`` write it tile by tile."""
        glat, glon = self._grid_axes(step, lat, lon)
        field = self._band_tiles(glat, glon, 0, len(self.h), tile) + self.ybar
        ds = grid_dataset(glat, glon, field, name="field", attrs=self._attrs())
        ds["field"].attrs.update(long_name="fitted field", cell_methods="point")
        if se:
            se_tiles = da.blockwise(_grid_se_tile, "ij",
                                    da.from_array(glat * DEG, chunks=tile[0]), "i",
                                    da.from_array(pl.wrap_longitude(glon) * DEG, chunks=tile[1]),
                                    "j", self._model(), None, dtype=np.float64,
                                    name="sphkern-grid-se")
            ds["se"] = (("lat", "lon"), se_tiles,
                        {"long_name": "standard error of the fitted field"})
        return ds

    def bands(self, step: float = 1.0, *, lat: Any = None, lon: Any = None,
              tile: Tuple[int, int] = (180, 360)):
        """Each level's contribution on a grid (no mean), an
        ``xarray.Dataset`` of variables ``level_1`` .. ``level_L`` backed by
        Dask tiles."""
        import xarray as xr
        glat, glon = self._grid_axes(step, lat, lon)
        base = grid_dataset(glat, glon, self._band_tiles(glat, glon, 0, 1, tile),
                            name="level_1", attrs=self._attrs())
        variables = {}
        for l in range(1, len(self.h) + 1):
            variables[f"level_{l}"] = xr.DataArray(
                self._band_tiles(glat, glon, l - 1, l, tile), dims=("lat", "lon"),
                attrs={"long_name": f"contribution of level {l} (h = {self.h[l - 1]})"})
        return base.assign(variables)
