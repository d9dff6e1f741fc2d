"""Maps of a fitted model: matplotlib Figures, drawn without pyplot's state.

With cartopy the field is drawn on a global map with coastlines; cartopy
reads the coarse GSHHS shorelines that Debian's ``python-cartopy-data``
ships, so nothing is downloaded.  Without cartopy (or those files) the map
is a plain longitude-latitude image and says so in a note.
"""

from __future__ import annotations

import logging
import os
from typing import Optional

import numpy as np

__all__ = ["plot_field", "plot_bands", "map_axes"]


def _coastlines():
    """A cartopy feature of coarse coastlines found offline, or None."""
    try:
        import cartopy
        import cartopy.feature as cfeature
    except ImportError:
        return None
    roots = [cartopy.config.get("pre_existing_data_dir", ""), cartopy.config.get("repo_data_dir", ""),
             "/usr/share/cartopy/data"]
    # The coarse shorelines hold a few rings the shapefile reader warns
    # about on every read; they draw correctly.
    logging.getLogger("shapefile").setLevel(logging.ERROR)
    for root in roots:
        if root and os.path.exists(os.path.join(root, "shapefiles", "gshhs", "c", "GSHHS_c_L1.shp")):
            cartopy.config["pre_existing_data_dir"] = root
            return cfeature.GSHHSFeature(scale="c", levels=[1], facecolor="none",
                                         edgecolor="black", linewidth=0.5)
    return None


def map_axes(fig, position=(1, 1, 1)):
    """Axes for a global map (equirectangular, which draws fast and shows
    the grid as it is): ``(ax, transform, has_coast)``."""
    coast = _coastlines()
    if coast is not None:
        import cartopy.crs as ccrs
        ax = fig.add_subplot(*position, projection=ccrs.PlateCarree())
        ax.set_global()
        ax.add_feature(coast)
        return ax, ccrs.PlateCarree(), True
    ax = fig.add_subplot(*position)
    ax.set_xlim(-180, 180)
    ax.set_ylim(-90, 90)
    ax.set_aspect("equal")
    ax.set_xlabel("longitude (degrees east)")
    ax.set_ylabel("latitude (degrees north)")
    return ax, None, False


def _mesh(ax, transform, da, cmap, vmin=None, vmax=None):
    kw = {"cmap": cmap, "shading": "auto", "vmin": vmin, "vmax": vmax}
    if transform is not None:
        kw["transform"] = transform
    # A cyclic column at +180 so the map has no gap at the date line.
    lon = np.append(da["lon"].values, da["lon"].values[0] + 360.0)
    values = np.concatenate([da.values, da.values[:, :1]], axis=1)
    return ax.pcolormesh(lon, da["lat"].values, values, **kw)


def plot_field(model, step: float = 1.0, *, observations: bool = False, centers: bool = False,
               band=None, ax=None, cmap: str = "viridis"):
    """The fitted field (or a band's contribution) on a global map.

    Parameters
    ----------
    model : FittedModel
    step : float
        Grid spacing, degrees.
    observations, centers : bool
        Mark the observations (small dots) and the centers (by level).
    band : None, int or (llo, lhi)
        As in :meth:`FittedModel.grid`.
    ax : matplotlib Axes, optional
        Draw into these axes (a cartopy GeoAxes for a projected map).
    cmap : str

    Returns
    -------
    matplotlib.figure.Figure
    """
    from matplotlib.figure import Figure
    da = model.grid(step, band=band)
    if ax is None:
        fig = Figure(figsize=(9, 4.8), layout="constrained")
        ax, transform, coast = map_axes(fig)
    else:
        fig = ax.figure
        transform = getattr(ax, "projection", None) and __import__("cartopy.crs").crs.PlateCarree()
        coast = transform is not None
    mesh = _mesh(ax, transform, da, cmap)
    extra = {} if transform is None else {"transform": transform}
    if observations:
        lat, lon = model._obs[0], model._obs[1]
        ax.scatter(lon, lat, s=1, c="white", edgecolors="none", alpha=0.5, **extra)
    if centers:
        cs = model._centers
        for lev, colour in zip(range(1, len(model.plan) + 1), ("red", "orange", "yellow", "cyan",
                                                                "magenta", "white", "black", "blue")):
            keep = cs.level == lev
            ax.scatter(cs.lon_deg[keep], cs.lat_deg[keep], s=6, c=colour, marker="+",
                       linewidths=0.6, label=f"centers, level {lev}", **extra)
        ax.legend(loc="lower left", fontsize="small", framealpha=0.6)
    bar = fig.colorbar(mesh, ax=ax, orientation="horizontal", shrink=0.7, pad=0.04)
    bar.set_label(f"{da.attrs['long_name']} ({model.units})")
    ax.set_title(f"{da.attrs['long_name']}: {model.q} observations, {model.p} centers, "
                 f"residual RMS {model.residual_rms:.3g}")
    if not coast:
        fig.text(0.01, 0.01, "note: cartopy (python3-cartopy with python-cartopy-data) is not "
                 "available, so no coastlines are drawn", fontsize="small")
    return fig


def plot_bands(model, step: float = 2.0):
    """A panel per level's contribution and one of the whole field, a
    matplotlib Figure."""
    from matplotlib.figure import Figure
    ds = model.bands(step)
    total = model.grid(step)
    panels = [(f"level {lp.level} (h = {lp.h:g}), {k} centers", ds[f"level_{lp.level}"])
              for lp, k in zip(model.plan, model.centers_per_level)]
    panels.append((f"fitted {model.name}", total))
    cols = 2
    rows = (len(panels) + 1) // 2
    fig = Figure(figsize=(5.5 * cols, 3.0 * rows), layout="constrained")
    coast_any = False
    for k, (title, da) in enumerate(panels):
        ax, transform, coast = map_axes(fig, (rows, cols, k + 1))
        coast_any |= coast
        limit = float(np.nanmax(np.abs(da.values))) or 1.0
        symmetric = k < len(panels) - 1
        mesh = _mesh(ax, transform, da, "RdBu_r" if symmetric else "viridis",
                     -limit if symmetric else None, limit if symmetric else None)
        bar = fig.colorbar(mesh, ax=ax, shrink=0.8)
        bar.set_label(model.units)
        ax.set_title(title, fontsize="medium")
    if not coast_any:
        fig.text(0.01, 0.005, "note: cartopy is not available, so no coastlines are drawn",
                 fontsize="small")
    return fig
