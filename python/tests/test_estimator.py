# The fit in its ecosystems' shapes: the scikit-learn estimator (clone,
# cross_val_score, GridSearchCV, Pipeline), block cross-validation on the
# sphere, pandas and xarray in and out, the logger.  Every number is checked
# against the plain numpy path it wraps.
import logging
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sphkern
from sphkern.estimator import NotFittedError, SphericalKernelRegressor
from sphkern.model_selection import SphereBlockKFold, block_labels, cross_validate

pytestmark = pytest.mark.pipeline

pd = pytest.importorskip("pandas", reason="python3-pandas is not installed")
xr = pytest.importorskip("xarray", reason="python3-xarray is not installed")

REPO = Path(__file__).resolve().parents[2]
SMALL = dict(levels=2, nodes=20)


def field(lat, lon):
    la, lo = np.radians(lat), np.radians(lon)
    return np.cos(la) * np.sin(2 * lo) + 0.5 * np.sin(la) ** 2


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20261225)
    n = 1500
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    y = field(lat, lon) + 0.05 * rng.standard_normal(n)
    w = rng.uniform(0.5, 2.0, n)
    return lat, lon, y, w


@pytest.fixture(scope="module")
def model(data):
    lat, lon, y, _ = data
    return sphkern.fit(lat, lon, y, name="t2m", units="K", **SMALL)


# -- the estimator -------------------------------------------------------------------

def test_estimator_is_the_fit_and_takes_columns_by_name(data):
    lat, lon, y, w = data
    direct = sphkern.fit(lat, lon, y, weights=w, **SMALL)
    # Columns in the "wrong" order, an extra column, mixed case: used by name.
    X = pd.DataFrame({"Longitude": lon, "station": np.arange(lat.size), "LAT": lat})
    est = SphericalKernelRegressor(**SMALL).fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(est.coef_, direct.coef)
    assert est.model_.p == direct.p and est.intercept_ == direct.mean
    assert est.n_features_in_ == 2
    assert list(est.feature_names_in_) == ["Longitude", "station", "LAT"]
    np.testing.assert_array_equal(est.predict(X), direct.predict(lat, lon))
    mean, std = est.predict(np.c_[lat[:5], lon[:5]], return_std=True)
    np.testing.assert_array_equal(std, direct.predict(lat[:5], lon[:5], se=True)[1])
    from sklearn.metrics import r2_score
    assert est.score(X, y, sample_weight=w) == pytest.approx(
        r2_score(y, est.predict(X), sample_weight=w), rel=1e-12)


@pytest.mark.parametrize("X, message", [
    (np.zeros((5, 3)), "two columns"),
    (np.zeros(5), "two columns"),
    ("abc", "X cannot be read as an array of numbers"),
    (pd.DataFrame({"x": [0.0], "lon": [0.0]}), "latitude column"),
    (pd.DataFrame({"lat": [0.0], "latitude": [0.0], "lon": [0.0]}), "found 'lat', 'latitude'"),
])
def test_estimator_refuses_unreadable_X(X, message):
    with pytest.raises(ValueError, match=message):
        SphericalKernelRegressor().fit(X, np.zeros(5))


def test_estimator_params_and_not_fitted():
    est = SphericalKernelRegressor(levels=2, lam=0.1)
    assert est.get_params()["levels"] == 2 and est.get_params()["lam"] == 0.1
    # Every option of sphkern.fit, with its default, but the places' unit
    # (the estimator takes degrees) and the weights (fit's sample_weight).
    import inspect
    options = {k: v.default for k, v in inspect.signature(sphkern.fit).parameters.items()
               if v.kind is inspect.Parameter.KEYWORD_ONLY and k not in ("weights", "degrees")}
    assert set(est.get_params()) == set(options)
    assert {k: v for k, v in SphericalKernelRegressor().get_params().items()} == options
    assert est.set_params(G=1.0) is est and est.G == 1.0
    with pytest.raises(ValueError, match="no option 'lamda'"):
        est.set_params(lamda=1)
    with pytest.raises(NotFittedError, match="not fitted"):
        est.predict(np.zeros((1, 2)))
    assert isinstance(NotFittedError("x"), ValueError)
    assert repr(est) == "SphericalKernelRegressor(G=1.0, lam=0.1, levels=2)"


