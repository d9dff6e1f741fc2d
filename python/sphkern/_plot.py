"""Maps of a fitted model: matplotlib Figures, drawn without pyplot's state.

With cartopy the field is drawn on a map with coastlines; cartopy reads
the coarse GSHHS shorelines that Debian's ``python-cartopy-data`` ships,
so nothing is downloaded.  Without cartopy (or those files) the map is a
plain longitude-latitude image and says so in a note.

The maps follow what a reader of a paper expects: longitudes and
latitudes labelled in degrees (30°W, 15°N), a sequential colour scale
unless the values straddle zero (then a diverging one centred on zero),
the colour bar labelled with the field's name and units (none when the
units are unset), observation and center markers sized by their number so
that they neither vanish nor hide the field, and cells the caller masks
(``mask=``, True where nothing is to be drawn) left blank.
"""

from __future__ import annotations

import functools
import logging
import math
import os
from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import matplotlib.figure

__all__ = ["plot_field", "plot_bands", "map_axes", "map_extent_of", "colour_scale",
           "marker_style"]

#: (west, east, south, north) degrees of a global map.
GLOBAL = (-180.0, 180.0, -90.0, 90.0)
#: Sequential and diverging colour maps (both readable in grey and by
#: readers with red-green colour blindness).
SEQUENTIAL, DIVERGING = "viridis", "RdBu_r"
#: Markers and fill colours of the centers' levels: shapes tell the levels
#: apart where colours cannot (on any colour map), black edges keep them
#: visible on light and dark fields.
_LEVEL_MARKERS = ("o", "s", "^", "D", "v", "P", "X", "*")
_LEVEL_COLOURS = ("#e41a1c", "#ff7f00", "#f0f0f0", "#984ea3", "#4daf4a", "#377eb8",
                  "#a65628", "#f781bf")


def _coastlines():
    """Coarse coastlines found offline, as polylines in degrees (a list of
    (n, 2) lon, lat arrays), or None without cartopy or its data."""
    try:
        import cartopy
    except ImportError:
        return None
    roots = [cartopy.config.get("pre_existing_data_dir", ""), cartopy.config.get("repo_data_dir", ""),
             "/usr/share/cartopy/data"]
    for root in roots:
        path = os.path.join(root, "shapefiles", "gshhs", "c", "GSHHS_c_L1.shp") if root else ""
        if path and os.path.exists(path):
            return _shore_lines(path)
    return None


@functools.lru_cache(maxsize=2)
def _shore_lines(path: str) -> list:
    """The shorelines of a GSHHS shapefile as polylines.  The file stores
    land as polygons, Antarctica cut into two along the meridians 0 and 180
    and closed along the pole; those cut edges are not shores, so each ring
    is broken where it runs along a cut (a segment of constant longitude 0
    or 180, or along a pole) and drawn as lines."""
    import cartopy.io.shapereader as shapereader
    # The coarse shorelines hold a few rings the shapefile reader warns
    # about on every read; they draw correctly.
    logging.getLogger("shapefile").setLevel(logging.ERROR)
    lines = []
    for geometry in shapereader.Reader(path).geometries():
        for polygon in getattr(geometry, "geoms", [geometry]):
            for ring in [polygon.exterior, *polygon.interiors]:
                xy = np.asarray(ring.coords)[:, :2]
                lon, lat = xy[:, 0], xy[:, 1]
                cut = ((lon[1:] == lon[:-1]) & np.isin(lon[1:], (0.0, 180.0, -180.0))) | \
                      ((lat[1:] == lat[:-1]) & (np.abs(lat[1:]) == 90.0))
                start = 0
                for k in np.flatnonzero(cut):
                    if k + 1 - start >= 2:
                        lines.append(xy[start:k + 1])
                    start = k + 1
                if xy.shape[0] - start >= 2:
                    lines.append(xy[start:])
    return lines


