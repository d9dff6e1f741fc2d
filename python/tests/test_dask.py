"""sphkern.dask on LocalClusters of worker processes bound to 127.0.0.1.

The truths: the in-memory functions (the same rows and grid points give the
same bits), the in-memory fit (the same centers, coefficients to a stated
tolerance), and an undisturbed run (a worker killed mid-fit changes
nothing).  Every cluster is closed by its fixture or its with-block.
"""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

try:
    import dask
    import dask.array as da
    import distributed
    from distributed import Client
except ImportError as missing:  # pragma: no cover - Dask is installed by install-deps.sh
    pytest.skip(f"Dask is not installed ({missing}): install python3-dask and "
                "python3-distributed", allow_module_level=True)

import sphkern
import sphkern._pipeline as pl
import sphkern.dask as sd

pytestmark = pytest.mark.pipeline

U = np.finfo(float).eps / 2  # unit roundoff
THIS_PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _cluster(n_workers, **kwargs):
    # Processes, one thread each, every socket on the loopback address.
    return sd.local_cluster(n_workers, 1, **kwargs)


@pytest.mark.parametrize("address", ["host", "dashboard_address", "worker_dashboard_address"])
def test_local_cluster_keeps_every_socket_on_the_loopback_address(address):
    with pytest.raises(ValueError, match=f"{address}='0.0.0.0'.*127.0.0.1 only"):
        sd.local_cluster(1, **{address: "0.0.0.0"})


@pytest.fixture(scope="module", autouse=True)
def _environment_restored():
    # Starting a nanny writes its workers' settings (OPENBLAS_NUM_THREADS=1,
    # OMP_NUM_THREADS=1, ...) into this process's own environment, where
    # every later subprocess of the test run would inherit them.  Set up
    # before and torn down after every cluster of this module.
    saved = dict(os.environ)
    yield
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture(scope="module")
def client():
    with _cluster(3) as cluster, Client(cluster) as c:
        yield c


def _observations(rng, n):
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-200, 200, n)  # some outside [-180, 180]: wrapped, never rejected
    y = 3 * np.sin(np.radians(lat)) + np.cos(np.radians(2 * lon)) + 0.1 * rng.standard_normal(n)
    return lat, lon, y


def _reduced_in_memory(model, lat, lon, y, w=None):
    """R_aug of an in-memory model's observations, to measure the
    condition of its system."""
    lon = pl.wrap_longitude(lon)
    return pl.reduce_observations(lat * pl.RADIANS_PER_DEGREE, lon * pl.RADIANS_PER_DEGREE,
                                  y - model.mean, w, model._centers, model.h)


def _regularised_condition(R_aug, lam):
    s = np.linalg.svd(R_aug[:-1, :-1], compute_uv=False)
    return (s.max() ** 2 + lam ** 2) / (s.min() ** 2 + lam ** 2)


@pytest.fixture(scope="module")
def fitted(client):
    rng = np.random.default_rng(16)
    lat, lon, y = _observations(rng, 6000)
    # The fixed resolution: the model the prediction tests read, made once.
    model = sd.fit(da.from_array(lat, chunks=1300), da.from_array(lon, chunks=1300),
                   da.from_array(y, chunks=1300), client=client, chunk_rows=1300,
                   resolution="fixed",
                   name="temperature", units="K")
    return model, (lat, lon, y)


# -- blocks ------------------------------------------------------------------------------

def test_design_blocks_equal_the_in_memory_matrix_bit_for_bit(client, rng):
    clat, clon = rng.uniform(-1.5, 1.5, 37), rng.uniform(-3, 3, 37)
    lev, h = rng.integers(1, 4, 37), [0.5, 0.75, 0.875]
    olat, olon = rng.uniform(-1.5, 1.5, 1001), rng.uniform(-3, 3, 1001)
    lazy = sd.design_matrix(clat, clon, da.from_array(olat, chunks=(300, 1, 400, 300)),
                            da.from_array(olon, chunks=(300, 1, 400, 300)), lev, h)
    assert lazy.chunks == ((300, 1, 400, 300), (37,))
    whole = sphkern.design_matrix(clat, clon, olat, olon, lev, h).matrix
    assert np.array_equal(lazy.compute().view(np.uint64), whole.view(np.uint64))


