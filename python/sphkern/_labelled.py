"""pandas and xarray in, the same kind out, for a fitted model's predictions and grids.

A prediction at pandas Series comes back as a Series on the caller's
index; at xarray DataArrays as a DataArray on the caller's dimensions and
coordinates (the places broadcast as xarray broadcasts them).  A grid
takes its axes, their dimension names and their coordinate variables from
the caller (``like=`` a DataArray or Dataset, or ``lat=``/``lon=``
DataArrays), so that arithmetic with the caller's data aligns instead of
broadcasting the grid's own ``lat``/``lon`` against the caller's
``latitude``/``longitude`` into a 4-D array.

The numbers are always the numpy path's: this module only converts the
inputs and labels the outputs.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["is_labelled", "predict", "grid", "find_axes", "places_from_X", "values"]

_LAT_NAMES = ("lat", "latitude")
_LON_NAMES = ("lon", "longitude", "long")


def _column(columns: Sequence[Any], names: Sequence[str], what: str) -> Any:
    hits = [c for c in columns if str(c).strip().lower() in names]
    if len(hits) != 1:
        found = "none" if not hits else ", ".join(map(repr, hits))
        raise ValueError(f"X has columns {list(columns)!r}: exactly one {what} column is needed "
                         f"(named {' or '.join(names)}, case ignored), found {found}")
    return hits[0]


def places_from_X(X: npt.ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    """``(lat, lon)`` in degrees from an estimator's ``X``.

    ``X`` is a table with named columns (a pandas DataFrame, or anything
    with ``columns``), whose latitude and longitude columns are found by
    name (``lat``/``latitude`` and ``lon``/``longitude``, case ignored, in
    any order, other columns ignored); or a two-column array whose first
    column is the latitude and second the longitude.

    Examples
    --------
    >>> import pandas as pd
    >>> lat, lon = places_from_X(pd.DataFrame({"Longitude": [10.0], "lat": [45.0]}))
    >>> float(lat[0]), float(lon[0])
    (45.0, 10.0)
    """
    columns = getattr(X, "columns", None)
    if columns is not None:
        columns = list(columns)
        lat = _column(columns, _LAT_NAMES, "latitude")
        lon = _column(columns, _LON_NAMES, "longitude")
        return (np.asarray(X[lat].to_numpy(dtype=np.float64, na_value=np.nan)
                           if hasattr(X[lat], "to_numpy") else X[lat], dtype=np.float64),
                np.asarray(X[lon].to_numpy(dtype=np.float64, na_value=np.nan)
                           if hasattr(X[lon], "to_numpy") else X[lon], dtype=np.float64))
    try:
        a = np.asarray(X, dtype=np.float64)
    except (TypeError, ValueError) as failure:
        raise ValueError(f"X cannot be read as an array of numbers: {failure}") from None
    if a.ndim != 2 or a.shape[1] != 2:
        raise ValueError(f"X must have two columns, latitude and longitude in degrees (or be a "
                         f"table with named lat and lon columns), got shape {a.shape}")
    return a[:, 0], a[:, 1]


def values(name: str, value: Any) -> np.ndarray:
    """A 1-D float64 vector; a pandas Series' missing values as NaN."""
    if hasattr(value, "to_numpy"):
        value = value.to_numpy(dtype=np.float64, na_value=np.nan)
    try:
        a = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError) as failure:
        raise ValueError(f"{name} cannot be read as an array of numbers: {failure}") from None
    if a.ndim == 2 and 1 in a.shape:
        a = a.ravel()
    if a.ndim != 1:
        raise ValueError(f"{name} must be 1-dimensional (one value per row of X), got shape "
                         f"{a.shape}")
    return a


def _is_pandas(v: Any) -> bool:
    return type(v).__module__.startswith("pandas") and hasattr(v, "index")


def _is_xarray(v: Any) -> bool:
    return type(v).__module__.startswith("xarray") and hasattr(v, "dims")


def is_labelled(*values: Any) -> bool:
    """Whether any of the values is a pandas or xarray object."""
    return any(_is_pandas(v) or _is_xarray(v) for v in values)


def _attrs(model, se: bool = False) -> dict:
    long_name = f"standard error of the fitted {model.name}" if se else f"fitted {model.name}"
    return {"long_name": long_name, "units": model.units}


