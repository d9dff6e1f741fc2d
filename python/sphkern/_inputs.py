"""What the caller gives the fit, checked once for every host.

The observations (places, values, weights: lengths, missing values,
ranges, the rows named as the caller numbers them), places to predict at,
grid axes, level bands and the memory of a grid are checked here, before
anything is allocated or written, by :func:`sphkern.fit`,
:class:`sphkern.FittedModel`, the command line and :mod:`sphkern.dask`
alike, so that a bad input is refused in the same words by each.  The
unit conversions of the fit live here too: degrees to radians is one
multiplication by :data:`RADIANS_PER_DEGREE`, longitudes are wrapped by
:func:`wrap_longitude`.  :mod:`sphkern.pipeline` exports these names.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Optional, Sequence, Tuple, Union

import numpy as np

from . import _checks as c

__all__ = ["RADIANS_PER_DEGREE", "wrap_longitude", "numbers", "vector",
           "aligned_series", "observations", "check_places", "grid_size", "room_for_grid",
           "grid_axes", "band_levels", "same_lengths", "finite_rows", "faults",
           "merged_faults", "refuse", "places", "points", "exact_sum", "mean_sums", "mean_of",
           "weighted_mean", "grid_coords"]


#: Degrees to radians, the one multiplication of every layer (:mod:`sphkern._checks`).
RADIANS_PER_DEGREE = c.RADIANS_PER_DEGREE


def wrap_longitude(lon_deg: np.ndarray) -> np.ndarray:
    """Longitudes outside [-180, 180] wrapped into it
    (``lon - 360 floor((lon + 180) / 360)``); those inside are kept as they
    are, so 180 stays 180."""
    lon = np.asarray(lon_deg, dtype=np.float64)
    outside = (lon < -180.0) | (lon > 180.0)
    if not outside.any():
        return lon
    wrapped = lon.copy()
    wrapped[outside] = lon[outside] - 360.0 * np.floor((lon[outside] + 180.0) / 360.0)
    return wrapped


Band = Union[None, int, Tuple[int, int]]


def numbers(name: str, value: Any) -> np.ndarray:
    """float64 from anything numpy reads, masked entries (``numpy.ma``) and
    pandas' missing values (``pd.NA`` in a nullable column) as NaN: both
    are missing values, dropped with ``dropna=True`` and refused otherwise,
    never fitted as the numbers hidden under them."""
    if isinstance(value, (str, bytes)):
        raise ValueError(f"{name} must be numbers, got the string {value!r}")
    try:
        if np.ma.isMaskedArray(value):
            return np.ma.filled(np.ma.asarray(value).astype(np.float64), np.nan)
        if type(value).__module__.startswith("pandas") and hasattr(value, "to_numpy"):
            # A Series, Index or extension array: pd.NA (nullable dtypes) is missing.
            return np.asarray(value.to_numpy(dtype=np.float64, na_value=np.nan))
        return np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError) as failure:
        raise ValueError(f"{name} cannot be read as an array of numbers: {failure}") from None


def vector(name: str, value: Any) -> np.ndarray:
    """A 1-D float64 array (a single row or column is taken as one)."""
    a = numbers(name, value)
    if a.ndim == 2 and 1 in a.shape:
        a = a.ravel()
    if a.ndim != 1:
        raise ValueError(f"{name} must be 1-dimensional, got shape {a.shape}")
    return a


def _row(k: int) -> str:
    """The default name of observation ``k`` (0-based) for a person: its
    1-based row."""
    return f"row {k + 1}"


def _rows(mask: np.ndarray, rows: Optional[np.ndarray] = None,
          where: Callable[[int], str] = _row) -> str:
    """How many entries ``mask`` marks and the first, as the caller
    numbers them: ``rows`` maps positions to the caller's own 0-based rows
    (after dropped rows), ``where`` names a row."""
    hit = np.flatnonzero(mask)
    first = int(hit[0]) if rows is None else int(rows[hit[0]])
    return f"{hit.size} row(s), the first {where(first)}"


def aligned_series(names: Sequence[str], values: Sequence[Any]) -> list:
    """pandas Series among the observations, aligned on their index.

    Series with equal indexes are used as they are; Series whose indexes
    hold the same labels in another order are aligned on the first
    Series' order (by label, not by position); any other difference
    (labels missing from one, repeated labels) is refused, since using
    them by position would pair a place with another row's value."""
    series = [(n, v) for n, v in zip(names, values)
              if v is not None and hasattr(v, "index") and hasattr(v, "reindex")
              and getattr(v, "ndim", 0) == 1]
    if len(series) < 2:
        return list(values)
    first_name, first = series[0]
    out = list(values)
    for n, v in series[1:]:
        if v.index.equals(first.index):
            continue
        if (first.index.is_unique and v.index.is_unique and len(v.index) == len(first.index)
                and v.index.isin(first.index).all()):
            out[list(names).index(n)] = v.reindex(first.index)
            continue
        raise ValueError(f"{first_name} and {n} are pandas Series with different indexes "
                         "(not the same labels): align them, or pass arrays, which are "
                         "paired by position")
    return out


