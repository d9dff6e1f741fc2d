# The Python fit (sphkern.fit) against truths computed another way: a known
# field recovered to its noise, the dense normal equations and posterior on a
# small case, the true-error minimiser for GCV, the C++ demo's centers, and
# the same bits for any thread count.
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sphkern
from sphkern import _pipeline as P

pytestmark = pytest.mark.pipeline

xr = pytest.importorskip("xarray", reason="python3-xarray is not installed")
pd = pytest.importorskip("pandas", reason="python3-pandas is not installed")

REPO = Path(__file__).resolve().parents[2]


def smooth_field(lat_deg, lon_deg):
    la, lo = np.radians(lat_deg), np.radians(lon_deg)
    return np.cos(la) * np.sin(2 * lo) + 0.5 * np.sin(la) ** 2 + 0.3 * np.cos(la) ** 2 * np.cos(3 * lo)


def scattered(rng, n, noise=0.05, field=smooth_field):
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    return lat, lon, field(lat, lon) + noise * rng.standard_normal(n)


def area_rms(da, truth):
    w = np.cos(np.radians(da["lat"].values))[:, None] * np.ones(da.shape)
    return math.sqrt(np.sum(w * (da.values - truth) ** 2) / np.sum(w))


@pytest.fixture(scope="module")
def known():
    rng = np.random.default_rng(20261222)
    lat, lon, y = scattered(rng, 4000)
    # The fixed resolution: these tests are of the model, its 840 centers
    # in 3 levels as the demo chooses them (the level choice has its own).
    return lat, lon, y, sphkern.fit(lat, lon, y, resolution="fixed")


def test_known_field_is_recovered_to_its_noise(known):
    lat, lon, y, m = known
    g = m.grid(2.0)
    LAT, LON = np.meshgrid(g["lat"], g["lon"], indexing="ij")
    error = area_rms(g, smooth_field(LAT, LON))
    # The field error is well below the noise (0.05) and the residuals are the noise.
    assert error < 0.02, error
    assert 0.04 < m.residual_rms < 0.055
    assert 0.04 < m.sigma < 0.06
    assert m.lam_by_gcv and m.gcv.shape == (61, 2)
    assert 0 < m.edf < m.p
    np.testing.assert_allclose(m.residuals, y - m.fitted)
    np.testing.assert_allclose(math.sqrt(np.mean(m.residuals ** 2)), m.residual_rms, rtol=1e-9)


def test_grid_predict_and_bands_agree(known):
    _, _, _, m = known
    g = m.grid(lat=[-60.0, 0.0, 45.5], lon=[-170.0, 10.0, 179.0, 200.0])
    LAT, LON = np.meshgrid(g["lat"], g["lon"], indexing="ij")
    np.testing.assert_allclose(m.predict(LAT, LON), g.values, atol=1e-12)
    b = m.bands(lat=g["lat"].values, lon=g["lon"].values)
    np.testing.assert_allclose(sum(b[v].values for v in b.data_vars) + m.mean, g.values, atol=1e-12)
    np.testing.assert_allclose(m.predict(LAT, LON, band=(1, 3)),
                               b["level_2"].values + b["level_3"].values, atol=1e-12)
    assert g.attrs["units"] == "1" and g["lat"].attrs["units"] == "degrees_north"
    assert g.attrs["sphkern_lam"] == m.lam
    # 200 degrees east is 160 west.
    np.testing.assert_allclose(g.values[:, 3], m.predict(g["lat"].values, -160.0), atol=1e-12)


def test_gcv_lands_near_the_true_error_minimiser():
    rng = np.random.default_rng(7)
    lat, lon, y = scattered(rng, 1500, noise=0.2)
    plan = P.plan_levels(2, 30)
    h = np.array([lp.h for lp in plan])
    cs = P.choose_centers(lat, lon, plan)
    ybar = y.mean()
    R = P.reduce_observations(np.radians(lat), np.radians(lon), y - ybar, None, cs, h)
    tlat, tlon, _ = scattered(np.random.default_rng(8), 3000, noise=0.0)
    X = P.design_block(tlat * P.RADIANS_PER_DEGREE, tlon * P.RADIANS_PER_DEGREE, cs, h)
    truth = smooth_field(tlat, tlon) - ybar

    sp = P._spectral(R, 0.0, None)  # one decomposition serves every lambda

    def true_error(lam):
        coef = P.solve_reduced(R, y.size, float(lam)).coef
        return np.sqrt(np.mean((X @ coef - truth) ** 2))

    chosen = P.solve_reduced(R, y.size, "gcv")
    lams = chosen.gcv_lam
    errors = np.array([true_error(l) for l in lams])
    best = lams[np.argmin(errors)]
    assert abs(math.log10(chosen.lam / best)) < 0.6, (chosen.lam, best)
    assert true_error(chosen.lam) < 1.1 * errors.min()
    # The chosen value is at least as good in GCV as every grid point.
    assert P.gcv_score(y.size, *P._edf_rss(sp, chosen.lam)) <= \
        chosen.gcv_score.min() * (1 + 1e-12)