def _draw_coast(ax, lines, transform, central: float = 0.0) -> None:
    """The shorelines in the coordinates of a map centred on ``central``
    degrees east: longitudes taken relative to it into [-180, 180) and
    each line broken where it runs across the map's edge (the meridian
    opposite ``central``), so that no line is drawn across the whole map."""
    from matplotlib.collections import LineCollection
    pieces = []
    for xy in lines:
        x = np.mod(xy[:, 0] - central + 180.0, 360.0) - 180.0
        cuts = np.flatnonzero(np.abs(np.diff(x)) > 180.0) + 1
        for part in np.split(np.column_stack([x, xy[:, 1]]), cuts):
            if part.shape[0] >= 2:
                pieces.append(part)
    kw = {} if transform is None else {"transform": transform}
    ax.add_collection(LineCollection(pieces, colors="black", linewidths=0.5, zorder=2, **kw))


# -- axes and ticks --------------------------------------------------------------------

def _tick_step(span: float) -> float:
    """A round tick spacing (degrees) giving about 4 to 8 ticks over ``span``."""
    for step in (1, 2, 5, 10, 15, 20, 30, 45, 60, 90):
        if span / step <= 8:
            return float(step)
    return 90.0


def degree_label(value: float, axis: str) -> str:
    """``30°E``, ``15°S``, ``0°``, ``180°`` (longitudes wrapped to (-180, 180]).

    Examples
    --------
    >>> degree_label(-30, "lon"), degree_label(200, "lon"), degree_label(0, "lat")
    ('30°W', '160°W', '0°')
    """
    if axis == "lon":
        value = (value + 180.0) % 360.0 - 180.0
        if math.isclose(value, -180.0):
            value = 180.0
        hemisphere = "E" if value > 0 else "W"
    else:
        hemisphere = "N" if value > 0 else "S"
    text = f"{abs(value):g}°"
    return text if value == 0 or abs(value) == 180 and axis == "lon" else text + hemisphere


def _degree_ticks(ax, extent, transform, central: float = 0.0) -> None:
    """Round ticks over ``extent``, labelled in degrees; ``transform`` the
    map's own coordinates, longitudes relative to ``central``."""
    from matplotlib.ticker import FuncFormatter
    west, east, south, north = extent
    xs = _tick_step(east - west)
    ys = _tick_step(north - south)
    xt = np.arange(math.ceil(west / xs) * xs, east + 1e-9, xs)
    yt = np.arange(math.ceil(south / ys) * ys, north + 1e-9, ys)
    kw = {} if transform is None else {"crs": transform}
    ax.set_xticks(xt - central, **kw)
    ax.set_yticks(yt, **kw)
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: degree_label(v + central, "lon")))
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: degree_label(v, "lat")))
    ax.tick_params(labelsize="small")


def map_extent_of(extent: Sequence[float], name: str = "extent") -> Tuple[float, ...]:
    """``extent`` = (west, east, south, north) degrees checked, as a map
    draws it: ``west`` in [-180, 180) and ``east`` after it, at most 360
    degrees on.  A box across the date line may be given either way, west
    greater than east (``(170, -170, s, n)``) or east past 180
    (``(170, 190, s, n)``); both are drawn as the box from 170 to 190, in
    one piece.

    Examples
    --------
    >>> map_extent_of((170, -170, -50, -10))
    (170.0, 190.0, -50.0, -10.0)
    """
    try:
        box = tuple(float(v) for v in extent)
    except (TypeError, ValueError):
        raise ValueError(f"{name}={extent!r} must be (west, east, south, north) degrees") from None
    if len(box) != 4 or not all(math.isfinite(v) for v in box):
        raise ValueError(f"{name}={extent!r} must be four finite numbers "
                         "(west, east, south, north) degrees")
    west, east, south, north = box
    if not -90.0 <= south < north <= 90.0:
        raise ValueError(f"{name}={extent!r}: need -90 <= south < north <= 90")
    if box == GLOBAL:
        return GLOBAL
    if west > east:  # the box across the date line, from west eastwards to east
        east += 360.0
    if not 0.0 < east - west <= 360.0:
        raise ValueError(f"{name}={extent!r}: the box must run east from west to east, at most "
                         "360 degrees (west > east is the box across the date line)")
    shift = 360.0 * math.floor((west + 180.0) / 360.0)
    return (west - shift, east - shift, south, north)


def _central(extent) -> float:
    """The central longitude of a map of ``extent``: 0, or the box's middle
    for a box across the date line (which a map centred on 0 would cut)."""
    return 0.0 if extent[1] <= 180.0 else 0.5 * (extent[0] + extent[1])