def observations(lat, lon, values, weights, degrees: bool, dropna: bool,
                 where: Callable[[int], str] = _row, flag: str = "dropna=True"):
    """Checked observations: degrees (wrapped longitudes), radians, values,
    weights (or None); raises ValueError naming the argument and the first
    bad row as ``where`` names it (1-based rows; the caller's own row even
    after rows were dropped), ``flag`` the option that drops rows."""
    names = ["lat", "lon", "values"] + ([] if weights is None else ["weights"])
    given = aligned_series(names, [lat, lon, values, weights][:len(names)])
    masked = any(np.ma.isMaskedArray(v) and np.ma.count_masked(v) for v in given)
    arrays = same_lengths(names, [vector(n, v) for n, v in zip(names, given)])
    found = faults(*arrays[:3], arrays[3] if weights is not None else None, degrees)
    dropped = found["non-finite"][0] if "non-finite" in found else 0
    if dropped and dropna:
        kept = np.flatnonzero(finite_rows(*arrays))
        arrays = [a[kept] for a in arrays]
        found = faults(*arrays[:3], arrays[3] if weights is not None else None, degrees, kept)
    refuse(found, degrees, masked, where, flag)
    lat, lon, y = arrays[:3]
    w = arrays[3] if weights is not None else None
    return (*places(lat, lon, degrees, deg=True), y, w, int(dropped))


def same_lengths(names: Sequence[str], arrays: Sequence[Any]) -> list:
    """The observation vectors, refused unless of one length."""
    lengths = [a.shape[0] for a in arrays]
    if len(set(lengths)) > 1:
        listing = ", ".join(f"{n} has {k}" for n, k in zip(names, lengths))
        raise ValueError(f"{', '.join(names)} must have the same length: {listing}")
    return list(arrays)


def finite_rows(*arrays) -> np.ndarray:
    """True where every given array (None: none) is finite."""
    ok = np.ones(np.shape(arrays[0]), dtype=bool)
    for a in arrays:
        if a is not None:
            ok &= np.isfinite(a)
    return ok