@pytest.mark.parametrize("G, weighted, lam, resolution", [
    (0.0, False, 0.7, "data"), (0.0, True, "gcv", "data"), (0.05, True, 0.3, "data"),
    (0.02, False, "gcv", "data"), (0.0, True, "gcv", "fixed"), (0.05, False, 0.3, "fixed")])
def test_coefficients_and_se_match_the_dense_computation(rng, G, weighted, lam, resolution):
    # The ridge by level with the resolution from the data: lam^2 4^(l-1) per
    # coefficient of level l; one weight with the fixed resolution.
    lat, lon, y = scattered(rng, 400, noise=0.1)
    w = rng.uniform(0.5, 2.0, y.size) if weighted else None
    m = sphkern.fit(lat, lon, y, weights=w, levels=2, nodes=12, lam=lam, G=G, threads=2,
                    resolution=resolution)
    cs, h = m._centers, m.h
    X = P.design_block(lat * P.RADIANS_PER_DEGREE, lon * P.RADIANS_PER_DEGREE, cs, h)
    wv = np.ones(y.size) if w is None else w
    ybar = np.sum(wv * y) / np.sum(wv)
    assert m.mean == pytest.approx(ybar, rel=1e-14)
    K = sphkern.covariance(cs.lat_rad, cs.lon_rad, cs.level, h).matrix
    d2 = 4.0 ** (cs.level - 1) if resolution == "data" else np.ones(m.p)
    A = X.T @ (wv[:, None] * X) + m.lam ** 2 * np.diag(d2) + G * K
    coef = np.linalg.solve(A, X.T @ (wv * (y - ybar)))
    np.testing.assert_allclose(m.coef, coef, rtol=1e-8, atol=1e-10 * np.abs(coef).max())
    r = y - ybar - X @ coef
    rss = np.sum(wv * r * r)
    edf = np.trace(np.linalg.solve(A, X.T @ (wv[:, None] * X)))
    assert m.rss == pytest.approx(rss, rel=1e-8) and m.edf == pytest.approx(edf, rel=1e-8)
    sigma2 = rss / (y.size - edf)
    Sigma = sigma2 * np.linalg.inv(A)
    np.testing.assert_allclose(m.posterior_covariance(), Sigma, rtol=1e-7, atol=1e-12 * np.abs(Sigma).max())
    plat, plon = np.array([-80.0, -10.0, 33.0, 89.0]), np.array([0.0, 120.0, -45.0, 10.0])
    Xp = P.design_block(plat * P.RADIANS_PER_DEGREE, plon * P.RADIANS_PER_DEGREE, cs, h)
    value, se = m.predict(plat, plon, se=True)
    np.testing.assert_allclose(se, np.sqrt(np.einsum("ij,jk,ik->i", Xp, Sigma, Xp)), rtol=1e-7)
    np.testing.assert_allclose(value, Xp @ coef + ybar, rtol=1e-9, atol=1e-12)


def test_a_singular_system_with_lam_zero_is_refused():
    # Center 2 is seen by no observation: R'R is singular, so lam = 0 has
    # no unique solution (it used to come back as NaN coefficients).
    R_aug = np.diag([2.0, 0.0, 1.0, 0.5])
    R_aug[[0, 2], 3] = 1.0  # z = (1, 0, 1)
    with pytest.raises(ValueError, match=r"lam=0.0 leaves the system singular .*rank 2 < 3"):
        P.solve_reduced(R_aug, 10, 0.0)
    sol = P.solve_reduced(R_aug, 10, 0.5)
    np.testing.assert_allclose(sol.coef, [2.0 / 4.25, 0.0, 1.0 / 1.25], rtol=1e-15)
    np.testing.assert_allclose(P.posterior_covariance(sol),
                               sol.sigma2 * np.diag([1 / 4.25, 1 / 0.25, 1 / 1.25]), rtol=1e-14)