def test_grid_tiles_equal_the_in_memory_band_sums_bit_for_bit(client, rng):
    nc = 50
    clat, clon = rng.uniform(-1.5, 1.5, nc), rng.uniform(-3, 3, nc)
    coef, lev, wt = rng.standard_normal(nc), rng.integers(1, 4, nc), rng.integers(0, 5, nc)
    h = [0.5, 0.75, 0.875]
    glat, glon = np.linspace(-1.5, 1.5, 23), np.linspace(-3.1, 3.1, 41)
    for llo, lhi in [(0, 3), (1, 2), (2, 2)]:
        field, wsum = sd.band_sums(glat, glon, clat, clon, coef, lev, h, weights=wt,
                                   llo=llo, lhi=lhi, tile=(7, 10))
        assert field.shape == (23, 41) and field.chunks == ((7, 7, 7, 2), (10, 10, 10, 10, 1))
        want = sphkern.band_sums(glat, glon, clat, clon, coef, lev, h, weights=wt,
                                 llo=llo, lhi=lhi)
        # The numpy layer gives (nlon, nlat) or (nlat, nlon); the Dask one (nlat, nlon).
        orient = (lambda a: a.T) if want.field.shape == (41, 23) else (lambda a: a)
        got_f, got_w = dask.compute(field, wsum)
        assert np.array_equal(got_f.view(np.uint64), orient(want.field).view(np.uint64))
        assert np.array_equal(got_w.view(np.uint64), orient(want.weight_sum).view(np.uint64))


def test_lazy_objects_compute_nothing_until_asked(fitted):
    model, (lat, lon, _) = fitted

    def refuse(*args, **kwargs):
        raise AssertionError("something was computed")

    points = da.from_array(lat[:500], chunks=100)
    with dask.config.set(scheduler=refuse):
        sd.design_matrix([0.1], [0.2], points, points, [1], [0.5])
        sd.band_sums([0.1, 0.2], [0.3], [0.1], [0.2], [1.0], [1], [0.5])
        value, se = model.predict(points, da.from_array(lon[:500], chunks=100), se=True)
        grid, grid_se, bands = model.grid(10.0), model.grid_se(10.0), model.bands(30.0)
        everything = model.dataset(10.0, se=True)
        residuals = model.residuals
        with pytest.raises(AssertionError, match="something was computed"):
            value.compute()
    assert isinstance(grid.data, da.Array) and isinstance(grid_se.data, da.Array)
    assert isinstance(residuals, da.Array)
    assert all(isinstance(v.data, da.Array) for v in everything.data_vars.values()
               if v.dims == ("lat", "lon"))


# -- the fit -----------------------------------------------------------------------------

# Coefficient tolerance.  Both fits reduce [sqrt(w) X | sqrt(w) y] by
# Householder QR, in memory in blocks of 2048 rows, here in chunks merged up
# another tree: each R_aug is the exact triangle of a matrix within a few
# u ||A|| of the true one, so the coefficients of the regularised system
# (R'R + lam^2 I) c = R'z agree to about u times its condition number.  We
# allow 100 u kappa (kappa measured on the case); with lam chosen by GCV the
# golden-section search may also end a step apart (its width is 1e-6 in
# log10 lam), so lam agrees to 1e-6 relative and the coefficients to that
# times their sensitivity, bounded generously by 1e-5 relative.
@pytest.mark.parametrize("case", ["gcv", "weights_fixed_lam", "energy", "radians_explicit"])
def test_distributed_fit_equals_the_in_memory_fit(client, rng, case):
    lat, lon, y = _observations(rng, 5000)
    w = rng.uniform(0.5, 2.0, y.size) if case == "weights_fixed_lam" else None
    # The fixed resolution (the level choice through Dask has tests of its own).
    options = {"gcv": {}, "weights_fixed_lam": {"lam": 0.3}, "energy": {"lam": 0.3, "G": 0.05},
               "radians_explicit": {"lam": 0.3, "degrees": False, "levels": 2,
                                    "centers": (np.radians(lat[:300:3]), np.radians(lon[:300:3]),
                                                1 + np.arange(100) % 2)}}[case]
    options["resolution"] = "fixed"
    if options.get("degrees") is False:
        lat, lon = np.radians(lat), np.radians(lon)
    want = sphkern.fit(lat, lon, y, weights=w, **options)
    chunks = (1700, 1300, 2000)
    got = sd.fit(*[da.from_array(a, chunks=(chunks,)) for a in (lat, lon, y)],
                 weights=None if w is None else da.from_array(w, chunks=(chunks,)),
                 client=client, **options)
    assert np.array_equal(got.chosen.index, want._centers.index)
    assert np.array_equal(got.chosen.lat_rad, want._centers.lat_rad)
    assert np.array_equal(got.chosen.level, want._centers.level)
    assert got.mean == pytest.approx(want.mean, rel=1e-14)
    scale = np.max(np.abs(want.coef))
    if "lam" not in options:
        assert got.lam_by_gcv and got.lam == pytest.approx(want.lam, rel=1e-6)
        assert np.max(np.abs(got.coef - want.coef)) <= 1e-5 * scale
        np.testing.assert_allclose(got.gcv["score"], want.gcv["score"], rtol=1e-9)
    else:
        deg = options.get("degrees", True)
        R = _reduced_in_memory(want, lat if deg else np.degrees(lat),
                               lon if deg else np.degrees(lon), y, w)
        kappa = _regularised_condition(R, options["lam"])
        assert got.lam == options["lam"]
        assert np.max(np.abs(got.coef - want.coef)) <= 100 * U * kappa * scale
    assert got.edf == pytest.approx(want.edf, rel=1e-8)