def faults(lat, lon, y, w, degrees: bool, rows=None, offset: int = 0) -> dict:
    """The bad rows of some observations (all of them, or one chunk):
    ``{kind: (count, first row, its latitude)}`` for each kind found
    (``non-finite`` and ``non-finite <name>``, ``weight`` for weights not
    > 0, ``lat outside`` the poles), rows 0-based as the caller numbers
    them (``offset`` plus the position, or ``rows[position]`` once rows
    were dropped), and ``rows``: how many there are.  Chunks' faults put
    together by :func:`merged_faults` are those of the whole."""
    lat, lon, y = (np.asarray(a, dtype=np.float64) for a in (lat, lon, y))
    w = None if w is None else np.asarray(w, dtype=np.float64)
    finite = finite_rows(lat, lon, y, w)
    limit = 90.0 if degrees else math.pi / 2
    kinds = {"non-finite": ~finite}
    for name, a in (("lat", lat), ("lon", lon), ("values", y), ("weights", w)):
        if a is not None:
            kinds[f"non-finite {name}"] = ~np.isfinite(a)
    if w is not None:
        kinds["weight"] = finite & ~(w > 0)
    kinds["lat outside"] = finite & (np.abs(lat) > limit)
    out = {"rows": int(lat.size)}
    for kind, bad in kinds.items():
        hit = np.flatnonzero(bad)
        if hit.size:
            first = int(offset + hit[0]) if rows is None else int(np.asarray(rows)[hit[0]])
            out[kind] = (int(hit.size), first, float(lat[hit[0]]))
    return out


def merged_faults(parts: Sequence[dict]) -> dict:
    """The faults of consecutive chunks as those of the whole: counts
    added, the first row the smallest."""
    out = {"rows": sum(part["rows"] for part in parts)}
    for part in parts:
        for kind, found in part.items():
            if kind == "rows":
                continue
            count, first, value = found
            if kind in out:
                n, f, v = out[kind]
                out[kind] = (n + count, *min((f, v), (first, value)))
            else:
                out[kind] = (count, first, value)
    return out


def refuse(found: dict, degrees: bool, masked: bool = False,
           where: Callable[[int], str] = _row, flag: str = "dropna=True") -> None:
    """A ValueError for the first kind of fault found, in the order the fit
    checks them: missing values (unless dropped), weights, latitudes."""
    def rows(kind):
        count, first, _ = found[kind]
        return f"{count} row(s), the first {where(first)}"

    if "non-finite" in found:
        which = [n for n in ("lat", "lon", "values", "weights") if f"non-finite {n}" in found]
        kind = "masked or non-finite" if masked else "non-finite"
        raise ValueError(f"{kind} {', '.join(which)} in {rows('non-finite')} "
                         f"(pass {flag} to drop those rows)")
    if "weight" in found:
        raise ValueError(f"weights must be > 0: {rows('weight')} are not")
    if "lat outside" in found:
        value = found["lat outside"][2]
        if degrees:
            raise ValueError(f"lat outside [-90, 90] degrees in {rows('lat outside')} "
                             f"(value {value})")
        raise ValueError(f"lat outside [-pi/2, pi/2] radians in {rows('lat outside')} "
                         f"(value {value}; degrees=False was given)")


def places(lat, lon, degrees: bool, deg: bool = False) -> tuple:
    """Checked places (finite, or refused by :func:`observations` first) in
    the fit's units: ``(lat_rad, lon_rad)``, or with ``deg``
    ``(lat_deg, lon_deg, lat_rad, lon_rad)``.  Degrees are converted by one
    multiplication, longitudes wrapped first; radians are taken as they
    are for the design, their degrees (for the center choice) the
    quotient by pi / 180.  Elementwise: a chunk's places are those of the
    whole."""
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    if degrees:
        lat_deg, lon_deg = lat, wrap_longitude(lon)
        lat_rad, lon_rad = lat_deg * RADIANS_PER_DEGREE, lon_deg * RADIANS_PER_DEGREE
    else:
        lat_deg, lon_deg = lat / RADIANS_PER_DEGREE, wrap_longitude(lon / RADIANS_PER_DEGREE)
        lat_rad, lon_rad = lat, lon_deg * RADIANS_PER_DEGREE
    return (lat_deg, lon_deg, lat_rad, lon_rad) if deg else (lat_rad, lon_rad)