def test_results_are_bit_identical_for_any_thread_count(rng, monkeypatch):
    # Small blocks and rounds, so that a few thousand observations make many
    # blocks, several rounds and the pairwise merge tree.
    monkeypatch.setattr(P, "BLOCK_ROWS", 100)
    monkeypatch.setattr(P, "ROUND_BLOCKS", 4)
    lat, lon, y = scattered(rng, 1750)
    w = rng.uniform(0.5, 1.5, y.size)
    fits = [sphkern.fit(lat, lon, y, weights=w, levels=2, nodes=20, G=0.01, threads=t)
            for t in (1, 4, 7)]
    pts = (np.linspace(-89, 89, 250), np.linspace(-180, 179, 250))
    ref = fits[0]
    for m in fits[1:]:
        assert np.array_equal(m.coef, ref.coef) and m.lam == ref.lam
        assert np.array_equal(m.grid(5.0).values, ref.grid(5.0).values)
        for a, b in zip(m.predict(*pts, se=True), ref.predict(*pts, se=True, threads=1)):
            assert np.array_equal(a, b)
    # Raw-layer blocks against one call over everything.
    whole = P.design_block(np.radians(lat), np.radians(lon), ref._centers, ref.h)
    assert np.array_equal(whole[:100], P.design_block(np.radians(lat[:100]), np.radians(lon[:100]),
                                                      ref._centers, ref.h))


def _demo_binary():
    for tree in ("build/default", "build/demo", "build/native"):
        exe = REPO / tree / "examples" / "sphkern_fit_demo"
        if exe.exists():
            return exe
    return None


@pytest.mark.parametrize("levels, nodes, thin", [(3, 40, 0.35), (2, 25, 0.8)])
def test_centers_are_the_demos(tmp_path, rng, levels, nodes, thin):
    exe = _demo_binary()
    if exe is None:
        pytest.skip("the C++ demo is not built (cmake --workflow --preset default)")
    lat, lon, y = scattered(rng, 1500)
    data = tmp_path / "obs.csv"
    np.savetxt(data, np.c_[lat, lon, y], delimiter=",", fmt="%.17g")
    run = subprocess.run([str(exe), "--data", str(data), "--out", str(tmp_path / "demo"),
                          "--levels", str(levels), "--nodes", str(nodes), "--thin", str(thin),
                          "--resolution", "fixed"],
                         capture_output=True, text=True, env={**os.environ})
    assert run.returncode == 0, run.stderr
    theirs = np.loadtxt(tmp_path / "demo" / "centers.csv", delimiter=",", skiprows=1)
    back = np.loadtxt(data, delimiter=",")  # the values exactly as the demo read them
    mine = sphkern.fit(back[:, 0], back[:, 1], back[:, 2], levels=levels, nodes=nodes,
                       thin=thin, lam=1.0, resolution="fixed").centers
    assert np.array_equal(mine[["lat", "lon", "level"]].to_numpy(), theirs[:, :3])


def test_fibonacci_nodes_and_level_plan():
    nodes = P.fibonacci_nodes(5)
    k = np.arange(5)
    assert nodes.flags.f_contiguous and nodes.shape == (5, 2)
    np.testing.assert_array_equal(nodes[:, 0], [math.asin(1 - (2 * i + 1) / 5) / (math.pi / 180)
                                                for i in k])
    assert nodes[0, 1] == -180.0
    plan = P.plan_levels(3, 40, 0.35)
    assert [lp.h for lp in plan] == [0.5, 0.75, 0.875]
    assert [lp.nodes for lp in plan] == [40, 160, 640]
    assert plan[1].reach == 0.75 * math.sqrt(4 * math.pi / 160)
    assert [lp.h for lp in P.plan_levels(h=[0.3, 0.9])] == [0.3, 0.9]


def test_explicit_centers_reproduce_the_chosen_fit(known):
    lat, lon, y, m = known
    again = sphkern.fit(lat, lon, y, centers=m.centers, resolution="fixed")
    assert np.array_equal(again.coef, m.coef)
    assert (again.centers["obs_index"] == -1).all()


def test_wrapped_longitudes_radians_and_duplicates(rng):
    lat, lon, y = scattered(rng, 1500)
    base = sphkern.fit(lat, lon, y, levels=2, nodes=20)
    pts = (np.array([10.0, -40.0]), np.array([20.0, 170.0]))
    shifted = sphkern.fit(lat, lon + 360.0, y, levels=2, nodes=20)
    np.testing.assert_allclose(shifted.predict(*pts), base.predict(*pts), atol=1e-6)
    radians = sphkern.fit(np.radians(lat), np.radians(lon), y, levels=2, nodes=20, degrees=False)
    np.testing.assert_allclose(radians.predict(*pts), base.predict(*pts), atol=1e-6)
    with pytest.raises(ValueError, match=r"lat must lie in \[-pi/2, pi/2\] radians"):
        base.predict(2.0, 0.0, degrees=False)  # a latitude in degrees given as radians
    dup = sphkern.fit(np.r_[lat, lat[:200]], np.r_[lon, lon[:200]], np.r_[y, y[:200]],
                      levels=2, nodes=20)
    assert np.isfinite(dup.coef).all() and dup.residual_rms < 0.06


