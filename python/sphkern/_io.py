"""Reading observations and writing results for the fit and its command line.

Every file is written atomically: into a temporary file in the target's
folder, renamed into place (``os.replace``) only once it is complete.
"""

from __future__ import annotations

import csv
import os
import tempfile
from contextlib import contextmanager
from typing import Dict, Optional

import numpy as np

__all__ = ["atomic_path", "writable_folder", "read_observations", "write_csv"]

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
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp",
                               dir=folder)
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


def _read_csv(path, lat_col, lon_col, value_col, weight_col):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    rows = [r for r in rows if r and not r[0].lstrip().startswith("#")]
    if not rows:
        raise ValueError(f"{path}: empty file, no observations")

    def numeric(cell):
        try:
            float(cell)
            return True
        except ValueError:
            return False

    header = None if all(numeric(c) for c in rows[0]) else [c.strip() for c in rows[0]]
    body = rows[1:] if header else rows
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
            raise ValueError(f"{path}:1: expected latitude, longitude, value; got {width} column(s)")
        idx = [0, 1, 2] + ([3] if width >= 4 and weight_col is not None else [])
    out = np.empty((len(body), len(idx)))
    first_line = 2 if header else 1
    for k, row in enumerate(body):
        line = first_line + k
        if len(row) < width:
            raise ValueError(f"{path}:{line}: {len(row)} field(s), expected {width}")
        for c, i in enumerate(idx):
            cell = row[i].strip()
            try:
                out[k, c] = float(cell) if cell not in ("", "NA", "NaN", "nan") else np.nan
            except ValueError:
                raise ValueError(f"{path}:{line}: column {i + 1} is not a number: {cell!r}") from None
    if out.shape[0] == 0:
        raise ValueError(f"{path}: no observations after the header")
    cols = {"lat": out[:, 0], "lon": out[:, 1], "value": out[:, 2]}
    if len(idx) == 4:
        cols["weight"] = out[:, 3]
    cols["name"] = val if header else "value"
    # Columns the fit does not take are reported, never silently dropped.
    label = (lambda i: header[i]) if header else (lambda i: f"column {i + 1}")
    cols["used"] = [label(i) for i in idx]
    cols["unused"] = [label(i) for i in range(width) if i not in idx]
    return cols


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
    with open(path, "rb") as f:
        magic = f.read(4)
    netcdf = magic[:3] == b"CDF" or magic == b"\x89HDF" or path.endswith((".nc", ".nc4"))
    reader = _read_netcdf if netcdf else _read_csv
    return reader(path, lat_col, lon_col, value_col, weight_col)
