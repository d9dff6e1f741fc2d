# The maps: colour scales (diverging only for data straddling zero, limits
# from what the data inform), colour-bar labels with units, degree tick
# labels, markers sized by count, masks, the standard-error map, and the
# coastlines without the shapefile's cut edges.
import math

import numpy as np
import pytest

import sphkern
from sphkern import _plot

pytestmark = pytest.mark.pipeline

pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
pytest.importorskip("xarray", reason="python3-xarray is not installed")


@pytest.fixture(scope="module")
def regional():
    # A positive field (rain-like) over a region: the fit extrapolates
    # beyond it, to values of either sign.
    rng = np.random.default_rng(7)
    lat, lon = rng.uniform(25, 50, 600), rng.uniform(-125, -70, 600)
    y = 300 + 150 * np.sin(np.radians(3 * lon)) * np.cos(np.radians(2 * lat))
    y = y + 5 * rng.standard_normal(600)
    # The fixed resolution, whose global level 1 puts a few centers in the
    # region (the support rule of the default leaves level 1 empty here).
    return sphkern.fit(lat, lon, y, levels=2, nodes=20, name="precip", units="mm",
                       resolution="fixed")


@pytest.fixture(scope="module")
def anomaly():
    rng = np.random.default_rng(8)
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 800)))
    lon = rng.uniform(-180, 180, 800)
    return sphkern.fit(lat, lon, np.cos(np.radians(lat)) * np.sin(np.radians(2 * lon)),
                       levels=2, nodes=20)


@pytest.mark.parametrize("values, data, cmap, expect", [
    ([-1.0, 0.5, 2.0], None, None, ("RdBu_r", "symmetric")),
    ([3.0, 5.0, 4.0], None, None, ("viridis", "range")),
    ([-0.05, 5.0, 4.0], None, None, ("viridis", "range")),    # a sliver below zero: sequential
    ([-2000.0, 5.0], [100.0, 400.0], None, ("viridis", (100, 400))),  # the data decide
    ([1.0, 2.0], [-3.0, 3.0], None, ("RdBu_r", (-3, 3))),
    ([2.0, 2.0], None, None, ("viridis", (1.5, 2.5))),        # constant: a unit-wide range
    ([-1.0, 1.0], None, "coolwarm", ("coolwarm", "symmetric")),
])
def test_colour_scale(values, data, cmap, expect):
    name, vmin, vmax = _plot.colour_scale(values, cmap, data=data)
    assert name == expect[0]
    if expect[1] == "symmetric":
        assert vmax == -vmin > 0
    elif expect[1] == "range":
        assert min(values) <= vmin < vmax <= max(values)
    else:
        assert (vmin, vmax) == pytest.approx(expect[1], rel=0.02)


def test_markers_neither_vanish_nor_swamp():
    counts = [1, 10, 100, 1000, 10000, 100000]
    styles = [_plot.marker_style(n) for n in counts]
    sizes = [s["s"] for s in styles]
    assert sizes == sorted(sizes, reverse=True) and sizes[0] == 12.0 and sizes[-1] == 0.3
    assert all(0.25 <= s["alpha"] <= 1.0 for s in styles)
    # All markers together cover at most as much as 400 large ones, until
    # the smallest size is reached.
    assert all(n * s["s"] <= 400 * 12.0 * (1 + 1e-12) for n, s in zip(counts, styles)
               if s["s"] > 0.3)


def _mesh_of(fig):
    """The field's mesh of each map panel (cartopy may add a second
    collection for cells that wrap)."""
    from matplotlib.collections import QuadMesh
    meshes = [[c for c in ax.collections if isinstance(c, QuadMesh)] for ax in fig.axes
              if getattr(ax, "_colorbar", None) is None]
    return [m[0] for m in meshes if m]