def points(lat, lon, degrees: bool) -> Tuple[np.ndarray, np.ndarray]:
    """Places to predict at, checked (:func:`check_places`), in radians:
    degrees multiplied by pi / 180 after the longitudes are wrapped,
    radians as they are.  Elementwise: a chunk's are the whole's."""
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    check_places(lat, lon, degrees)
    if degrees:
        return lat * RADIANS_PER_DEGREE, wrap_longitude(lon) * RADIANS_PER_DEGREE
    return lat, lon


# -- the weighted mean ------------------------------------------------------------

#: Values summed per pass of :func:`exact_sum` (its integer halves' sums
#: stay below 2^53, exact in a double, for up to 2^26 values).
_SUM_BLOCK = 1 << 22


def exact_sum(x) -> int:
    """The exact sum of float64 values, as an integer count of 2^-1126.

    Each value is ``m 2^e`` with an integer ``m`` below 2^53 (``frexp``);
    the ``m`` of each exponent are added in two halves of 26 and 27 bits,
    whose sums stay exact in doubles, and the exponents' sums are put
    together as Python integers.  The sum of chunks' sums is the sum of
    the whole, so the mean of the fit is the same bits however the
    observations are cut, ordered or distributed."""
    x = np.asarray(x, dtype=np.float64).ravel()
    total = 0
    for s in range(0, x.size, _SUM_BLOCK):
        m, e = np.frexp(x[s:s + _SUM_BLOCK])
        whole = m * 2.0 ** 53
        hi = np.floor(whole * 2.0 ** -27)
        lo = whole - hi * 2.0 ** 27
        shift = e + 1073  # the smallest subnormal has e = -1073
        H = np.bincount(shift, weights=hi)
        L = np.bincount(shift, weights=lo)
        for k in np.flatnonzero((H != 0) | (L != 0)):
            total += (int(H[k]) << int(k + 27)) + (int(L[k]) << int(k))
    return total


def mean_sums(y, w=None) -> Tuple[int, int]:
    """``(sum w y, sum w)`` of some observations, exactly (:func:`exact_sum`;
    the products ``w y`` rounded once each, elementwise), for
    :func:`mean_of`; chunks' sums add up to the whole's."""
    y = np.asarray(y, dtype=np.float64)
    if w is None:
        return exact_sum(y), int(y.size) << 1126
    w = np.asarray(w, dtype=np.float64)
    return exact_sum(w * y), exact_sum(w)


def mean_of(sums: Sequence[Tuple[int, int]]) -> float:
    """The weighted mean ``ybar = sum w y / sum w`` from the sums of the
    observations' chunks, correctly rounded (one integer division)."""
    top = sum(s[0] for s in sums)
    bottom = sum(s[1] for s in sums)
    return top / bottom


def weighted_mean(y, w=None) -> float:
    """``ybar``, the weighted mean of the values, correctly rounded and the
    same for any chunking (:func:`mean_sums`)."""
    return mean_of([mean_sums(y, w)])


def check_places(lat: np.ndarray, lon: np.ndarray, degrees: bool) -> None:
    """Places to predict at: finite, latitudes within the poles (degrees,
    or radians with ``degrees=False``); longitudes are wrapped, never
    refused."""
    if not (np.isfinite(lat).all() and np.isfinite(lon).all()):
        raise ValueError("lat and lon must be finite")
    if np.any(np.abs(lat) > (90.0 if degrees else math.pi / 2)):
        raise ValueError("lat must lie in [-90, 90] degrees" if degrees else
                         "lat must lie in [-pi/2, pi/2] radians")


def _round_up(x: float) -> float:
    """x rounded up to two significant digits."""
    unit = 10.0 ** (math.floor(math.log10(x)) - 1)
    return math.ceil(x / unit * (1 - 1e-12)) * unit