BAD_INPUTS = [
    (dict(lat=[0, 1, 2], lon=[0, 1], values=[1, 2, 3]), "same length"),
    (dict(lat=[[0, 1], [2, 3]]), "lat must be 1-dimensional, got shape \\(2, 2\\)"),
    (dict(values=np.r_[1.0, np.nan, 3.0, np.inf] * np.ones(4)), "non-finite values in 2 row\\(s\\), the first row 2"),
    (dict(lat=[0, 95.0, 10, -91]), "lat outside \\[-90, 90\\] degrees in 2 row\\(s\\), the first row 2"),
    (dict(weights=[1, 0, 1, 1]), "weights must be > 0"),
    (dict(lam=-1), "lam=-1"),
    (dict(lam="auto"), "lam='auto'"),
    (dict(lam=10**400), "lam=1000.*too large for a double"),
    (dict(G=float("nan")), "G=nan"),
    (dict(levels=0), "levels=0"),
    (dict(nodes=0), "nodes=0"),
    (dict(h=[0.5, 1.2]), "h\\[1\\]=1.2"),
    (dict(threads=0), "threads=0 must be >= 1"),
    (dict(centers=([0.0], [0.0], [4])), "levels must lie in 1..3"),
    (dict(nodes=4, resolution="fixed"), "too few observations: 4 observations for 4 centers"),
    (dict(nodes=4), "0 centers at level 1 for 4 observations: nothing to choose from"),
    (dict(resolution="auto"), "resolution='auto' must be 'fixed' or 'data'"),
    # options of the wrong kind, named
    (dict(thin=None), r"thin must be a real number, got None"),
    (dict(h=[[0.5]]), r"h must be a 1-dimensional sequence of numbers, got shape \(1, 1\)"),
    (dict(h="0.5"), r"h must be a sequence of numbers in \[0, 1\), got the string '0.5'"),
    (dict(h=["a"]), r"h cannot be read as an array of numbers"),
    (dict(centers=([0.0], [0.0], ["1"])), r"centers' level must hold integers \(1-based levels\), got dtype <U1"),
    (dict(centers=(["x"], [0.0], [1])), r"centers' lat cannot be read as an array of numbers"),
    (dict(values="1234"), r"values must be numbers, got the string '1234'"),
    # missing values: masked entries and pd.NA are missing, never their hidden numbers
    (dict(values=np.ma.masked_array([1.0, 1e20, 3.0, 4.0], mask=[0, 1, 0, 0])),
     r"masked or non-finite values in 1 row\(s\), the first row 2 \(pass dropna=True"),
    (dict(values=pd.Series([1.0, 2.0, None, 4.0], dtype="Float64")),
     r"non-finite values in 1 row\(s\), the first row 3"),
    # rows after dropna: the caller's own rows, 1-based
    (dict(values=[np.nan, 2.0, 3.0, 4.0], weights=[1, 1, 0, 1], dropna=True),
     r"weights must be > 0: 1 row\(s\), the first row 3 are not"),
    (dict(lat=[np.nan, 10.0, 95.0, -30.0], dropna=True),
     r"lat outside \[-90, 90\] degrees in 1 row\(s\), the first row 3"),
    # pandas Series are paired by index: other labels are refused
    (dict(lat=pd.Series([0.0, 10.0, 20.0, -30.0]),
          values=pd.Series([1.0, 2.0, 3.0, 4.0], index=[0, 1, 2, 7])),
     r"lat and values are pandas Series with different indexes"),
]


@pytest.mark.parametrize("change, message", BAD_INPUTS)
def test_bad_input_is_refused_naming_it(change, message):
    args = dict(lat=[0.0, 10.0, 20.0, -30.0], lon=[0.0, 50.0, 100.0, 150.0],
                values=[1.0, 2.0, 3.0, 4.0])
    args.update(change)
    with pytest.raises(ValueError, match=message):
        sphkern.fit(args.pop("lat"), args.pop("lon"), args.pop("values"), **args)