def test_field_map_labels_ticks_and_scale(regional, anomaly, tmp_path):
    fig = regional.plot(5.0, observations=True, centers=True, extent=(-130, -60, 20, 55))
    fig.savefig(tmp_path / "regional.png")
    ax, bar = fig.axes[0], fig.axes[1]
    assert bar.get_xlabel() == "fitted precip (mm)"
    labels = [t.get_text() for t in [*ax.get_xticklabels(), *ax.get_yticklabels()]]
    assert "120°W" in labels and "30°N" in labels
    mesh = _mesh_of(fig)[0]
    # Positive data: sequential, limits within what the data inform (not
    # the extrapolation's extremes far away).
    assert mesh.get_cmap().name == "viridis"
    lo, hi = mesh.get_clim()
    fitted = regional.fitted
    assert fitted.min() - 20 < lo and hi < fitted.max() + 20
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend[0] == "600 observations" and legend[1].startswith("centers, level 1 (")
    assert legend[2].startswith("centers, level 2 (")
    # Unset units: no "(1)" anywhere.
    fig = anomaly.plot(10.0)
    assert fig.axes[1].get_xlabel() == "fitted value"
    assert "(1)" not in fig.axes[0].get_title() and _mesh_of(fig)[0].get_cmap().name == "RdBu_r"
    lo, hi = _mesh_of(fig)[0].get_clim()
    assert lo == -hi


def test_standard_error_map_and_mask(anomaly, tmp_path):
    fig = anomaly.plot(10.0, se=True, observations=True)
    fig.savefig(tmp_path / "se.png")
    assert fig.axes[1].get_xlabel() == "standard error of the fitted value"
    assert _mesh_of(fig)[0].get_cmap().name == "viridis"
    grid = anomaly.grid(10.0)
    mask = np.zeros(grid.shape, dtype=bool)
    mask[:5] = True  # the south not drawn
    mesh = _mesh_of(anomaly.plot(10.0, mask=mask))[0]
    drawn = np.ma.masked_invalid(np.asarray(mesh.get_array()).reshape(grid.shape[0], -1))
    assert drawn.mask[:5].all() and not drawn.mask[5:].any()
    with pytest.raises(ValueError, match="mask has shape"):
        anomaly.plot(10.0, mask=mask[1:])
    with pytest.raises(ValueError, match="whole field"):
        anomaly.plot(10.0, se=True, band=1)


def test_band_panels_read_each_band_at_its_own_amplitude(regional):
    fig = regional.plot_bands(5.0, extent=(-130, -60, 20, 55))
    meshes = _mesh_of(fig)
    assert len(meshes) == 3
    for level, mesh in zip((1, 2), meshes):
        at = regional.predict(regional._obs[0], regional._obs[1], level)
        lo, hi = mesh.get_clim()
        assert mesh.get_cmap().name == "RdBu_r" and lo == -hi
        assert hi == pytest.approx(np.percentile(np.abs(at), 99.5), rel=1e-9)
    titles = [ax.get_title() for ax in fig.axes if ax.get_title()]
    assert all("RMS" in t and t.endswith(" mm") for t in titles[:2])


def test_shorelines_have_no_cut_edges():
    lines = _plot._coastlines()
    if lines is None:
        pytest.skip("cartopy or its offline shorelines are not installed")
    for xy in lines:
        lon, lat = xy[:, 0], xy[:, 1]
        meridian = (lon[1:] == lon[:-1]) & np.isin(lon[1:], (0.0, 180.0, -180.0))
        pole = (lat[1:] == lat[:-1]) & (np.abs(lat[1:]) == 90)
        assert not (meridian | pole).any()
    # Antarctica's shore is still there, only its cuts are gone.
    assert any((xy[:, 1] < -65).all() and np.ptp(xy[:, 0]) > 150 for xy in lines)


@pytest.mark.parametrize("value, axis, text", [
    (-30, "lon", "30°W"), (200, "lon", "160°W"), (180, "lon", "180°"), (-180, "lon", "180°"),
    (0, "lon", "0°"), (45, "lat", "45°N"), (-60, "lat", "60°S"), (0, "lat", "0°"),
])
def test_degree_labels(value, axis, text):
    assert _plot.degree_label(value, axis) == text