def test_sklearn_clone_cross_val_score_grid_search_and_pipeline(data):
    from sklearn.base import clone
    from sklearn.model_selection import GridSearchCV, cross_val_score
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import FunctionTransformer
    lat, lon, y, _ = data
    X = np.c_[lat, lon]
    est = SphericalKernelRegressor(nodes=[10, 40], levels=2, lam="gcv")
    twin = clone(est)
    assert twin is not est and twin.get_params() == est.get_params()
    assert not hasattr(twin, "model_")
    fitted = clone(est).fit(X, y)
    assert not hasattr(clone(fitted), "model_")  # clone copies options, never the fit

    cv = SphereBlockKFold(4, size=30, random_state=1)
    scores = cross_val_score(est, X, y, cv=cv)
    # The same folds by hand.
    by_hand = [clone(est).fit(X[tr], y[tr]).score(X[te], y[te]) for tr, te in cv.split(X)]
    np.testing.assert_allclose(scores, by_hand, rtol=0, atol=0)
    assert 0.8 < scores.min() <= scores.max() < 1.0

    # A coarse ridge weight against GCV's: the search takes the better one.
    search = GridSearchCV(SphericalKernelRegressor(**SMALL),
                          {"lam": [30.0, "gcv"]}, cv=SphereBlockKFold(3, random_state=0))
    search.fit(X, y)
    assert search.best_params_ == {"lam": "gcv"}
    assert isinstance(search.best_estimator_.model_, sphkern._model.FittedModel)

    # A pipeline whose first step hands over a DataFrame with lon first.
    frame = pd.DataFrame({"lon": lon, "lat": lat, "elevation": 0.0})
    pipe = Pipeline([("columns", FunctionTransformer(lambda d: d[["lon", "lat"]])),
                     ("fit", SphericalKernelRegressor(**SMALL))])
    pipe.fit(frame, y)
    np.testing.assert_array_equal(pipe.predict(frame),
                                  sphkern.fit(lat, lon, y, **SMALL).predict(lat, lon))