def test_dropna_drops_the_non_finite_rows(rng):
    lat, lon, y = scattered(rng, 800)
    y[[3, 70]] = np.nan
    lon[5] = np.inf
    m = sphkern.fit(lat, lon, y, levels=1, nodes=30, dropna=True)
    assert m.q == 797 and m.settings["dropped"] == 3 and "3 dropped" in m.summary()


def test_masked_and_pandas_missing_values_are_dropped_and_series_aligned(rng):
    lat, lon, y = scattered(rng, 700)
    gone = np.zeros(y.size, dtype=bool)
    gone[[4, 300]] = True
    want = sphkern.fit(lat[~gone], lon[~gone], y[~gone], levels=1, nodes=30)
    hidden = np.where(gone, 1e20, y)  # the numbers under the mask must never be fitted
    masked = sphkern.fit(lat, lon, np.ma.masked_array(hidden, mask=gone), levels=1, nodes=30,
                         dropna=True)
    series = pd.Series(np.where(gone, np.nan, y), dtype="Float64")
    series[gone] = pd.NA
    nullable = sphkern.fit(lat, lon, series, levels=1, nodes=30, dropna=True)
    for m in (masked, nullable):
        assert m.q == 698 and np.array_equal(m.coef, want.coef)
    # Series whose indexes hold the same labels in another order are
    # paired by label, not by position.
    labels = pd.Index(rng.permutation(y.size) + 1000)
    order = rng.permutation(y.size)
    s_lat = pd.Series(lat, index=labels)
    s_lon, s_y = pd.Series(lon, index=labels).iloc[order], pd.Series(y, index=labels).iloc[order]
    aligned = sphkern.fit(s_lat, s_lon, s_y, levels=1, nodes=30)
    assert np.array_equal(aligned.coef, sphkern.fit(lat, lon, y, levels=1, nodes=30).coef)
    # Predictions refuse masked places rather than use what is under the mask.
    with pytest.raises(ValueError, match=r"lat must be finite \(masked"):
        want.predict(np.ma.masked_array([10.0, 95.0], mask=[0, 1]), [0.0, 0.0])


def _model_calls():
    return [
        (lambda m: m.predict(["a"], [0.0]), r"lat cannot be read as an array of numbers"),
        (lambda m: m.predict([0.0], "x"), r"lon must be numbers, got the string 'x'"),
        (lambda m: m.predict([0.0, 1.0], [0.0, 1.0, 2.0]), r"lat and lon must broadcast together"),
        (lambda m: m.grid(step=None), r"step must be a real number, got None"),
        (lambda m: m.grid(step=0), r"step=0.0 must be a number of degrees in \(0, 90\]"),
        (lambda m: m.grid_se(step="1"), r"step must be a real number, got '1'"),
        (lambda m: m.bands(step=-1), r"step=-1.0 must be a number of degrees"),
    ]


@pytest.mark.parametrize("k", range(len(_model_calls())))
def test_bad_arguments_of_the_model_are_named(known, k):
    call, message = _model_calls()[k]
    with pytest.raises(ValueError, match=message):
        call(known[3])


def test_netcdf_is_written_atomically_and_reopens(known, tmp_path, monkeypatch):
    _, _, _, m = known
    path = tmp_path / "fit.nc"
    m.to_netcdf(path, step=5.0, se=True)
    with xr.open_dataset(path) as ds:
        np.testing.assert_array_equal(ds["value"].values, m.grid(5.0).values)
        np.testing.assert_array_equal(ds["center_coef"].values, m.coef)
        assert ds.attrs["Conventions"] == "CF-1.8" and ds["value_se"].shape == (37, 72)
    # A write that fails half way leaves the old file and no temporary.
    before = path.read_bytes()

    def broken(self, target, *a, **k):
        Path(target).write_bytes(b"partial")
        raise OSError("disk full")
    monkeypatch.setattr(xr.Dataset, "to_netcdf", broken)
    with pytest.raises(OSError, match="disk full"):
        m.to_netcdf(path, step=5.0)
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["fit.nc"]