def map_axes(fig: Any, position: Tuple[int, int, int] = (1, 1, 1),
             extent: Sequence[float] = GLOBAL) -> Tuple[Any, Any, bool]:
    """Axes for a map of ``extent`` = (west, east, south, north) degrees
    (equirectangular, which draws fast and shows the grid as it is), with
    degree tick labels: ``(ax, transform, has_coast)``.  A box across the
    date line (:func:`map_extent_of`) is drawn in one piece: with cartopy
    on a map centred on the box's middle, without it on axes whose
    longitudes run past 180."""
    extent = map_extent_of(extent)
    coast = _coastlines()
    if coast is not None:
        import cartopy.crs as ccrs
        central = _central(extent)
        frame = ccrs.PlateCarree(central_longitude=central)
        ax = fig.add_subplot(*position, projection=frame)
        if extent == GLOBAL:
            ax.set_global()
        else:
            ax.set_extent((extent[0] - central, extent[1] - central, extent[2], extent[3]),
                          crs=frame)
        _draw_coast(ax, coast, frame, central)
        _degree_ticks(ax, extent, frame, central)
        return ax, ccrs.PlateCarree(), True
    ax = fig.add_subplot(*position)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect("equal")
    _degree_ticks(ax, extent, None)
    return ax, None, False


# -- colours and markers -------------------------------------------------------------------

def colour_scale(values: npt.ArrayLike, cmap: Optional[str] = None, *,
                 data: Optional[npt.ArrayLike] = None
                 ) -> Tuple[str, Optional[float], Optional[float]]:
    """``(cmap, vmin, vmax)`` for a map of ``values``.

    Values that straddle zero (each sign reaching at least a tenth of the
    other's extreme) get the diverging scale centred on zero, with
    symmetric limits; others the sequential scale over their own range.
    The limits are the 0.5 and 99.5 percentiles, so that a few extreme
    cells do not wash the rest out (the colour bar extends past them).
    With ``data`` (the field at the observations) the choice and the
    limits are the data's: the map's colours then span what the
    observations inform, and the field extrapolated far from them shows
    as beyond the colour bar's ends rather than squeezing the data's range
    into a few colours.  A ``cmap`` given keeps its choice of colours,
    with the same limits.

    Examples
    --------
    >>> name, vmin, vmax = colour_scale([-1.0, 0.5, 2.0])
    >>> name, vmin == -vmax
    ('RdBu_r', True)
    >>> colour_scale([3.0, 5.0])[0]
    'viridis'
    """
    v = np.asarray(values if data is None else data, dtype=np.float64)
    v = v[np.isfinite(v)]
    if v.size == 0 and data is not None:
        return colour_scale(values, cmap)
    if v.size == 0:
        return cmap or SEQUENTIAL, None, None
    lo, hi = (float(x) for x in np.percentile(v, [0.5, 99.5]))
    straddles = lo < 0 < hi and min(-lo, hi) >= 0.1 * max(-lo, hi)
    if straddles:
        limit = max(-lo, hi)
        return cmap or DIVERGING, -limit, limit
    if lo == hi:
        lo, hi = lo - 0.5, hi + 0.5
    return cmap or SEQUENTIAL, lo, hi


def marker_style(count: int, *, base: float = 12.0, total: float = 400.0) -> dict:
    """scatter() options for ``count`` markers: large, opaque and edged
    when they are few; small, faint and edge-less when they are many (the
    area of all markers together stays about that of ``total`` large ones, and
    no marker is smaller than 0.3 points² or fainter than alpha 0.25).

    Examples
    --------
    >>> marker_style(300)["s"], marker_style(30000)["s"]
    (12.0, 0.3)
    """
    count = max(int(count), 1)
    s = float(min(base, max(0.3, base * total / count)))
    alpha = float(min(1.0, max(0.25, math.sqrt(1000.0 / count))))
    # A thin light edge keeps even the smallest dark dot visible on the
    # dark end of a colour map.
    style = {"s": s, "alpha": alpha, "linewidths": 0.4 if s >= 4 else 0.15}
    return style