# One mean, one tree: chunks of the in-memory fit's leaves (leaf_rows) and
# the default split_every make the same leaves, merged in the same order,
# from the same mean, so every bit agrees.  The first case has more leaves
# than a merge round holds (two rounds, an odd last group), the second the
# energy penalty on radians.  The mean is exact, so any other chunking
# gives its bits too.
@pytest.mark.parametrize("case", ["weighted_gcv_two_rounds", "energy_radians", "data_support"])
def test_dask_fit_on_the_in_memory_leaves_gives_its_bits(client, rng, case):
    if case == "weighted_gcv_two_rounds":
        n, options = 66 * pl.BLOCK_ROWS + 123, {"levels": 1, "nodes": 40}
    elif case == "data_support":  # two levels given: the data's support rule, no choice
        n, options = 5 * pl.BLOCK_ROWS + 7, {"levels": 2, "resolution": "data"}
    else:
        n, options = 9 * pl.BLOCK_ROWS + 5, {"levels": 2, "nodes": 20, "lam": 0.2, "G": 0.01,
                                             "degrees": False}
    lat, lon, y = _observations(rng, n)
    w = rng.uniform(0.5, 2.0, n) if case == "weighted_gcv_two_rounds" else None
    if options.get("degrees") is False:
        lat, lon = np.radians(lat), np.radians(lon)
    want = sphkern.fit(lat, lon, y, weights=w, threads=3, **options)
    rows = pl.leaf_rows(want.p)
    if case == "weighted_gcv_two_rounds":
        assert -(-n // rows) > pl.round_leaves(want.p)
    got = sd.fit(lat, lon, y, weights=w, chunk_rows=rows, client=client, **options)
    assert got.mean == want.mean
    for name in ("coef", "gcv_lam", "gcv_score", "root"):
        assert np.array_equal(getattr(got.solution, name), getattr(want.solution, name)), name
    assert (got.lam, got.edf, got.rss) == (want.lam, want.edf, want.rss)
    _same_centers(got, want)
    assert got.settings == want.settings
    other = sd.fit(lat, lon, y, weights=w, chunk_rows=rows // 2 + 17, client=client, **options)
    assert other.mean == want.mean


# The solve is the in-memory fit's, run in this process: the BLAS on one
# thread, a large system's fixed column chunks shared by solve_threads
# cores.  So every count gives the in-memory bits on the same triangle
# (the in-memory leaves), here through the chunked path (its threshold
# lowered below these few hundred centers), the level choice's included.
@pytest.mark.parametrize("case", ["gcv", "energy", "level_choice"])
def test_the_solve_has_the_in_memory_bits_on_any_solve_threads(client, monkeypatch, case):
    monkeypatch.setattr(pl, "SOLVE_SINGLE_THREAD", 64)
    rng = np.random.default_rng(7)
    if case == "level_choice":
        lat, lon, y, w = _regional(rng, 1500)
        options = {"resolution": "data", "time_budget": None}
    else:
        (lat, lon, y), w = _observations(rng, 2 * pl.BLOCK_ROWS + 7), None
        options = {"resolution": "fixed", "levels": 2}
        if case == "energy":
            options.update(lam=0.2, G=0.01)
    want = sphkern.fit(lat, lon, y, weights=w, threads=3, **options)
    assert want.p + 1 > pl.SOLVE_SINGLE_THREAD
    for cores in (1, 4):
        got = sd.fit(lat, lon, y, weights=w, chunk_rows="leaves", solve_threads=cores,
                     client=client, **options)
        for name in ("coef", "root", "gcv_score"):
            assert np.array_equal(getattr(got.solution, name), getattr(want.solution, name)), \
                (cores, name)
        assert (got.lam, got.edf, got.rss) == (want.lam, want.edf, want.rss)


# -- the resolution from the data ---------------------------------------------------------
# The level choice is the in-memory one, each of its reductions the Dask tree:
# on the in-memory leaves every triangle, and so every GCV score, has the
# in-memory bits, and so does every choice made from them.

FIXTURES = os.path.join(os.path.dirname(THIS_PYTHON_DIR), "tests", "fixtures")


def _choice(model):
    ch = model.level_choice
    return ch.levels, ch.tried, ch.gcv, ch.centers, ch.stopped


def _same_centers(got, want):
    for name in ("index", "lat_deg", "lon_deg", "level"):
        assert np.array_equal(getattr(got._centers, name), getattr(want._centers, name)), name


def test_dask_fit_makes_the_resolution_fixture_choices(client):
    # The fixture every host is tested against (tests/fixtures/README.md).
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "make_fixture", os.path.join(FIXTURES, "make_resolution_fixture.py"))
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    options = {k: v for k, v in maker.OPTIONS.items() if k != "threads"}
    lat, lon, y = np.loadtxt(os.path.join(FIXTURES, "resolution_data.csv"), delimiter=",",
                             skiprows=1).T
    rows = [line.split(",") for line in
            open(os.path.join(FIXTURES, "resolution_expected.csv")).read().splitlines()[1:]]
    e = {}
    for kind, level, la, lo, value in rows:
        e.setdefault(kind, []).append((level, la, lo, value))
    want = sphkern.fit(lat, lon, y, threads=2, **options)
    # One chunk: the in-memory fit's one leaf, so its bits; then chunks of 400
    # (another tree): the same choices, scores and coefficients to rounding.
    one = sd.fit(lat, lon, y, client=client, **options)
    assert _choice(one) == _choice(want)
    _same_centers(one, want)
    assert np.array_equal(one.coef, want.coef) and one.lam == want.lam
    chunked = sd.fit(*[da.from_array(a, chunks=400) for a in (lat, lon, y)], client=client,
                     **options)
    got, ch = chunked.level_choice, want.level_choice
    assert (got.levels, got.tried, got.centers, got.stopped) == \
        (ch.levels, ch.tried, ch.centers, ch.stopped)
    np.testing.assert_allclose(got.gcv, ch.gcv, rtol=1e-12)
    _same_centers(chunked, want)
    assert np.max(np.abs(chunked.coef - want.coef)) <= 1e-8 * np.max(np.abs(want.coef))
    # The recorded choices (as the R and demo tests read them).
    ch = one.level_choice
    assert ch.levels == int(e["levels"][0][3]) and ch.stopped == e["stopped"][0][3]
    assert list(ch.centers) == [int(r[3]) for r in e["candidate_centers"]]
    np.testing.assert_allclose(ch.gcv, [float(r[3]) for r in e["gcv"]], rtol=1e-9)
    cs = one._centers
    np.testing.assert_array_equal(np.c_[cs.lat_deg, cs.lon_deg, cs.level],
                                  [[float(r[1]), float(r[2]), int(r[0])] for r in e["center"]])
    # The coverage of the gathered places: the in-memory radius and
    # distances, NaN beyond it with extrapolate=False, lazily.
    assert one.coverage.fraction == float(e["covered_fraction"][0][3])
    assert one.coverage.radius_deg == want.coverage.radius_deg
    plat, plon = [float(r[1]) for r in e["distance_deg"]], [float(r[2]) for r in e["distance_deg"]]
    np.testing.assert_allclose(one.distance(plat, plon), [float(r[3]) for r in e["distance_deg"]],
                               rtol=1e-12)
    want_value, want_se = want.predict(plat, plon, se=True, extrapolate=False)
    value, se = one.predict(plat, plon, se=True, extrapolate=False)
    assert isinstance(value, da.Array)
    value, se = dask.compute(value, se)
    assert np.isnan(value).tolist() == np.isnan(want_value).tolist() == [False, True, True]
    np.testing.assert_allclose(value, want_value, rtol=1e-12)
    np.testing.assert_allclose(se, want_se, rtol=1e-12)
    want_grid = want.grid(5.0, extrapolate=False)
    grid = one.grid(5.0, tile=(7, 11), extrapolate=False)
    assert np.array_equal(np.isnan(grid.values), np.isnan(want_grid.values))
    assert np.array_equal(grid["distance"].values, want_grid["distance"].values)
    assert grid.attrs["coverage_radius"] == want_grid.attrs["coverage_radius"]
    assert "levels chosen     4" in one.summary()


def _regional(rng, n):
    lat = np.degrees(np.arcsin(rng.uniform(np.sin(np.radians(-40)), np.sin(np.radians(-10)), n)))
    lon = rng.uniform(110, 155, n)
    la, lo = np.radians(lat), np.radians(lon)
    y = np.sin(4 * la) * np.cos(3 * lo) + 0.4 * np.sin(9 * lo) * np.cos(7 * la)
    return lat, lon, y + 0.05 * rng.standard_normal(n), rng.uniform(0.5, 2.0, n)


# A weighted regional network over several leaves (chunk_rows="leaves": each
# reduction on its own number of centers' leaves), stopped by GCV and by each
# budget as the in-memory choice stops.  The time budget is one no reduction
# can keep: the first round then reduces one level and stops.
@pytest.mark.parametrize("budgets, stopped, levels", [
    ({"time_budget": None, "memory_budget": 100 * 10 ** 6}, "gcv", 4),
    ({"time_budget": None, "memory_budget": 20 * 10 ** 6}, "memory", 4),
    ({"time_budget": 1e-9}, "time", 1),
])
def test_regional_level_choice_on_the_in_memory_leaves_gives_its_bits(client, budgets, stopped,
                                                                      levels):
    lat, lon, y, w = _regional(np.random.default_rng(5), 3 * pl.BLOCK_ROWS + 111)
    want = sphkern.fit(lat, lon, y, weights=w, resolution="data", threads=3, **budgets)
    got = sd.fit(lat, lon, y, weights=w, resolution="data", chunk_rows="leaves", client=client,
                 **budgets)
    assert (want.level_choice.stopped, want.level_choice.levels) == (stopped, levels)
    assert _choice(got) == _choice(want)
    _same_centers(got, want)
    assert np.array_equal(got.coef, want.coef)
    assert (got.lam, got.edf, got.rss, got.mean) == (want.lam, want.edf, want.rss, want.mean)
    assert got.settings == want.settings
    if stopped == "gcv":
        assert got.chunk_rows == pl.leaf_rows(425) < y.size  # the last reduction had 4 leaves


# With the energy penalty each prefix's solve takes the leading block of the
# kernel covariance: the C++ demo's choice on the shared small fixture
# (--nodes 12 --gram 1, tests/fixtures/README.md), and every score that of
# the in-memory fit of its level count (to rounding: a prefix's triangle
# against a reduction of its own).
def test_level_choice_with_the_energy_penalty_is_the_demos(client):
    lat, lon, y = np.loadtxt(os.path.join(FIXTURES, "fit_small.csv"), delimiter=",",
                             skiprows=1).T
    levels = np.loadtxt(os.path.join(FIXTURES, "fit_small_demo_gram_levels.csv"), delimiter=",",
                        skiprows=1)
    centers = np.loadtxt(os.path.join(FIXTURES, "fit_small_demo_gram_choice.csv"), delimiter=",",
                         skiprows=1)
    options = dict(resolution="data", nodes=12, G=1.0)
    got = sd.fit(da.from_array(lat, chunks=100), da.from_array(lon, chunks=100),
                 da.from_array(y, chunks=100), client=client, **options)
    ch = got.level_choice
    assert ch.tried == tuple(levels[:, 0]) and ch.centers == tuple(levels[:, 1])
    assert ch.levels == levels[levels[:, 3] == 1, 0][0] and ch.stopped == "gcv"
    np.testing.assert_allclose(ch.gcv, levels[:, 2], rtol=1e-9)
    cs = got._centers
    assert np.array_equal(np.c_[cs.lat_deg, cs.lon_deg, cs.level], centers[:, :3])
    assert np.max(np.abs(got.coef - centers[:, 4])) <= 1e-9
    for k, score in zip(ch.tried, ch.gcv):
        one = sphkern.fit(lat, lon, y, levels=k, **options)
        assert score == pytest.approx(sphkern.pipeline.gcv_score(one.q, one.edf, one.rss),
                                      rel=1e-10)


@pytest.mark.parametrize("option, message", [
    (dict(resolution="auto"), r"resolution='auto' must be 'fixed' or 'data'"),
    (dict(resolution="fixed", shift=1), r"shift= is for resolution='data'"),
    (dict(resolution="data", nodes=[40, 160, 640]), r"give nodes as one count"),
    (dict(resolution="data", support=-1.0), r"support=-1.0 must be a finite number >= 0"),
    (dict(time_budget=float("nan")), r"time_budget=nan must be seconds >= 0"),
    (dict(time_budget=-1), r"time_budget=-1 must be seconds >= 0"),
    (dict(time_budget="60"), r"time_budget must be a real number, got '60'"),
    (dict(memory_budget=True), r"memory_budget must be a real number, got True"),
    (dict(memory_budget=-5.0), r"memory_budget=-5.0 must be a finite number of bytes >= 0"),
])
def test_the_resolution_options_are_refused_as_in_memory(rng, option, message):
    lat, lon, y = _observations(rng, 500)
    for run in (sphkern.fit, sd.fit):
        with pytest.raises(ValueError, match=message):
            run(lat, lon, y, **option)
    # The default is the in-memory fit's, read from one place.
    import inspect
    assert inspect.signature(sd.fit).parameters["resolution"].default == \
        inspect.signature(sphkern.fit).parameters["resolution"].default


# Binning: each chunk sums its cells, the sums are added up cell by cell.  One
# chunk of observations (and the cells reduced on the in-memory leaves) gives
# the in-memory bits; chunks of 3000 add a cell's sums in another order.  With
# the resolution from the data the level choice runs on the cells, as in memory.
@pytest.mark.parametrize("fixed", [dict(cell=2.0, levels=2, resolution="fixed"),
                                   dict(cell=6.0, nodes=12, resolution="data", time_budget=None)])
def test_binned_dask_fit_is_the_in_memory_binned_fit(client, rng, fixed):
    lat, lon, y = _observations(rng, 20000)
    w = rng.uniform(0.5, 2.0, y.size)
    want = sphkern.fit(lat, lon, y, weights=w, **fixed)
    one = sd.fit(lat, lon, y, weights=w, chunk_rows="leaves", client=client, **fixed)
    assert (one.q, one.p, one.lam, one.rss, one.settings) == \
        (want.q, want.p, want.lam, want.rss, want.settings)
    if fixed["resolution"] == "data":
        assert _choice(one) == _choice(want)
    _same_centers(one, want)
    assert np.array_equal(one.coef, want.coef)
    assert one.coverage.radius_deg == want.coverage.radius_deg
    # The fitted field at the cells, as in memory.
    np.testing.assert_allclose(one.fitted.compute(), want.fitted, rtol=0, atol=1e-12)
    chunked = sd.fit(*[da.from_array(a, chunks=3000) for a in (lat, lon, y)],
                     weights=da.from_array(w, chunks=3000), client=client, **fixed)
    assert np.array_equal(chunked._centers.index, want._centers.index)
    np.testing.assert_allclose(chunked._centers.lat_deg, want._centers.lat_deg, rtol=0,
                               atol=1e-12)
    assert chunked.rss == pytest.approx(want.rss, rel=1e-10)
    assert np.max(np.abs(chunked.coef - want.coef)) <= 1e-8 * np.max(np.abs(want.coef))


def test_fit_from_a_csv_dataframe_matches_the_arrays(client, fitted, tmp_path):
    model, (lat, lon, y) = fitted
    path = tmp_path / "obs.csv"
    np.savetxt(path, np.column_stack([lat, lon, y]), delimiter=",", header="lat,lon,value",
               comments="", fmt="%.17g")
    frame = sd.read_observations(str(path), blocksize=60_000)
    assert frame.npartitions > 1
    got = sd.fit(data=frame, client=client, resolution="fixed")
    assert np.array_equal(got.chosen.index, model.chosen.index)
    assert got.lam == pytest.approx(model.lam, rel=1e-6)
    assert np.max(np.abs(got.coef - model.coef)) <= 1e-5 * np.max(np.abs(model.coef))


def test_predictions_and_grids_equal_the_in_memory_model(client, fitted, tmp_path):
    model, (lat, lon, y) = fitted
    xr = pytest.importorskip("xarray", reason="xarray (python3-xarray) is not installed")
    # The in-memory model of the same centers and coefficients.
    memory = sphkern._model.FittedModel(
        plan=model.plan, h=model.h, centers_=model.chosen, solution=model.solution,
        mean=model.mean, obs=model._obs, settings=model.settings, threads=2, name=model.name,
        units=model.units)
    memory._coverage_args = model._coverage_args
    plat, plon = lat[:777], lon[:777]
    value, se = model.predict(da.from_array(plat, chunks=200), da.from_array(plon, chunks=200),
                              se=True)
    value, se = dask.compute(value, se)
    want_value, want_se = memory.predict(plat, plon, se=True)
    np.testing.assert_allclose(value, want_value, rtol=0, atol=1e-12)
    np.testing.assert_allclose(se, want_se, rtol=1e-12)
    np.testing.assert_allclose(model.predict(plat, plon, band=(1, 3)).compute(),
                               memory.predict(plat, plon, band=(1, 3)), rtol=0, atol=1e-12)
    np.testing.assert_allclose(model.residuals.compute(), y - memory.predict(lat, lon),
                               rtol=0, atol=1e-12)

    grid = model.grid(15.0, tile=(5, 7))
    want = memory.grid(15.0)
    assert grid.dims == want.dims and grid.name == want.name
    assert grid.attrs.keys() == want.attrs.keys()
    assert all(np.array_equal(grid.attrs[k], want.attrs[k]) for k in want.attrs)
    assert np.array_equal(grid["lat"], want["lat"]) and np.array_equal(grid["lon"], want["lon"])
    assert np.array_equal(grid.values, want.values)  # sbf_ by tiles: the same bits
    # The coverage from the places gathered for the center choice, as lazy tiles.
    assert isinstance(grid["distance"].data, da.Array)
    assert np.array_equal(grid["distance"].values, want["distance"].values)
    np.testing.assert_allclose(model.grid_se(15.0, tile=(5, 7)).values, memory.grid_se(15.0).values,
                               rtol=1e-12)
    bands, want_bands = model.bands(15.0, tile=(4, 9)).compute(), memory.bands(15.0)
    for name in want_bands.data_vars:
        assert np.array_equal(bands[name].values, want_bands[name].values)

    model.to_netcdf(tmp_path / "fit.nc", 15.0, se=True)
    model.to_zarr(tmp_path / "fit.zarr", 15.0)
    with xr.open_dataset(tmp_path / "fit.nc") as nc, xr.open_zarr(tmp_path / "fit.zarr") as zarr:
        for back in (nc, zarr):
            assert np.array_equal(back[model.name].values, want.values)
            assert back.attrs["sphkern_centers"] == model.p
        np.testing.assert_allclose(nc[f"{model.name}_se"].values, memory.grid_se(15.0).values,
                                   rtol=1e-12)
    assert [p.name for p in tmp_path.iterdir()] == sorted(["fit.nc", "fit.zarr", "obs.csv"]) or \
        not any(p.name.endswith(".partial") for p in tmp_path.iterdir())
    assert "(on Dask)" in model.summary() and repr(model).startswith("<sphkern.dask.DaskFit")


@pytest.mark.parametrize("change, message", [
    (lambda lat, lon, y, w: (lat, lon, np.where(np.arange(y.size) == 1234, np.nan, y), w),
     r"non-finite values in 1 row\(s\), the first row 1235 \(pass dropna=True"),
    (lambda lat, lon, y, w: (np.where(np.arange(y.size) >= 4000, 95.0, lat), lon, y, w),
     r"lat outside \[-90, 90\] degrees in 1000 row\(s\), the first row 4001 \(value 95.0\)"),
    (lambda lat, lon, y, w: (lat, lon, y, np.where(np.arange(y.size) == 7, 0.0, 1.0)),
     r"weights must be > 0: 1 row\(s\), the first row 8 are not"),
    (lambda lat, lon, y, w: (lat, lon[:-1], y, w),
     r"lat, lon, values must have the same length: lat has 5000, lon has 4999"),
    (lambda lat, lon, y, w: (lat, lon, np.ma.masked_array(y, mask=np.arange(y.size) == 2000), w),
     r"masked or non-finite values in 1 row\(s\), the first row 2001 \(pass dropna=True"),
])
def test_bad_observations_are_refused_naming_the_row(client, rng, change, message):
    lat, lon, y = _observations(rng, 5000)
    lat, lon, y, w = change(lat, lon, y, None)
    with pytest.raises(ValueError, match=message):
        sd.fit(lat, lon, y, weights=w, client=client, chunk_rows=1500)
    # The in-memory fit says the same.
    with pytest.raises(ValueError, match=message):
        sphkern.fit(lat, lon, y, weights=w)


def test_dropna_drops_the_rows_the_in_memory_fit_drops(client, rng):
    lat, lon, y = _observations(rng, 4000)
    y[[5, 1999, 3000]] = np.nan
    lon[17] = np.inf
    got = sd.fit(da.from_array(lat, chunks=900), da.from_array(lon, chunks=900),
                 da.from_array(y, chunks=900), dropna=True, lam=0.3, client=client,
                 resolution="fixed")
    want = sphkern.fit(lat, lon, y, dropna=True, lam=0.3, resolution="fixed")
    assert got.q == want.q == 3996 and got.settings["dropped"] == 4
    assert np.array_equal(got.chosen.index, want._centers.index)
    np.testing.assert_allclose(got.coef, want.coef, rtol=0, atol=1e-9 * np.abs(want.coef).max())
    # Masked entries are missing values too, in a Dask array of masked
    # chunks as in a numpy masked array: never the numbers under the mask.
    hidden = np.where(np.isfinite(y), y, 1e20)
    masked = da.ma.masked_array(da.from_array(hidden, chunks=900), mask=~np.isfinite(y))
    got = sd.fit(da.from_array(lat, chunks=900), da.from_array(lon, chunks=900), masked,
                 dropna=True, lam=0.3, client=client, resolution="fixed")
    assert got.q == 3996
    np.testing.assert_allclose(got.coef, want.coef, rtol=0, atol=1e-9 * np.abs(want.coef).max())
    # After the drops, a row is named as the caller numbers it (1-based).
    w = np.ones(y.size)
    w[2500] = 0.0
    for run in (sd.fit, sphkern.fit):
        with pytest.raises(ValueError, match=r"weights must be > 0: 1 row\(s\), the first row "
                                             r"2501 are not"):
            run(lat, lon, y, weights=w, dropna=True, lam=0.3)


@pytest.mark.parametrize("option, message", [
    (dict(chunk_rows=-5), r"chunk_rows=-5 must be a number of observations >= 1"),
    (dict(chunk_rows=2.5), r"chunk_rows must be an integer, got 2.5"),
    (dict(block_bytes=0), r"block_bytes=0.0 must be > 0"),
    (dict(thin=None), r"thin must be a real number, got None"),
    (dict(h="0.5"), r"h must be a sequence of numbers in \[0, 1\), got the string '0.5'"),
    (dict(split_every=1), r"split_every=1 must be at least 2"),
    (dict(cell=0.0, resolution="fixed"), r"cell=0.0 must be a number of degrees in \(0, 10\]"),
    (dict(chunk_rows="auto"), r"chunk_rows must be an integer"),
    (dict(solve_threads=0), r"solve_threads=0 must be >= 1"),
    (dict(solve_threads=2.0), r"solve_threads must be an integer, got 2.0"),
])
def test_bad_options_of_the_dask_fit_are_named(rng, option, message):
    lat, lon, y = _observations(rng, 500)
    with pytest.raises(ValueError, match=message):
        sd.fit(lat, lon, y, **option).R_aug


def test_dask_grids_and_the_client_check_memory_first(fitted, monkeypatch):
    model, (lat, lon, y) = fitted
    monkeypatch.setattr(sphkern._checks, "available_memory", lambda: 64 * 2**20)
    # The lazy grid's axes alone would be 4 GB at this step.
    with pytest.raises(ValueError, match=r"grid needs .* nlat=180000001, nlon=360000001, more "
                                         r"than .* available; step >= [0-9.]+ degrees fits"):
        model.grid(1e-6)
    # Without a distributed client the reduction runs in this process.
    with dask.config.set(scheduler="threads"):
        with pytest.raises(ValueError, match=r"the Dask fit in this process needs .* smaller "
                                             r"chunks \(chunk_rows, block_bytes\)"):
            sd.fit(lat, lon, y, nodes=80, chunk_rows=5000, resolution="fixed")


def test_parquet_without_an_engine_says_so(tmp_path):
    import importlib.util
    if importlib.util.find_spec("pyarrow") or importlib.util.find_spec("fastparquet"):
        pytest.skip("a Parquet engine is installed here")
    with pytest.raises(ImportError, match="needs pyarrow or fastparquet.*Debian bookworm"):
        sd.read_observations(str(tmp_path / "obs.parquet"))


def test_import_without_dask_says_what_to_install():
    # A child interpreter in which "import dask" fails.
    code = ("import sys; sys.modules['dask'] = None; sys.path.insert(0, %r)\n"
            "try:\n    import sphkern.dask\nexcept ImportError as e:\n    print(e)\n" % THIS_PYTHON_DIR)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "sphkern.dask needs Dask, which is not installed: install Debian's python3-dask" \
        in out.stdout, out.stderr


def test_the_readme_example_runs_as_written(tmp_path):
    from pathlib import Path
    # The Dask page's first example (the README points there).
    readme = Path(THIS_PYTHON_DIR).parent / "docs" / "dask.md"
    text = readme.read_text()
    start = text.index("## A fit on a local cluster")
    section = text[start:text.index("\n## ", start + 1)]
    example = section.split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "example.py").write_text(example)
    env = dict(os.environ, PYTHONPATH=THIS_PYTHON_DIR, TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-3000:]
    first = run.stdout.splitlines()[0]
    assert first.startswith("<sphkern.dask.DaskFit 'anomaly': 2000 observations, ")


