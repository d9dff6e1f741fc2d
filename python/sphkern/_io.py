"""Reading observations and writing results for the fit and its command line.

Every file is written atomically: into a temporary file in the target's
folder (``.NAME.sphkern-part-PID-XXXX``), renamed into place
(``os.replace``) only once it is complete, removed if the write fails or is
interrupted; one a killed process left is removed by the next write of the
same file.  A zarr store (:func:`replace_store`, for
:meth:`sphkern.dask.DaskFit.to_zarr`) is a folder, written whole beside
the old one and exchanged with it.  The readers take a CSV or netCDF file
into numpy (:func:`read_observations`, the command line's) or CSV or
Parquet files into a Dask DataFrame (:func:`read_frame`, which
:mod:`sphkern.dask` offers as its ``read_observations``).
"""

from __future__ import annotations

import csv
import io
import os
import re
import shutil
import tempfile
from contextlib import contextmanager
from typing import Any, Dict, Optional

import numpy as np

__all__ = ["atomic_path", "writable_folder", "staging_folder", "install_outputs",
           "read_observations", "write_csv"]

_LAT_NAMES = ("lat", "latitude", "lat_deg", "y")
_LON_NAMES = ("lon", "longitude", "lon_deg", "long", "x")
_VALUE_NAMES = ("value", "values", "z", "val", "obs", "observation")
_WEIGHT_NAMES = ("weight", "weights", "w")