def test_estimator_imports_and_works_without_sklearn(tmp_path):
    code = ("import sys; sys.modules['sklearn'] = None\n"
            "import numpy as np, sphkern\n"
            "from sphkern import SphericalKernelRegressor as E, SphereBlockKFold\n"
            "rng = np.random.default_rng(0); X = np.c_[rng.uniform(-60, 60, 300), "
            "rng.uniform(-180, 180, 300)]\n"
            "e = E(levels=1, nodes=10).fit(X, np.sin(np.radians(X[:, 0])))\n"
            "assert E.__mro__[1:] == (sphkern.estimator._Params, object), E.__mro__\n"
            "assert e.score(X, np.sin(np.radians(X[:, 0]))) > 0.9\n"
            "assert e.get_params()['nodes'] == 10\n"
            "try:\n    E().predict(X)\nexcept ValueError as f:\n    print('refused:', f)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(REPO / "python")})
    assert run.returncode == 0, run.stderr
    assert "refused: this SphericalKernelRegressor is not fitted" in run.stdout


# -- block cross-validation ------------------------------------------------------------

def test_blocks_are_about_equal_area_and_folds_hold_whole_blocks(data):
    lat, lon, _, _ = data
    # Area of each 15-degree cell from a fine equal-area sample of the sphere.
    g_lat, g_lon = np.meshgrid(np.degrees(np.arcsin(np.linspace(-1, 1, 801)[1:-1])),
                               np.arange(-180, 180, 0.5), indexing="ij")
    counts = np.unique(block_labels(g_lat, g_lon, 15), return_counts=True)[1]
    area = counts / counts.sum() * 4 * math.pi
    assert abs(counts.size - 4 * math.pi / math.radians(15) ** 2) < 10  # about 183 cells
    assert 0.85 < area.min() / math.radians(15) ** 2 and area.max() / math.radians(15) ** 2 < 1.2
    # km and degrees are the same blocks for the same arc.
    np.testing.assert_array_equal(block_labels(lat, lon, 20),
                                  block_labels(lat, lon, math.radians(20) * 6371.0088, "km"))
    cv = SphereBlockKFold(5, size=20, random_state=3)
    labels = block_labels(lat, lon, 20)
    tests = [test for _, test in cv.split(np.c_[lat, lon])]
    assert sorted(np.concatenate(tests)) == list(range(lat.size))  # a partition of the rows
    for a, test in enumerate(tests):
        for b, other in enumerate(tests):
            if a != b:
                assert not np.intersect1d(labels[test], labels[other]).size
    sizes = [t.size for t in tests]
    assert max(sizes) - min(sizes) < 0.1 * lat.size / 5  # balanced by observations
    assert [t.tolist() for t in tests] == [t.tolist() for _, t in cv.split(np.c_[lat, lon])]


@pytest.mark.parametrize("make, message", [
    (lambda: SphereBlockKFold(1), "n_splits=1"),
    (lambda: SphereBlockKFold(3, size=0), "must be > 0"),
    (lambda: SphereBlockKFold(3, size=30, units="miles"), "units='miles'"),
    (lambda: list(SphereBlockKFold(5, size=90).split(np.c_[[10.0, 11.0], [5.0, 6.0]])),
     "fall in 1 block"),
])
def test_splitter_refusals(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_cross_validate_of_a_model_refits_its_options(model, data):
    lat, lon, y, _ = data
    from sklearn.model_selection import KFold
    cv = SphereBlockKFold(3, size=30, random_state=0)
    table = model.cross_validate(cv)
    assert list(table["n_test"]) == [t.size for _, t in cv.split(np.c_[lat, lon])]
    train, test = next(cv.split(np.c_[lat, lon]))
    held = sphkern.fit(lat[train], lon[train], y[train], **SMALL).predict(lat[test], lon[test])
    assert table["rms"][0] == pytest.approx(math.sqrt(np.mean((y[test] - held) ** 2)), rel=1e-12)
    # Random folds overstate the skill; blocks do not.
    randomly = cross_validate(model, cv=KFold(3, shuffle=True, random_state=0))
    assert randomly.attrs["rms"] < table.attrs["rms"]
    assert randomly.attrs["rms"] == pytest.approx(0.05, rel=0.25)  # the noise


# -- pandas and xarray in and out ----------------------------------------------------

def test_predict_returns_the_callers_kind(model, data):
    lat, lon, _, _ = data
    plain, plain_se = model.predict(lat[:6], lon[:6], se=True)
    index = pd.Index(list("abcdef"), name="station")
    s_lat, s_lon = pd.Series(lat[:6], index=index), pd.Series(lon[:6], index=index)
    out = model.predict(s_lat, s_lon)
    assert isinstance(out, pd.Series) and out.index.equals(index) and out.name == "t2m"
    np.testing.assert_array_equal(out.to_numpy(), plain)
    # Same labels in another order: paired by label.
    np.testing.assert_array_equal(model.predict(s_lat, s_lon[::-1]).to_numpy(), plain)
    frame = pd.DataFrame({"lon": lon[:6], "lat": lat[:6]}, index=index)
    np.testing.assert_array_equal(model.predict(frame).to_numpy(), plain)
    value, err = model.predict(frame, se=True)
    np.testing.assert_array_equal(err.to_numpy(), plain_se)

    station = xr.DataArray(lat[:6], dims="station", coords={"station": list("abcdef")})
    out = model.predict(station, xr.DataArray(lon[:6], dims="station"))
    assert isinstance(out, xr.DataArray) and out.dims == ("station",)
    assert list(out["station"].values) == list("abcdef") and out.attrs["units"] == "K"
    np.testing.assert_array_equal(out.values, plain)
    # Two 1-D axes broadcast to their grid, as xarray broadcasts.
    la = xr.DataArray([10.0, 20.0], dims="latitude", coords={"latitude": [10.0, 20.0]})
    lo = xr.DataArray([0.0, 5.0, 9.0], dims="longitude", coords={"longitude": [0.0, 5.0, 9.0]})
    g = model.predict(la, lo)
    assert g.dims == ("latitude", "longitude")
    # (the grid sums by the band routine: equal to rounding)
    np.testing.assert_allclose(g.values, model.grid(lat=[10.0, 20.0], lon=[0.0, 5.0, 9.0]).values,
                               rtol=1e-12, atol=1e-14)
    with pytest.raises(ValueError, match="different indexes"):
        model.predict(s_lat, pd.Series(lon[:6]))


def test_grid_takes_the_callers_axes_and_aligns(model):
    # A reanalysis-like cube: float32 axes named latitude/longitude, north
    # to south, longitudes 0..360, a time axis.
    lat = np.arange(90, -91, -15, dtype=np.float32)
    lon = np.arange(0, 360, 30, dtype=np.float32)
    era = xr.DataArray(np.ones((2, lat.size, lon.size)), dims=("time", "latitude", "longitude"),
                       coords={"time": [0, 1],
                               "latitude": ("latitude", lat, {"units": "degrees_north"}),
                               "longitude": lon})
    plain = model.grid(lat=lat.astype(float), lon=lon.astype(float))
    for g in (model.grid(like=era), model.grid(lat=era.latitude, lon=era.longitude)):
        assert g.dims == ("latitude", "longitude") and g.name == "t2m"
        assert g["latitude"].dtype == np.float32
        assert g["latitude"].attrs == {"units": "degrees_north"}
        np.testing.assert_array_equal(g.values, plain.values)
        diff = era - g
        assert diff.dims == ("time", "latitude", "longitude") and diff.shape == era.shape
        np.testing.assert_array_equal(diff.isel(time=1).values, 1 - plain.values)
    ds = model.grid(like=era, se=True)
    assert isinstance(ds, xr.Dataset) and set(ds.data_vars) == {"t2m", "t2m_se"}
    se = model.grid_se(lat=lat.astype(float), lon=lon.astype(float))
    np.testing.assert_array_equal(ds["t2m_se"].values, se.values)
    assert ds["t2m_se"].dims == ("latitude", "longitude")
    # Axes found by CF attributes when named otherwise.
    cf = xr.Dataset(coords={"y": ("y", [0.0, 10.0], {"standard_name": "latitude"}),
                            "x": ("x", [0.0, 10.0], {"units": "degrees_east"})})
    assert model.grid(like=cf).dims == ("y", "x")


@pytest.mark.parametrize("kwargs, message", [
    (dict(like=xr.DataArray([1.0], dims="t", coords={"t": [0.0]})), "no latitude coordinate"),
    (dict(like=xr.Dataset(coords={"lat": [0.0]}), lat=[0.0]), "not both"),
    (dict(lat=xr.DataArray([0.0], dims="p"), lon=xr.DataArray([0.0], dims="p")), "share"),
    (dict(se=True, band=1), "whole field"),
])
def test_grid_refusals(model, kwargs, message):
    with pytest.raises(ValueError, match=message):
        model.grid(30, **kwargs)


def test_html_repr(model):
    text = model._repr_html_()
    assert "<table>" in text and "t2m" in text and "residual RMS" in text and " K" in text


# -- progress through the logger ------------------------------------------------------

def test_progress_goes_to_the_logger_and_is_silent_by_default(data, caplog):
    lat, lon, y, _ = data
    code = ("import numpy as np, sphkern; rng = np.random.default_rng(0)\n"
            "lat, lon = rng.uniform(-60, 60, 300), rng.uniform(-180, 180, 300)\n"
            "for _ in range(2):\n"
            "    sphkern.fit(lat, lon, lat, levels=1, nodes=10, progress={p})\n")
    env = {**os.environ, "PYTHONPATH": str(REPO / "python")}
    quiet = subprocess.run([sys.executable, "-c", code.format(p=False)], capture_output=True,
                           text=True, env=env)
    loud = subprocess.run([sys.executable, "-c", code.format(p=True)], capture_output=True,
                          text=True, env=env)
    assert quiet.returncode == 0 and quiet.stderr == "", quiet.stderr
    assert loud.returncode == 0 and "sphkern: design and reduction" in loud.stderr, loud.stderr
    # One handler however often progress is asked for: each message once a fit.
    assert loud.stderr.count("sphkern: choosing centers") == 2, loud.stderr
    with caplog.at_level(logging.INFO, logger="sphkern"):
        sphkern.fit(lat, lon, y, **SMALL)
    assert any(r.name == "sphkern" and "choosing centers" in r.getMessage() for r in caplog.records)


def test_grid_coverage_hook_uses_the_models_distance(model):
    # The model measures its coverage (distance(lat, lon) in degrees); the
    # grid carries it at the caller's axes, a variable of its own with
    # coverage=True.
    lat = xr.DataArray([-30.0, 0.0, 45.0], dims="latitude", coords={"latitude": [-30.0, 0.0, 45.0]})
    lon = np.array([0.0, 90.0])
    ds = model.grid(lat=lat, lon=lon, coverage=True, se=True)
    assert set(ds.data_vars) == {"t2m", "t2m_se", "distance"}
    LAT, LON = np.meshgrid(lat.values, lon, indexing="ij")
    np.testing.assert_allclose(ds["distance"].values, model.distance(LAT, LON))
    assert ds["distance"].dims == ("latitude", "lon")


def test_the_dask_model_takes_and_gives_labelled_data_too(data):
    # The same wrapping over the Dask model's lazy predictions and grids
    # (the synchronous scheduler: no cluster needed for the labels).
    dask = pytest.importorskip("dask", reason="python3-dask is not installed")
    import sphkern.dask as sd
    lat, lon, y, _ = data
    era = xr.DataArray(np.zeros((2, 3)), dims=("latitude", "longitude"),
                       coords={"latitude": [40.0, 50.0], "longitude": [0.0, 120.0, 240.0]})
    with dask.config.set(scheduler="synchronous"):
        m = sd.fit(lat, lon, y, **SMALL)
        plain = m.predict(lat[:4], lon[:4]).compute()
        index = list("wxyz")
        s = m.predict(pd.Series(lat[:4], index=index), pd.Series(lon[:4], index=index))
        assert isinstance(s, pd.Series) and list(s.index) == list("wxyz")
        np.testing.assert_array_equal(s.to_numpy(), plain)
        g = m.grid(like=era)
        assert g.dims == ("latitude", "longitude") and (era - g).shape == era.shape
        plain_grid = m.grid(lat=[40.0, 50.0], lon=[0.0, 120.0, 240.0])
        np.testing.assert_array_equal(g.values, plain_grid.values)
        assert set(m.grid(like=era, se=True).data_vars) == {"value", "value_se"}