def predict(model, lat: Any, lon: Any, *, band: Any = None, se: bool = False,
            degrees: bool = True, threads: Optional[int] = None, **options: Any):
    """``model.predict`` for labelled places: Series in, Series out (on
    ``lat``'s index); DataArrays in, a DataArray out; a DataFrame as
    ``lat`` (``lon`` omitted) gives a Series on the frame's index, the
    places taken from its lat/lon columns by name."""
    if lon is None:
        if not hasattr(lat, "columns"):
            raise ValueError("give lat and lon, or a table with named lat and lon columns as "
                             "the only argument")
        la, lo = places_from_X(lat)
        return _series(model, lat.index, la, lo, band, se, degrees, threads, options)
    if _is_xarray(lat) or _is_xarray(lon):
        import xarray as xr
        a, b = xr.broadcast(*(v if _is_xarray(v) else xr.DataArray(np.asarray(v))
                              for v in (lat, lon)))
        out = model.predict(np.asarray(a.values, dtype=np.float64),
                            np.asarray(b.values, dtype=np.float64), band, se=se,
                            degrees=degrees, threads=threads, **options)
        # The places' own coordinates, but not the places themselves as a
        # coordinate of the result unless they are one of its axes.
        coords = {k: v.variable for k, v in a.coords.items()}
        coords.update({k: v.variable for k, v in b.coords.items() if k not in coords})

        def wrap(values, is_se):
            name = (f"{model.name}_se" if is_se else model.name) if band is None else \
                f"{model.name}_band"
            return xr.DataArray(values, dims=a.dims, coords=coords, name=name,
                                attrs=_attrs(model, is_se))
        return (wrap(out[0], False), wrap(out[1], True)) if se else wrap(out, False)
    # pandas Series (or one Series and an array): the first Series' index.
    index = lat.index if _is_pandas(lat) else lon.index
    if _is_pandas(lat) and _is_pandas(lon) and not lat.index.equals(lon.index):
        if not (lat.index.is_unique and lon.index.is_unique and len(lat) == len(lon)
                and lon.index.isin(lat.index).all()):
            raise ValueError("lat and lon are pandas Series with different indexes (not the "
                             "same labels): align them, or pass arrays, which are paired by "
                             "position")
        lon = lon.reindex(lat.index)
    la = _numbers(lat)
    lo = _numbers(lon)
    return _series(model, index, la, lo, band, se, degrees, threads, options)


def _numbers(v: Any) -> np.ndarray:
    if hasattr(v, "to_numpy"):
        return v.to_numpy(dtype=np.float64, na_value=np.nan)
    return np.asarray(v, dtype=np.float64)


def _series(model, index, la, lo, band, se, degrees, threads, options):
    import pandas as pd
    out = model.predict(la, lo, band, se=se, degrees=degrees, threads=threads, **options)
    # (np.asarray computes a Dask model's lazy result: a Series is in memory)
    if se:
        return (pd.Series(np.asarray(out[0]), index=index, name=model.name),
                pd.Series(np.asarray(out[1]), index=index, name=f"{model.name}_se"))
    return pd.Series(np.asarray(out), index=index,
                     name=model.name if band is None else f"{model.name}_band")


def _by_name(names, wanted, attrs_of) -> Optional[str]:
    for n in names:
        if str(n).lower() in wanted:
            return n
    # CF's standard names and units, for axes named otherwise (x/y, nav_lat...).
    key = "latitude" if wanted is _LAT_NAMES else "longitude"
    unit = "degrees_north" if wanted is _LAT_NAMES else "degrees_east"
    for n in names:
        a = attrs_of(n)
        if a.get("standard_name") == key or a.get("units") == unit:
            return n
    return None


def find_axes(like: Any) -> Tuple[Any, Any]:
    """The latitude and longitude coordinate variables of a DataArray or
    Dataset: by name (lat/latitude, lon/longitude, case ignored), else by
    CF ``standard_name`` or ``units``; each must be 1-D."""
    names = list(like.coords)
    lat = _by_name(names, _LAT_NAMES, lambda n: like[n].attrs)
    lon = _by_name(names, _LON_NAMES, lambda n: like[n].attrs)
    if lat is None or lon is None:
        raise ValueError(f"like= has coordinates {names}: no "
                         f"{'latitude' if lat is None else 'longitude'} coordinate found (by "
                         "name lat/latitude, lon/longitude, or by CF standard_name or units)")
    for n in (lat, lon):
        if like[n].ndim != 1:
            raise ValueError(f"like='s coordinate {n!r} has dims {like[n].dims}: a grid needs "
                             "1-D latitude and longitude axes")
    return like[lat], like[lon]