def writable_folder(path) -> str:
    """The folder ``path`` is to be written in, checked: it exists, is a
    folder and this process may create files there.  Raises ValueError
    naming the folder (not a temporary file in it)."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise ValueError(f"{path}: is a folder; give a file name to write")
    if not os.path.isdir(folder):
        raise ValueError(f"cannot write {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ValueError(f"cannot write {path}: the folder {folder} is not writable")
    return folder


@contextmanager
def atomic_path(path):
    """A temporary path beside ``path``; renamed onto ``path`` when the
    block completes, removed however the block ends otherwise (an error,
    KeyboardInterrupt, SystemExit)."""
    path = os.fspath(path)
    folder = writable_folder(path)
    base = os.path.basename(path)
    # Named as this package's own, with this process's id: what a killed
    # write leaves is removed by the next write of the same file.
    remove_leftovers(folder, base, ("part",))
    fd, tmp = tempfile.mkstemp(prefix=f".{base}.sphkern-part-{os.getpid()}-", dir=folder)
    os.close(fd)
    # mkstemp makes the file private; give it the mode a plain open() would.
    umask = os.umask(0)
    os.umask(umask)
    done = False
    try:
        yield tmp
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
        done = True
    finally:
        if not done:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_leftovers(parent: str, base: str, kinds) -> None:
    """Remove the hidden files and folders ``.BASE.sphkern-KIND-PID-XXXX``
    that an interrupted write of ``base`` left in ``parent`` (this
    package's own temporary files and staging folders), those of processes
    no longer running; nothing else."""
    import shutil
    pattern = re.compile(r"\." + re.escape(base) + r"\.sphkern-(" + "|".join(kinds)
                         + r")-(\d+)-[A-Za-z0-9_]+$")
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        m = pattern.match(name)
        full = os.path.join(parent, name)
        if not m or os.path.islink(full):
            continue
        pid = int(m.group(2))
        if pid == os.getpid() or _pid_alive(pid):
            continue  # a write still running
        if os.path.isdir(full):
            shutil.rmtree(full, ignore_errors=True)
        else:
            try:
                os.unlink(full)
            except OSError:
                pass


@contextmanager
def staging_folder(out):
    """A new hidden folder beside ``out`` (``.NAME.sphkern-run-PID-XXXX``)
    to write a run's files into; removed with what is left in it when the
    block ends."""
    import shutil
    out = os.path.abspath(os.fspath(out))
    parent, base = os.path.dirname(out), os.path.basename(out)
    remove_leftovers(parent, base, ("run",))
    stage = tempfile.mkdtemp(prefix=f".{base}.sphkern-run-{os.getpid()}-", dir=parent)
    try:
        yield stage
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def install_outputs(stage, out, names) -> None:
    """Move the files ``names`` of ``stage`` into the folder ``out`` as one set.

    A folder ``out`` that does not exist is the staging folder renamed (one
    step).  Into an existing one the files are moved (``os.replace``, each
    atomic) while this process holds an exclusive lock on the folder
    (``flock``), so two runs into one folder install one after the other
    and the folder holds one run's complete set; files of other names in
    it are never touched."""
    import fcntl
    out = os.fspath(out)
    if not os.path.lexists(out):
        try:
            os.rename(stage, out)
            return
        except OSError:
            if not os.path.isdir(out):
                raise
            # Another run made the folder first: install into it as below.
    fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        for name in names:
            os.replace(os.path.join(stage, name), os.path.join(out, name))
    finally:
        os.close(fd)  # releases the lock


def write_csv(path, columns: Dict[str, np.ndarray], fmt: str = "%.17g") -> None:
    """Columns of equal length as a CSV with a header line, atomically."""
    names = list(columns)
    data = np.column_stack([np.asarray(columns[n], dtype=np.float64).ravel() for n in names])
    with atomic_path(path) as tmp:
        np.savetxt(tmp, data, delimiter=",", header=",".join(names), comments="", fmt=fmt)


def _pick(names, wanted, what, given: Optional[str], path):
    lower = {n.strip().lower(): n for n in names}
    if given is not None:
        if given.lower() not in lower:
            raise ValueError(f"{path}: no column {given!r} for the {what} "
                             f"(columns: {', '.join(names)})")
        return lower[given.lower()]
    for w in wanted:
        if w in lower:
            return lower[w]
    return None


#: A number as the CSV reader takes it: decimal digits with an optional
#: sign, point and exponent (not Python's underscores, "1_0", nor hex), or
#: a missing-value word.
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
_MISSING = {"", "na", "nan", "+nan", "-nan"}
_INFINITE = {"inf": np.inf, "+inf": np.inf, "-inf": -np.inf, "infinity": np.inf,
             "+infinity": np.inf, "-infinity": -np.inf}


def _number(cell: str) -> Optional[float]:
    """The value of a CSV cell, NaN for a missing value, None when it is
    not a number."""
    text = cell.strip()
    low = text.lower()
    if low in _MISSING:
        return np.nan
    if low in _INFINITE:
        return _INFINITE[low]
    return float(text) if _NUMBER.fullmatch(text) else None


def _csv_text(path) -> str:
    """The file's text, UTF-8 (a byte-order mark dropped); a file that is
    not text names its line."""
    with open(path, "rb") as f:
        data = f.read()
    nul = data.find(b"\0")
    if nul >= 0:
        line = data[:nul].count(b"\n") + 1
        raise ValueError(f"{path}:{line}: holds a NUL byte: a binary file, not a CSV")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as failure:
        line = data[:failure.start].count(b"\n") + 1
        raise ValueError(f"{path}:{line}: not UTF-8 text (byte 0x{data[failure.start]:02x} at "
                         f"offset {failure.start}): save the CSV as UTF-8") from None


def _read_csv(path, lat_col, lon_col, value_col, weight_col):
    """Observations of a CSV; ``lines`` holds each observation's line in
    the file (1-based, counting the header and comment lines)."""
    reader = csv.reader(io.StringIO(_csv_text(path), newline=""))
    rows, lines = [], []
    try:
        for r in reader:
            if r and not r[0].lstrip().startswith("#") and any(c.strip() for c in r):
                rows.append(r)
                lines.append(reader.line_num)
    except csv.Error as failure:
        if "NUL" in str(failure):
            raise ValueError(f"{path}:{reader.line_num + 1}: holds a NUL byte: a binary "
                             "file, not a CSV") from None
        if "field larger than field limit" in str(failure):
            raise ValueError(f"{path}:{reader.line_num}: a field longer than "
                             f"{csv.field_size_limit()} characters: not a CSV of "
                             "numbers") from None
        raise ValueError(f"{path}:{reader.line_num}: {failure}") from None
    if not rows:
        raise ValueError(f"{path}: empty file, no observations")

    header = None if all(_number(c) is not None for c in rows[0]) else [c.strip() for c in rows[0]]
    body, body_lines = (rows[1:], lines[1:]) if header else (rows, lines)
    width = len(header) if header else len(rows[0])
    if header:
        lat = _pick(header, _LAT_NAMES, "latitude", lat_col, path)
        lon = _pick(header, _LON_NAMES, "longitude", lon_col, path)
        val = _pick(header, _VALUE_NAMES, "value", value_col, path)
        wgt = _pick(header, _WEIGHT_NAMES, "weight", weight_col, path)
        if lat is None or lon is None:
            raise ValueError(f"{path}: no latitude/longitude columns among "
                             f"{', '.join(header)} (name them lat, lon or pass --lat/--lon)")
        if val is None:
            rest = [n for n in header if n not in (lat, lon, wgt)]
            if not rest:
                raise ValueError(f"{path}: no value column among {', '.join(header)}")
            val = rest[0]
        idx = [header.index(n) for n in (lat, lon, val)] + ([header.index(wgt)] if wgt else [])
    else:
        if width < 3:
            raise ValueError(f"{path}:{lines[0]}: expected latitude, longitude, value; got "
                             f"{width} column(s)")
        idx = [0, 1, 2] + ([3] if width >= 4 and weight_col is not None else [])
    out = np.empty((len(body), len(idx)))
    for k, row in enumerate(body):
        line = body_lines[k]
        if len(row) != width:
            more = "more" if len(row) > width else "fewer"
            raise ValueError(f"{path}:{line}: {len(row)} field(s), {more} than the {width} of "
                             f"the {'header' if header else 'first row'}")
        for c, i in enumerate(idx):
            v = _number(row[i])
            if v is None:
                raise ValueError(f"{path}:{line}: column {i + 1} is not a number: "
                                 f"{_shown(row[i])}")
            out[k, c] = v
    if out.shape[0] == 0:
        raise ValueError(f"{path}: no observations after the header")
    cols = {"lat": out[:, 0], "lon": out[:, 1], "value": out[:, 2]}
    if len(idx) == 4:
        cols["weight"] = out[:, 3]
    cols["name"] = val if header else "value"
    cols["lines"] = np.asarray(body_lines, dtype=np.int64)
    # Columns the fit does not take are reported, never silently dropped.
    label = (lambda i: header[i]) if header else (lambda i: f"column {i + 1}")
    cols["used"] = [label(i) for i in idx]
    cols["unused"] = [label(i) for i in range(width) if i not in idx]
    return cols


def _shown(cell: str) -> str:
    text = repr(cell.strip())
    return text if len(text) <= 40 else text[:37] + "..."


def _read_netcdf(path, lat_col, lon_col, value_col, weight_col):
    import xarray as xr
    with xr.open_dataset(path) as ds:
        names = list(ds.variables)
        lat = _pick(names, _LAT_NAMES, "latitude", lat_col, path)
        lon = _pick(names, _LON_NAMES, "longitude", lon_col, path)
        val = _pick(names, _VALUE_NAMES, "value", value_col, path)
        wgt = _pick(names, _WEIGHT_NAMES, "weight", weight_col, path)
        if lat is None or lon is None:
            raise ValueError(f"{path}: no latitude/longitude variables among {', '.join(names)}")
        if val is None:
            rest = [n for n in ds.data_vars if n not in (lat, lon, wgt)]
            if not rest:
                raise ValueError(f"{path}: no value variable among {', '.join(names)}")
            val = rest[0]
        la, lo, va = ds[lat], ds[lon], ds[val]
        if la.ndim == 1 and lo.ndim == 1 and va.ndim == 2 and la.dims != lo.dims:
            # A gridded field: every grid point is an observation.
            va = va.transpose(la.dims[0], lo.dims[0])
            LA, LO = np.meshgrid(la.values, lo.values, indexing="ij")
            cols = {"lat": LA.ravel(), "lon": LO.ravel(), "value": va.values.ravel()}
        else:
            cols = {"lat": np.ravel(la.values), "lon": np.ravel(lo.values),
                    "value": np.ravel(va.values)}
            if wgt is not None:
                cols["weight"] = np.ravel(ds[wgt].values)
    out = {k: np.asarray(v, dtype=np.float64) for k, v in cols.items()}
    out["name"] = str(val)
    return out


def read_observations(path, lat_col: Optional[str] = None, lon_col: Optional[str] = None,
                      value_col: Optional[str] = None, weight_col: Optional[str] = None):
    """Observations from a CSV (a header naming lat/lon/value columns, or
    three bare columns latitude, longitude, value) or a netCDF file
    (variables lat, lon and one value variable along one dimension, or a
    2-D field on lat/lon axes).  Returns a dict of float arrays ``lat``,
    ``lon``, ``value`` and perhaps ``weight``, ``name``, the value
    column's name, and for a CSV ``used`` and ``unused``, the columns taken
    (latitude, longitude, value, weight) and those left out."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise ValueError(f"{path}: no such file")
    if os.path.isdir(path):
        raise ValueError(f"{path}: is a folder, not a file of observations")
    with open(path, "rb") as f:
        magic = f.read(4)
    netcdf = magic[:3] == b"CDF" or magic == b"\x89HDF" or path.endswith((".nc", ".nc4"))
    reader = _read_netcdf if netcdf else _read_csv
    return reader(path, lat_col, lon_col, value_col, weight_col)


def replace_store(path, write) -> str:
    """A zarr store written to ``path`` by ``write(folder, mark)`` (which
    writes the metadata into ``folder`` with the attributes ``mark`` and
    returns a Dask computation of the tiles), replacing a store there
    atomically.

    A store this function writes is marked (the attribute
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
    target = os.path.abspath(os.fspath(path))
    parent, base = os.path.dirname(target), os.path.basename(target)
    if not base:
        raise ValueError(f"to_zarr: {os.fspath(path)!r} names no store")
    if os.path.lexists(target) and not _is_our_store(target):
        what = "folder" if os.path.isdir(target) else "file"
        raise ValueError(f"to_zarr: {os.fspath(path)} exists and is a {what} this package did "
                         "not write (no sphkern zarr store): it is never replaced or deleted; "
                         "choose another path, or move it away yourself")
    if not os.path.isdir(parent):
        raise ValueError(f"to_zarr: the folder {parent} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ValueError(f"to_zarr: the folder {parent} is not writable")
    remove_leftovers(parent, base, ("new", "old"))
    tag = f"{os.getpid()}-"
    new = tempfile.mkdtemp(prefix=f".{base}.sphkern-new-{tag}", dir=parent)
    old = None
    try:
        writing = write(new, {_STORE_MARK: _STORE_MARK_VALUE})  # the metadata, then the tiles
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


def read_frame(path: str, *, lat: str = "lat", lon: str = "lon", value: str = "value",
                      weight: Optional[str] = None, blocksize: Any = "64MB"):
    """A Dask DataFrame of observations from CSV files (a path or a glob)
    or Parquet (``.parquet``/``.pq``), with the named columns checked.

    Parquet needs pyarrow or fastparquet; Debian bookworm packages neither
    (there is no python3-pyarrow or python3-fastparquet), so without one of
    them this raises ImportError saying so: convert the data to CSV, or read
    it with something else into Dask arrays and pass those to :func:`fit`.
    """
    import importlib.util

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
        raise ValueError(f"{path}: no column {', '.join(map(repr, missing))}; it has "
              f"{', '.join(map(repr, frame.columns))}")
    return frame