# -- where the workers are ---------------------------------------------------------------

def test_every_worker_finds_the_library_this_process_finds(client):
    found = sd.check_workers(client)
    assert len(found) == 3 and set(found.values()) == {sphkern.library_path()}


def test_a_worker_without_the_library_gets_the_stated_message(rng):
    nowhere = "/nonexistent/libsphkern.so"
    with _cluster(1, env={"SPHKERN_LIBRARY": nowhere}) as cluster, Client(cluster) as c:
        with pytest.raises(sd.WorkerLibraryError) as failure:
            sd.check_workers(c)
        text = str(failure.value)
        assert "1 of 1 Dask workers cannot load libsphkern" in text
        assert f"SPHKERN_LIBRARY={nowhere}: no such file" in text
        assert "or start the workers with SPHKERN_LIBRARY set" in text
        lat, lon, y = _observations(rng, 100)
        with pytest.raises(sd.WorkerLibraryError):
            sd.fit(lat, lon, y, client=c)
        # A task sent without the check fails on the worker, naming it, with
        # the loader's own list of places.
        lazy = sd.design_matrix([0.1], [0.2], da.from_array(np.radians(lat), chunks=50),
                                da.from_array(np.radians(lon), chunks=50), [1], [0.5])
        with pytest.raises(sd.WorkerLibraryError,
                           match=r"the Dask worker tcp://127\.0\.0\.1:\d+ cannot load libsphkern, so "
                                 r"its task _design_block failed:\nsphkern: could not load"):
            c.compute(lazy).result()