def _axis(v: Any, default: str) -> Tuple[np.ndarray, str, Any]:
    """(values in degrees, dimension name, coordinate to put on the result)."""
    if _is_xarray(v):
        if v.ndim != 1:
            raise ValueError(f"a grid axis must be 1-D, got dims {v.dims}")
        return np.asarray(v.values, dtype=np.float64), v.dims[0], v.variable
    if _is_pandas(v):
        return _numbers(v), (v.name if isinstance(getattr(v, "name", None), str) else default), None
    return v, default, None


def grid(model, step: float = 1.0, *, lat: Any = None, lon: Any = None, band: Any = None,
         like: Any = None, se: bool = False, coverage: bool = False,
         threads: Optional[int] = None, **options: Any):
    """``model.grid`` on the caller's axes, dimension names and
    coordinates; with ``se`` (or ``coverage``) a Dataset of the field and
    its standard error (and the coverage)."""
    import xarray as xr
    if like is not None:
        if lat is not None or lon is not None:
            raise ValueError("give like= or lat=/lon=, not both")
        lat, lon = find_axes(like)
    glat, lat_dim, lat_coord = _axis(lat, "lat")
    glon, lon_dim, lon_coord = _axis(lon, "lon")
    if lat_dim == lon_dim and glat is not None:
        raise ValueError(f"lat and lon share the dimension {lat_dim!r}: a grid needs two axes "
                         "(predict(lat, lon) gives the field at paired places)")
    both = glat is not None or glon is not None

    def label(da):
        """The grid under the caller's dimension names and coordinate
        variables (other coordinates of the grid kept, renamed with it)."""
        if not both:
            return da
        names = {old: new for old, new in (("lat", lat_dim), ("lon", lon_dim)) if old != new}
        if names:
            da = da.rename(names)
        given = {d: c for d, c in ((lat_dim, lat_coord), (lon_dim, lon_coord)) if c is not None}
        return da.assign_coords(given) if given else da

    kw = {} if not both else {"lat": glat, "lon": glon}
    field = label(model.grid(step, band=band, threads=threads, **kw, **options))
    if not (se or coverage):
        return field
    out = {field.name: field}
    if se:
        if band is not None:
            raise ValueError("se=True is for the whole field (band=None)")
        e = label(model.grid_se(step, threads=threads, **kw))
        if "distance" in field.coords and "distance" not in e.coords:
            e = e.assign_coords(distance=field.coords["distance"])
        out[e.name] = e
    if coverage:
        if "distance" in field.coords:  # the grid carries it already: a variable of its own
            dist = field.coords["distance"]
            out = {k: v.drop_vars("distance") if "distance" in v.coords else v
                   for k, v in out.items()}
            out["distance"] = dist.drop_vars("distance").rename("distance")
        else:
            out["distance"] = _coverage(model, field, lat_dim, lon_dim)
    return xr.Dataset(out, attrs={k: v for k, v in field.attrs.items()
                                  if k not in ("long_name", "units")})


def _coverage(model, field, lat_dim, lon_dim):
    """The distance (degrees of arc) from each grid point to the nearest
    observation, the measure of what the data cover.  It needs the model's
    ``distance(lat, lon)``, which fits with a coverage measure have."""
    import xarray as xr
    distance = getattr(model, "distance", None)
    if distance is None:
        raise ValueError("coverage=True needs a model with a coverage measure "
                         "(model.distance); this model has none")
    LAT, LON = np.meshgrid(np.asarray(field[lat_dim].values, dtype=np.float64),
                           np.asarray(field[lon_dim].values, dtype=np.float64), indexing="ij")
    d = np.asarray(distance(LAT, LON))
    attrs = {"long_name": "distance to the nearest observation", "units": "degree"}
    radius = getattr(getattr(model, "coverage", None), "radius_deg", None)
    if radius is not None:
        attrs["coverage_radius"] = radius
    return xr.DataArray(d, dims=(lat_dim, lon_dim), coords=field.coords, name="distance",
                        attrs=attrs)