def grid_size(step: Any) -> Tuple[int, int]:
    """(nlat, nlon) of the global grid of ``step`` degrees, the step
    checked, nothing allocated."""
    step = c.real("step", step)
    if not (step > 0 and step <= 90 and math.isfinite(step)):
        raise ValueError(f"step={step!r} must be a number of degrees in (0, 90]")
    return int(math.floor(180.0 / step + 1e-9)) + 1, int(math.floor(360.0 / step - 1e-9)) + 1


def room_for_grid(what: str, nlat: int, nlon: int, per_point: float, fixed: float = 0.0,
                   by_step: bool = True) -> None:
    """A grid of nlat x nlon points costing ``per_point`` float64 elements
    each (outputs, copies and work), beside ``fixed`` elements; the refusal
    proposes the smallest step (or point count) that fits."""
    points = nlat * nlon

    def fits():
        if per_point <= 0:  # only the axes, 4 doubles an axis point, 540 / step points
            most = c.fitting_count(4, fixed)
            return (f"step >= {_round_up(540.0 / most):g} degrees fits" if most
                    else "nothing this large fits")
        most = c.fitting_count(per_point, fixed)
        if most <= 0:
            return "nothing this large fits: free memory first"
        if by_step:
            return f"step >= {_round_up(math.sqrt(64800.0 / most)):g} degrees fits"
        return f"at most {most} grid points fit"

    c.room_for(what, {"nlat": nlat, "nlon": nlon}, per_point * points + fixed + 4 * (nlat + nlon),
               fits=fits)


def grid_axes(step, lat, lon, per_point: float = 0.0, fixed: float = 0.0,
               what: str = "the grid"):
    """The grid's axes in degrees, the grid's memory (``per_point``
    elements a point beside ``fixed``) checked before the axes are built."""
    if lat is None and lon is None:
        nlat, nlon = grid_size(step)
        room_for_grid(what, nlat, nlon, per_point, fixed)
        step = c.real("step", step)
        lat = -90.0 + step * np.arange(nlat)
        lon = -180.0 + step * np.arange(nlon)
        lon = lon[lon < 180.0]
    elif lat is None or lon is None:
        raise ValueError("give both lat= and lon= (1-D grid axes in degrees), or neither")
    else:
        lat = vector("lat", lat)
        lon = vector("lon", lon)
        room_for_grid(what, lat.size, lon.size, per_point, fixed, by_step=False)
    lat = vector("lat", lat)
    lon = vector("lon", lon)
    if not (np.isfinite(lat).all() and np.isfinite(lon).all()):
        raise ValueError("grid axes must be finite")
    if (np.abs(lat) > 90).any():
        raise ValueError("grid latitudes must lie in [-90, 90]")
    return lat, lon


def band_levels(band: Band, n_levels: int) -> Tuple[int, int]:
    """``(llo, lhi)``: the band is the levels ``llo < level <= lhi``.  An int
    ``l`` is level ``l`` alone."""
    if band is None:
        return 0, n_levels
    if isinstance(band, (int, np.integer)) and not isinstance(band, bool):
        llo, lhi = int(band) - 1, int(band)
    else:
        try:
            llo, lhi = (int(v) for v in band)
        except (TypeError, ValueError):
            raise ValueError(f"band={band!r} must be a level or (llo, lhi)") from None
    if not 0 <= llo <= lhi <= n_levels:
        raise ValueError(f"band={band!r}: need 0 <= llo <= lhi <= {n_levels} "
                         "(the band is llo < level <= lhi)")
    return llo, lhi


def grid_coords(glat, glon, lat_dim: str = "lat", lon_dim: str = "lon") -> dict:
    """The grid's coordinates with their CF attributes, for xarray."""
    return {lat_dim: (lat_dim, glat, {"units": "degrees_north", "standard_name": "latitude",
                                      "long_name": "latitude", "axis": "Y"}),
            lon_dim: (lon_dim, glon, {"units": "degrees_east", "standard_name": "longitude",
                                      "long_name": "longitude", "axis": "X"})}
