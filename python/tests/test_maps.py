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


# -- regional data across the date line --------------------------------------------

@pytest.mark.parametrize("lon, span", [
    ([165.0, 175.0, -175.0, 170.0], (165.0, 185.0)),   # across the date line
    ([-120.0, -70.0, -100.0], (-120.0, -70.0)),        # an ordinary region
    ([179.5, -179.5], (179.5, 180.5)),                  # either side of it, a degree apart
    ([0.0, 180.0], (0.0, 180.0)),                       # a tie keeps the box off the date line
    ([170.0, 200.0, 10.0], (10.0, 200.0)),              # longitudes past 180 read as east
    ([-180.0, 180.0, 179.0], (179.0, 180.0)),           # -180 and 180 are one meridian
])
def test_longitude_span_is_the_complement_of_the_widest_gap(lon, span):
    from sphkern import _resolution as R
    assert R.longitude_span(np.array(lon)) == pytest.approx(span)


@pytest.fixture(scope="module")
def pacific():
    # A network around the date line, 165E to 175W and 50S to 15S (New
    # Zealand to Fiji): a warm north, cold south field, positive; the fit
    # extrapolates past it to values of either sign.
    rng = np.random.default_rng(23)
    lon = rng.uniform(165, 185, 400)
    lat = rng.uniform(-50, -15, 400)
    y = 15 + 8 * np.sin(np.radians(6 * lon)) * np.cos(np.radians(3 * lat)) \
        + 0.3 * rng.standard_normal(400)
    return sphkern.fit(lat, (lon + 180) % 360 - 180, y, name="sst", units="degC")


@pytest.fixture(params=["cartopy", "plain"])
def drawing(request, monkeypatch):
    """Both drawing paths: cartopy's map, and plain matplotlib axes."""
    if request.param == "cartopy" and _plot._coastlines() is None:
        pytest.skip("cartopy or its offline shorelines are not installed")
    if request.param == "plain":
        monkeypatch.setattr(_plot, "_coastlines", lambda: None)
    return request.param


def _inside_axes(ax, collection):
    """Whether every point of a scatter lies in the axes' box, on screen."""
    xy = collection.get_offset_transform().transform(collection.get_offsets())
    box = ax.bbox
    return bool(np.all((xy[:, 0] >= box.x0 - 1) & (xy[:, 0] <= box.x1 + 1)
                       & (xy[:, 1] >= box.y0 - 1) & (xy[:, 1] <= box.y1 + 1)))


def test_a_network_across_the_date_line_is_mapped_on_its_region(pacific, drawing, tmp_path):
    from matplotlib.collections import PathCollection
    from sphkern import _resolution as R
    west, east, south, north = R.map_extent(pacific)
    # The narrow box across 180 (not the globe, not 340 degrees), holding
    # every observation, padded by a tenth and the coverage radius.
    r = pacific.coverage.radius_deg
    assert west < 180 < east and east - west == pytest.approx(20 * 1.2 + 2 * r, abs=0.5)
    assert south < -50 and north > -15 and north - south < 60
    field = pacific.plot(2.0, observations=True, centers=True)
    for fig in (field, pacific.plot_bands(4.0)):
        fig.savefig(tmp_path / "map.png", dpi=40)  # lays the figure out
        maps = [ax for ax in fig.axes if getattr(ax, "_colorbar", None) is None
                and ax.get_xticklabels()]
        for ax in maps:
            labels = {t.get_text() for t in ax.get_xticklabels()}
            assert {"170°E", "180°", "175°W"} <= labels
            # The axes span the box in one piece (the map's own coordinates
            # are the longitudes less the central one).
            lo, hi = ax.get_xlim()
            assert hi - lo == pytest.approx(east - west, abs=1e-6)
    # The observations and centers drawn inside the box, those east of 180
    # too.
    ax = field.axes[0]
    points = [c for c in ax.collections if isinstance(c, PathCollection)]
    assert len(points) >= 2 and all(_inside_axes(ax, c) for c in points)
    # The field map: covered cells drawn over the whole box (both sides of
    # 180), the others blank; the colours from what the data inform.
    fig = pacific.plot(2.0)
    mesh = _mesh_of(fig)[0]
    grid = pacific.grid(2.0, lat=np.arange(south, north + 1e-9, 2.0),
                        lon=np.arange(west, east + 1e-9, 2.0))
    covered = grid["distance"].values <= r
    drawn = np.isfinite(np.ma.filled(np.ma.asarray(mesh.get_array(), dtype=float), np.nan))
    assert drawn.sum() == covered.sum() and covered[:, grid["lon"].values > 180].any()
    lo, hi = mesh.get_clim()
    fitted = pacific.fitted
    assert mesh.get_cmap().name == "viridis"
    assert fitted.min() - 1 < lo < hi < fitted.max() + 1


@pytest.mark.parametrize("extent, box", [
    ((170, -170, -50, -10), (170, 190, -50, -10)),    # west > east: across the date line
    ((170, 190, -50, -10), (170, 190, -50, -10)),
    ((-190, -170, -50, -10), (170, 190, -50, -10)),
    ((-130, -60, 20, 55), (-130, -60, 20, 55)),       # the forms that were always taken
    ((-180, 180, -90, 90), (-180, 180, -90, 90)),
])
def test_explicit_extent_across_the_date_line(pacific, extent, box):
    assert _plot.map_extent_of(extent) == box
    fig = pacific.plot(5.0, extent=extent)
    ax = fig.axes[0]
    assert np.ptp(ax.get_xlim()) == pytest.approx(box[1] - box[0])


@pytest.mark.parametrize("extent, message", [
    ((10, 10, 0, 20), "run east"),
    ((0, 400, 0, 20), "run east"),
    ((0, 20, 30, 10), "south < north"),
    ((0, 20, -95, 10), "south < north"),
    ((0, float("nan"), 0, 10), "finite"),
    ((0, 20, 0), "four"),
    ("west", "must be"),
])
def test_bad_extent_is_refused_by_name(pacific, extent, message):
    for draw in (pacific.plot, pacific.plot_bands):
        with pytest.raises(ValueError, match=f"extent=.*{message}"):
            draw(10.0, extent=extent)


def test_the_command_line_maps_the_region_across_the_date_line(pacific, tmp_path, monkeypatch):
    from sphkern.__main__ import main
    data = tmp_path / "pacific.csv"
    lat, lon, y = pacific._obs[0], pacific._obs[1], pacific._obs[4]
    data.write_text("lat,lon,sst\n" + "".join(f"{a!r},{b!r},{c!r}\n" for a, b, c in zip(lat, lon, y)))
    seen = []
    for name in ("plot_field", "plot_bands"):
        draw = getattr(_plot, name)
        monkeypatch.setattr(_plot, name, lambda *a, _draw=draw, **k: seen.append(k["extent"])
                            or _draw(*a, **k))
    assert main(["fit", str(data), "--out", str(tmp_path / "out"), "--step", "2", "--no-se",
                 "--quiet"]) == 0
    assert len(seen) == 2
    for west, east, south, north in seen:
        assert west < 180 < east and east - west < 60 and south < -50 and north > -15