def test_netcdf_checks_its_folder_first_and_never_leaves_its_temporary(known, tmp_path,
                                                                       monkeypatch):
    _, _, _, m = known
    locked = tmp_path / "locked"
    locked.mkdir()
    real_access = os.access
    # A folder this process may not write in (faked: the tests may run as root).
    monkeypatch.setattr(os, "access", lambda p, mode: False if os.fspath(p) == str(locked)
                        else real_access(p, mode))
    monkeypatch.setattr(type(m), "dataset", lambda *a, **k: pytest.fail("computed first"))
    for path, message in ((locked / "fit.nc", f"the folder {locked} is not writable"),
                          (tmp_path / "absent" / "fit.nc", "the folder .*absent does not exist"),
                          (tmp_path, "is a folder; give a file name")):
        with pytest.raises(ValueError, match=message):
            m.to_netcdf(path, step=30.0)
    monkeypatch.undo()

    # Interrupted (Ctrl-C) half way: no temporary left, nothing at the path.
    def interrupted(self, target, *a, **k):
        Path(target).write_bytes(b"partial")
        raise KeyboardInterrupt
    monkeypatch.setattr(xr.Dataset, "to_netcdf", interrupted)
    with pytest.raises(KeyboardInterrupt):
        m.to_netcdf(tmp_path / "fit.nc", step=30.0)
    assert sorted(os.listdir(tmp_path)) == ["locked"]
    monkeypatch.undo()
    # Killed (kill -9) mid-write, a process leaves its temporary file: the
    # next write of that file removes it; another's, or a user's, it keeps.
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True).stdout.strip()
    (tmp_path / f".fit.nc.sphkern-part-{gone}-abc123").write_bytes(b"partial")
    (tmp_path / f".fit.nc.sphkern-part-{os.getppid()}-abc123").write_bytes(b"a live writer")
    (tmp_path / ".fit.nc.mine").write_bytes(b"the user's")
    m.to_netcdf(tmp_path / "fit.nc", step=30.0)
    assert sorted(os.listdir(tmp_path)) == sorted([".fit.nc.mine", "fit.nc", "locked",
                                                   f".fit.nc.sphkern-part-{os.getppid()}-abc123"])


def test_summary_repr_and_centers_table(known):
    _, _, _, m = known
    assert repr(m).startswith("<sphkern.FittedModel 'value': 4000 observations")
    text = m.summary()
    assert "chosen by GCV" in text and "residual RMS" in text
    c = m.centers
    assert list(c.columns) == ["lat", "lon", "level", "h", "coef", "obs_index"]
    assert (np.diff(c["level"]) >= 0).all() and len(c) == m.p == sum(m.centers_per_level)


def test_plots_with_and_without_cartopy(known, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    _, _, _, m = known
    from sphkern import _plot
    fig = m.plot(5.0, observations=True, centers=True)
    fig.savefig(tmp_path / "map.png")
    assert (tmp_path / "map.png").stat().st_size > 1000
    monkeypatch.setattr(_plot, "_coastlines", lambda: None)
    plain = m.plot_bands(10.0)
    assert any("cartopy" in t.get_text() for t in plain.texts)
    assert len(plain.axes) >= 4


def _cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "sphkern", *map(str, args)], capture_output=True,
                          text=True, cwd=cwd,
                          env={**os.environ, "PYTHONPATH": str(REPO / "python"), "MPLBACKEND": "Agg"})


def test_cli_round_trips_a_csv(tmp_path, rng):
    lat, lon, y = scattered(rng, 1200)
    data = tmp_path / "obs.csv"
    station = np.arange(lat.size)  # a column the fit does not take, and says so
    np.savetxt(data, np.c_[lat, lon, y, station], delimiter=",", fmt="%.17g",
               header="lat,lon,temp,station", comments="")
    out = tmp_path / "out"
    # The default resolution: the levels chosen by GCV, as the fit's default chooses them.
    run = _cli("fit", data, "--out", out, "--nodes", 20, "--step", 5,
               "--units", "K", "--value", "temp")
    assert run.returncode == 0, run.stderr
    assert "level choice: reducing" in run.stderr and "residual RMS" in run.stdout
    assert "levels chosen" in (out / "summary.txt").read_text()
    assert "columns: lat, lon, temp (latitude, longitude, value); not used: station" in run.stderr
    assert sorted(os.listdir(out)) == ["bands.png", "centers.csv", "field.png", "fit.nc",
                                       "grid.csv", "se.png", "summary.txt"]
    m = sphkern.fit(lat, lon, y, nodes=20, name="temp", units="K")
    assert m.level_choice.levels >= 2
    centers = np.loadtxt(out / "centers.csv", delimiter=",", skiprows=1)
    np.testing.assert_array_equal(centers[:, :3], m.centers[["lat", "lon", "level"]].to_numpy())
    np.testing.assert_array_equal(centers[:, 4], m.coef)
    grid = np.loadtxt(out / "grid.csv", delimiter=",", skiprows=1)
    np.testing.assert_allclose(grid[:, 2], m.grid(5.0).values.ravel(), rtol=1e-8, atol=1e-12)
    with xr.open_dataset(out / "fit.nc") as ds:
        assert ds["temp"].attrs["units"] == "K"
        again = _cli("fit", out / "fit.nc", "--out", tmp_path / "again", "--value", "temp",
                     "--levels", 1, "--nodes", 10, "--step", 30, "--no-se", "--quiet")
    assert again.returncode == 0, again.stderr