def test_a_worker_killed_mid_fit_changes_nothing(rng):
    lat, lon, y = _observations(rng, 24000)
    arrays = [da.from_array(a, chunks=1500) for a in (lat, lon, y)]
    with _cluster(3) as cluster, Client(cluster) as c:
        undisturbed = sd.fit(*arrays, lam=0.5, client=c, chunk_rows=1500, resolution="fixed")
        pids = c.run(os.getpid)
        killed, result = [], {}

        def run():
            result["fit"] = sd.fit(*arrays, lam=0.5, client=c, chunk_rows=1500,
                                   resolution="fixed")

        worker = threading.Thread(target=run)
        worker.start()
        deadline = time.monotonic() + 60
        while not killed and worker.is_alive() and time.monotonic() < deadline:
            for address, keys in c.processing().items():
                if any("_reduce_leaf" in str(k) for k in keys) and address in pids:
                    os.kill(pids[address], signal.SIGKILL)  # a worker process this test started
                    killed.append(address)
                    break
            time.sleep(0.005)
        worker.join(120)
        assert killed, "the fit ended before a worker could be killed during its reduction"
        assert killed[0] not in c.scheduler_info()["workers"] or \
            c.run(os.getpid).get(killed[0]) != pids[killed[0]]
        disturbed = result["fit"]
    assert np.array_equal(disturbed.R_aug, undisturbed.R_aug)
    assert np.array_equal(disturbed.coef, undisturbed.coef)