def _units_suffix(units: Any) -> str:
    u = "" if units is None else str(units).strip()
    return "" if u in ("", "1") else f" ({u})"


def _label(da) -> str:
    """The colour bar's label: the field's long name and its units."""
    return f"{da.attrs.get('long_name', da.name)}{_units_suffix(da.attrs.get('units'))}"


# -- drawing -------------------------------------------------------------------------

def _axes_of(extent, step):
    """Grid axes (degrees) covering ``extent`` at ``step`` (longitudes past
    180 for a box across the date line, which the grid wraps); None for
    the model's global grid."""
    if tuple(extent) == GLOBAL:
        return None
    west, east, south, north = extent
    lat = np.arange(max(-90.0, south), min(90.0, north) + 1e-9, step)
    lon = np.arange(west, east + 1e-9, step)
    return lat, lon


def _masked(da, mask):
    """The grid's values with the caller's mask (True: not drawn) as NaN."""
    values = np.asarray(da.values, dtype=np.float64)
    if mask is None:
        return values
    m = np.asarray(getattr(mask, "values", mask), dtype=bool)
    if m.shape != values.shape:
        raise ValueError(f"mask has shape {m.shape}, the grid {values.shape} (lat, lon)")
    return np.where(m, np.nan, values)


def _mesh(ax, transform, da, values, cmap, vmin=None, vmax=None, cyclic=True, log=False):
    kw = {"cmap": cmap, "shading": "auto", "rasterized": True}
    if log:
        from matplotlib.colors import LogNorm
        kw["norm"] = LogNorm(vmin, vmax)
    else:
        kw.update(vmin=vmin, vmax=vmax)
    if transform is not None:
        kw["transform"] = transform
    lon = da["lon"].values
    if cyclic:
        # A cyclic column at +180 so the map has no gap at the date line.
        lon = np.append(lon, lon[0] + 360.0)
        values = np.concatenate([values, values[:, :1]], axis=1)
    return ax.pcolormesh(lon, da["lat"].values, values, **kw)