_ROWS = "".join(f"{i},{2 * i},1\n" for i in range(40))


@pytest.mark.parametrize("content, args, message", [
    ("lat,lon,value\n0,0,1\n95,10,2\n" + _ROWS, (), "lat outside"),
    ("lat,lon,value\n0,0,1\n10,abc,2\n", (), "obs.csv:3: column 2 is not a number: 'abc'"),
    ("lat,lon,value\n0,0,1\n10,nan,2\n", (),
     "non-finite lon in 1 row(s), the first at {data}:3 (pass --dropna to drop those rows)"),
    # file lines count the header and comment lines; after --dropna the line is still the file's
    ("lat,lon,value\n# a comment\n0,nan,1\n10,10,2\n95,0,1\n" + _ROWS, ("--dropna",),
     "lat outside [-90, 90] degrees in 1 row(s), the first at {data}:5"),
    ("a,b\n1,2\n", (), "no latitude/longitude columns"),
    ("lat,lon,value\n0,0,1\n10,1_0,2\n", (), "obs.csv:3: column 2 is not a number: '1_0'"),
    ("lat,lon,value\n0,0,1\n10,0x10,2\n", (), "obs.csv:3: column 2 is not a number: '0x10'"),
    ("lat,lon,value\n0,0,1\n10,10,2,7\n", (), "obs.csv:3: 4 field(s), more than the 3 of the header"),
    ("lat,lon,value\n0,0,1\n10,10\n", (), "obs.csv:3: 2 field(s), fewer than the 3 of the header"),
    ("lat,lon,value\n0,0,1\n1," + "9" * 140_000 + ",2\n", (),
     "obs.csv:3: a field longer than 131072 characters"),
    (b"lat,lon,value\n0,0,1\n10,10,caf\xe9\n", (), "obs.csv:3: not UTF-8 text (byte 0xe9"),
    (b"lat,lon,value\n0,0,1\n\x00\x01\x02,3\n", (), "obs.csv:3: holds a NUL byte: a binary file"),
    ("lat,lon,value\n" + _ROWS, ("--step", "0"), "--step: step=0.0 must be a number of degrees"),
    ("lat,lon,value\n" + _ROWS, ("--step", "nan"), "--step: step=nan must be a number of degrees"),
    ("lat,lon,value\n" + _ROWS, ("--cell", "-1"), "--cell -1.0 must be a number of degrees"),
    ("lat,lon,value\n" + _ROWS, ("--out-is-the-data",), "is a folder, not a file of observations"),
], ids=lambda v: None if isinstance(v, (str, bytes)) and len(v) < 60 else "")
def test_cli_bad_input_writes_nothing(tmp_path, content, args, message):
    data = tmp_path / "obs.csv"
    if isinstance(content, bytes):
        data.write_bytes(content)
    else:
        data.write_text(content)
    if args == ("--out-is-the-data",):
        data, args = tmp_path, ()
    run = _cli("fit", data, "--out", tmp_path / "out", *args)
    assert run.returncode == 1 and message.format(data=data) in run.stderr, run.stderr
    assert "Traceback" not in run.stderr and "design and reduction" not in run.stderr
    assert not (tmp_path / "out").exists() and sorted(os.listdir(tmp_path)) == ["obs.csv"]


def _limited_address_space(nbytes):
    import resource
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (nbytes, resource.RLIM_INFINITY))


@pytest.mark.parametrize("args, message", [
    (("--step", "1e-6"), r"--step 1e-06: writing the grid files needs \d+ bytes .* available; "
                         r"step >= [0-9.]+ degrees fits"),
    (("--nodes", "1000000000"), r"choosing the centers needs \d+ bytes .* nodes of the largest "
                                r"level=100000000, more than .* available"),
])
def test_cli_refuses_what_the_memory_cannot_hold(tmp_path, rng, args, message):
    # Under an address-space limit (ulimit -v) of 6 GB, as a shared machine's user sets.
    lat, lon, y = scattered(rng, 500)
    data = tmp_path / "obs.csv"
    np.savetxt(data, np.c_[lat, lon, y], delimiter=",", header="lat,lon,value", comments="")
    run = subprocess.run([sys.executable, "-m", "sphkern", "fit", str(data), "--out",
                          str(tmp_path / "out"), *args], capture_output=True, text=True,
                         preexec_fn=_limited_address_space(6 * 2**30), timeout=120,
                         env={**os.environ, "PYTHONPATH": str(REPO / "python"),
                              "MPLBACKEND": "Agg", "OPENBLAS_NUM_THREADS": "1"})
    assert run.returncode == 1 and re.search(message, run.stderr), run.stderr
    assert "Traceback" not in run.stderr and not (tmp_path / "out").exists()


def test_cli_reads_a_byte_order_mark_and_keeps_runs_into_one_folder_whole(tmp_path, rng):
    lat, lon, y = scattered(rng, 900)
    data = tmp_path / "obs.csv"
    text = "lat,lon,temp\n" + "".join(f"{a!r},{b!r},{c!r}\n" for a, b, c in zip(lat, lon, y))
    data.write_bytes(b"\xef\xbb\xbf" + text.encode())
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine")  # a user's file in the folder is never touched
    # Two runs of different settings into one folder at once: the folder
    # ends with one run's complete set, never a mix.  Run A stops when it
    # draws its maps (after its grids and tables are written) until run B
    # has finished, so B writes in the middle of A's writing every time.
    env = {**os.environ, "PYTHONPATH": str(REPO / "python"), "MPLBACKEND": "Agg"}
    flag = tmp_path / "b-done"
    held = ("import sys, time, os, matplotlib.figure as f\n"
            "save = f.Figure.savefig\n"
            "def waiting(self, *a, **k):\n"
            f"    while not os.path.exists({str(flag)!r}):\n"
            "        time.sleep(0.05)\n"
            "    return save(self, *a, **k)\n"
            "f.Figure.savefig = waiting\n"
            "from sphkern.__main__ import main\nsys.exit(main(sys.argv[1:]))\n")
    common = ["fit", str(data), "--out", str(out), "--nodes", "10"]
    a = subprocess.Popen([sys.executable, "-c", held, *common, "--levels", "2", "--step", "15"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    for line in a.stderr:
        if "drawing maps" in line:
            break
    b = subprocess.run([sys.executable, "-m", "sphkern", *common, "--levels", "1", "--step", "30",
                        "--quiet"], capture_output=True, text=True, env=env, timeout=300)
    assert b.returncode == 0, b.stderr
    flag.write_text("")
    a.communicate(timeout=300)
    assert a.returncode == 0
    flag.unlink()
    assert sorted(os.listdir(tmp_path)) == ["obs.csv", "out"]
    assert sorted(os.listdir(out)) == ["bands.png", "centers.csv", "field.png", "fit.nc",
                                       "grid.csv", "notes.txt", "se.png", "summary.txt"]
    assert (out / "notes.txt").read_text() == "mine"
    summary = (out / "summary.txt").read_text()
    assert "'temp'" in summary  # the header's first name, without the mark
    levels = 2 if "      2  " in summary else 1
    with xr.open_dataset(out / "fit.nc") as ds:
        assert ds.attrs["sphkern_levels"] == levels and ds.sizes["lat"] == (13 if levels == 2 else 7)
    grid = np.loadtxt(out / "grid.csv", delimiter=",", skiprows=1)
    centers = np.loadtxt(out / "centers.csv", delimiter=",", skiprows=1)
    assert grid.shape[0] == (13 * 24 if levels == 2 else 7 * 12)
    assert set(centers[:, 2]) == set(range(1, levels + 1))


def test_cli_help():
    run = _cli("fit", "--help")
    assert run.returncode == 0 and "--out DIR" in run.stdout and "--lam" in run.stdout


def test_the_readme_fitting_example_runs(tmp_path):
    # The README's "Fitting from Python" example, as written, in a scratch
    # folder (it writes its map to the current folder).
    pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    # The Python page's fitting example (the README points there).
    text = (REPO / "docs" / "python.md").read_text()
    start = text.index("## Fitting: `sphkern.fit`")
    block = text[text.index("```python\n", start) + 10:text.index("```", text.index("```python\n", start) + 10)]
    script = tmp_path / "example.py"
    script.write_text(block)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(REPO / "python"), "MPLBACKEND": "Agg",
                              "TMPDIR": str(tmp_path)},
                         timeout=300)
    assert run.returncode == 0, run.stderr
    error = float(next(l for l in run.stdout.splitlines() if l.startswith("RMS error")).split()[-1])
    assert error < 0.02
    out = Path(next(l for l in run.stdout.splitlines() if l.startswith("written to")).split()[-1])
    assert out.parent == tmp_path  # its TMPDIR
    assert (out / "python-fit.png").stat().st_size > 10000 and (out / "fit.nc").exists()