def _at_observations(model, extent, band=None, most: int = 20000) -> Optional[np.ndarray]:
    """The field (or a band's contribution) at the observations within
    ``extent`` (at most ``most`` of them, evenly taken), or None when the
    model keeps no observations or none lies in the extent."""
    obs = getattr(model, "_obs", None)
    if obs is None:
        return None
    lat, lon = np.asarray(obs[0]), np.asarray(obs[1])
    west, east, south, north = extent
    inside = (lat >= south) & (lat <= north) & \
        (np.mod(lon - west, 360.0) <= (east - west) if east - west < 360 else True)
    lat, lon = lat[inside], lon[inside]
    if lat.size == 0:
        return None
    k = -(-lat.size // most)
    return np.asarray(model.predict(lat[::k], lon[::k], band), dtype=np.float64)


def _extend(values, vmin, vmax) -> str:
    v = values[np.isfinite(values)]
    if v.size == 0 or vmin is None:
        return "neither"
    low, high = v.min() < vmin, v.max() > vmax
    return "both" if low and high else "min" if low else "max" if high else "neither"


def _in_box(lon, west: float) -> np.ndarray:
    """Longitudes as a map from ``west`` eastwards draws them, in
    [west, west + 360): 185 rather than -175 on a box from 165 to 195."""
    return west + np.mod(np.asarray(lon, dtype=np.float64) - west, 360.0)


def _draw_points(ax, model, observations, centers, extra, west: float = -180.0) -> None:
    if observations:
        lat, lon = model._obs[0], _in_box(model._obs[1], west)
        style = marker_style(lat.size)
        ax.scatter(lon, lat, c="black", edgecolors="white", marker="o", zorder=3,
                   label=f"{lat.size} observations", **style, **extra)
    if centers:
        cs = model._centers
        for k, lev in enumerate(range(1, len(model.plan) + 1)):
            keep = cs.level == lev
            n = int(np.count_nonzero(keep))
            if not n:
                continue
            # Fewer than the observations: each level's markers together
            # about the area of 150 of its largest.
            style = marker_style(n, base=40.0 / (1 + k), total=150.0)
            style["alpha"] = max(style["alpha"], 0.6)
            style["linewidths"] = 0.5 if style["s"] >= 3 else 0.2
            ax.scatter(_in_box(cs.lon_deg[keep], west), cs.lat_deg[keep], marker=_LEVEL_MARKERS[k % 8],
                       c=_LEVEL_COLOURS[k % 8], edgecolors="black", zorder=4,
                       label=f"centers, level {lev} ({n})", **style, **extra)
    if observations or centers:
        legend = ax.legend(loc="lower left", fontsize="x-small", framealpha=0.8, markerscale=1.5)
        for h in getattr(legend, "legend_handles", getattr(legend, "legendHandles", [])):
            h.set_alpha(1.0)


def plot_field(model, step: float = 1.0, *, observations: bool = False, centers: bool = False,
               band=None, se: bool = False, ax=None, cmap: Optional[str] = None,
               mask: Optional[npt.ArrayLike] = None,
               extent: Sequence[float] = GLOBAL) -> "matplotlib.figure.Figure":
    """The fitted field (a band's contribution, or its standard error) on a map.

    Parameters
    ----------
    model : FittedModel
    step : float
        Grid spacing, degrees.
    observations, centers : bool
        Mark the observations and the centers (shapes by level), sized by
        their number (:func:`marker_style`).
    band : None, int or (llo, lhi)
        As in :meth:`FittedModel.grid`.
    se : bool
        Map the standard error of the fitted field instead of the field.
    ax : matplotlib Axes, optional
        Draw into these axes (a cartopy GeoAxes for a projected map).
    cmap : str, optional
        Colour map; default sequential, or diverging for values that
        straddle zero (:func:`colour_scale`).
    mask : array_like of bool, (nlat, nlon), optional
        True where the grid is not to be drawn (a coverage mask, say),
        on the grid the map draws (the model's grid of ``step``, or of
        ``extent``).
    extent : (west, east, south, north), optional
        Degrees; default the whole globe.  West greater than east, or east
        past 180, is the box across the date line, drawn in one piece
        (:func:`map_extent_of`).

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> import numpy as np, sphkern
    >>> rng = np.random.default_rng(0)
    >>> lat, lon = rng.uniform(-60, 60, 500), rng.uniform(-180, 180, 500)
    >>> m = sphkern.fit(lat, lon, 280 + 20 * np.cos(np.radians(lat)), levels=2, nodes=20,
    ...                 name="temperature", units="K")
    >>> fig = m.plot(10.0)
    >>> fig.axes[1].get_xlabel()
    'fitted temperature (K)'
    """
    from matplotlib.figure import Figure
    if se and band is not None:
        raise ValueError("se=True is for the whole field (band=None)")
    extent = map_extent_of(extent)
    axes = _axes_of(extent, step)
    kw = {} if axes is None else {"lat": axes[0], "lon": axes[1]}
    da = model.grid_se(step, **kw) if se else model.grid(step, band=band, **kw)
    if getattr(model, "coverage", None) is not None and "distance" in da.coords:
        # Cells beyond the data's coverage are not drawn, and do not set
        # the colour scale.
        da = da.where(da["distance"] <= model.coverage.radius_deg)
    values = _masked(da, mask)
    if ax is None:
        aspect = (extent[3] - extent[2]) / (extent[1] - extent[0])
        fig = Figure(figsize=(9, 8.0 * aspect + 1.6), layout="constrained")
        ax, transform, coast = map_axes(fig, extent=extent)
    else:
        fig = ax.figure
        transform = None
        if hasattr(ax, "projection"):
            import cartopy.crs as ccrs
            transform = ccrs.PlateCarree()
        coast = transform is not None
    colours, vmin, vmax = colour_scale(
        values, cmap, data=None if se else _at_observations(model, extent, band))
    # Standard errors grow by orders of magnitude away from the data: a
    # logarithmic scale reads both the small errors among the observations
    # and the large ones beyond them.
    log = bool(se and vmin is not None and vmin > 0 and vmax / vmin > 20)
    mesh = _mesh(ax, transform, da, values, colours, vmin, vmax, cyclic=axes is None, log=log)
    extra = {} if transform is None else {"transform": transform}
    _draw_points(ax, model, observations, centers, extra, extent[0])
    bar = fig.colorbar(mesh, ax=ax, orientation="horizontal", shrink=0.7, pad=0.02,
                       aspect=35, extend=_extend(values, vmin, vmax))
    bar.set_label(_label(da))
    u = _units_suffix(model.units)[2:-1]
    ax.set_title(f"{model.q} observations, {model.p} centers, residual RMS "
                 f"{model.residual_rms:.3g}{' ' + u if u else ''}", fontsize="medium")
    if not coast:
        fig.text(0.01, 0.01, "note: cartopy (python3-cartopy with python-cartopy-data) is not "
                 "available, so no coastlines are drawn", fontsize="small")
    return fig


def plot_bands(model, step: float = 2.0, *, mask: Optional[npt.ArrayLike] = None,
               extent: Sequence[float] = GLOBAL) -> "matplotlib.figure.Figure":
    """A panel per level's contribution and one of the whole field, a
    matplotlib Figure.

    Each band has its own diverging scale centred on zero (its limits the
    99.5th percentile of its magnitude, stated in the panel's title as the
    band's RMS, so that a fine band is read at its own amplitude rather than
    at the coarse band's); the whole field has :func:`colour_scale`'s.
    Cells beyond the coverage radius are blank.  ``mask`` and ``extent``
    as in :func:`plot_field`.
    """
    from matplotlib.figure import Figure
    extent = map_extent_of(extent)
    axes = _axes_of(extent, step)
    kw = {} if axes is None else {"lat": axes[0], "lon": axes[1]}
    ds = model.bands(step, **kw)
    total = model.grid(step, **kw)
    if getattr(model, "coverage", None) is not None and "distance" in total.coords:
        # The cells beyond the data's coverage blank in every panel, as in
        # plot_field, and none of them sets a colour scale.
        covered = total["distance"] <= model.coverage.radius_deg
        ds = ds.where(covered)
        total = total.where(covered)
    panels = [(f"level {lp.level} (h = {lp.h:g}), {k} centers", ds[f"level_{lp.level}"], True)
              for lp, k in zip(model.plan, model.centers_per_level)]
    panels.append((f"fitted {model.name}", total, False))
    cols = 2
    rows = (len(panels) + 1) // 2
    width = extent[1] - extent[0]
    height = extent[3] - extent[2]
    panel_h = 4.4 * height / width + 0.8  # the map (beside its colour bar), title and ticks
    fig = Figure(figsize=(5.8 * cols, panel_h * rows), layout="constrained")
    coast_any = False
    u = _units_suffix(model.units)
    for k, (title, da, band) in enumerate(panels):
        ax, transform, coast = map_axes(fig, (rows, cols, k + 1), extent=extent)
        coast_any |= coast
        values = _masked(da, mask)
        if band:
            at = _at_observations(model, extent, (k, k + 1))
            finite = np.abs(values[np.isfinite(values)] if at is None else at)
            limit = float(np.percentile(finite, 99.5)) if finite.size else 1.0
            limit = limit or 1.0
            colours, vmin, vmax = DIVERGING, -limit, limit
            if at is not None:  # the band's amplitude where the data are
                rms = math.sqrt(float(np.mean(at ** 2)))
            else:  # or over the map's area
                w = np.cos(np.radians(da["lat"].values))[:, None] * np.isfinite(values)
                rms = math.sqrt(np.nansum(w * values ** 2) / max(np.sum(w), 1e-300))
            title += f"; RMS {rms:.2g}{u[1:] and ' ' + u[2:-1]}"
        else:
            colours, vmin, vmax = colour_scale(values, data=_at_observations(model, extent))
        mesh = _mesh(ax, transform, da, values, colours, vmin, vmax, cyclic=axes is None)
        bar = fig.colorbar(mesh, ax=ax, shrink=0.9, fraction=0.05, aspect=15,
                           extend=_extend(values, vmin, vmax))
        bar.set_label(f"{model.name}{u}", fontsize="small")
        bar.ax.tick_params(labelsize="small")
        ax.set_title(title, fontsize="medium")
    if not coast_any:
        fig.text(0.01, 0.005, "note: cartopy is not available, so no coastlines are drawn",
                 fontsize="small")
    return fig
