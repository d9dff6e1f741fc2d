"""The reduction and the solve: singular systems seen to rounding, values of
any representable scale, and the reduced triangle against a dense QR."""

import inspect

import numpy as np
import pytest

import sphkern
import sphkern._pipeline as P

pytestmark = pytest.mark.pipeline


def field(n, seed=3):
    rng = np.random.default_rng(seed)
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    y = 3 * np.sin(np.radians(lat)) + np.cos(np.radians(lon)) + rng.normal(0, 0.05, n)
    return lat, lon, y


def dask_fit(*args, **kwargs):
    dask = pytest.importorskip("dask")
    import sphkern.dask as sd
    if "resolution" not in inspect.signature(sd.fit).parameters:
        kwargs.pop("resolution", None)  # a Dask fit of the fixed resolution only
    with dask.config.set(scheduler="sync"):
        return sd.fit(*args, chunk_rows=700, **kwargs)


FITS = [sphkern.fit, dask_fit]


@pytest.mark.parametrize("fit", FITS, ids=["memory", "dask"])
@pytest.mark.parametrize("G", [0.0, 0.1])
def test_lam_zero_on_centers_repeating_a_place_is_refused(fit, G):
    # Three of 23 centers repeat a place: two equal columns leave a diagonal
    # entry of rounding size in the triangle, not an exact zero.
    lat, lon, y = field(2000)
    rng = np.random.default_rng(5)
    clat, clon = rng.uniform(-60, 60, 20), rng.uniform(-180, 180, 20)
    lev = np.full(20, 2)
    repeated = (np.r_[clat, clat[:3]], np.r_[clon, clon[:3]], np.r_[lev, lev[:3]])
    with pytest.raises(ValueError, match=r"lam=0.0 leaves the system singular .*rank 20 < 23"):
        fit(lat, lon, y, levels=2, centers=repeated, lam=0, G=G)
    # The same centers once each are a regular system; lam > 0 mends the repeats.
    regular = fit(lat, lon, y, levels=2, centers=(clat, clon, lev), lam=0, G=G)
    assert np.isfinite(regular.coef).all() and regular.edf <= 20 + 1e-9
    assert np.isfinite(fit(lat, lon, y, levels=2, centers=repeated, lam=1e-3, G=G).coef).all()


@pytest.mark.parametrize("fit", FITS, ids=["memory", "dask"])
def test_the_fit_is_scale_free_or_refuses_what_a_double_cannot_hold(fit):
    lat, lon, y = field(1500)
    ref = fit(lat, lon, y, levels=2)
    for scale in (1e-150, 2.0 ** 400):
        m = fit(lat, lon, y * scale, levels=2)
        assert m.lam == ref.lam and m.edf == ref.edf
        np.testing.assert_allclose(m.coef / scale, ref.coef, rtol=0, atol=1e-13 * abs(ref.coef).max())
    # Squares (the residual sum of squares, sigma^2) beyond the double range.
    for scale in (1e-160, 1e154, 4e307):
        with pytest.raises(ValueError, match="range of a double|not finite"):
            fit(lat, lon, y * scale, levels=2)
    # A lam whose square overflows: the field shrinks to the mean, never NaN.
    m = fit(lat, lon, y, levels=2, lam=1e300)
    assert m.edf == 0 and np.isfinite(m.sigma) and not np.any(m.coef)
    assert m.sigma == pytest.approx(np.std(y), rel=1e-3)


def test_solve_refuses_a_tiny_lam_on_a_singular_triangle_and_accepts_a_large_one():
    # A triangle with an exact zero and one of rounding size on the diagonal.
    R_aug = np.diag([2.0, 1e-17, 1.0, 0.0])
    R_aug[:3, 3] = 1.0
    for lam in (0.0, 1e-300, 1e-20):
        with pytest.raises(ValueError, match="singular .*rank 2 < 3"):
            P.solve_reduced(R_aug, 10, lam)
    assert np.isfinite(P.solve_reduced(R_aug, 10, 1e-6).coef).all()


def scattered_centers(rng, p):
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, p)))
    return P.explicit_centers(lat, rng.uniform(-180, 180, p), rng.integers(1, 3, p), 2)


@pytest.fixture
def system(rng):
    # p wider than a panel plus a chunk, so that the folds' column updates
    # are split; small blocks, so that a leaf folds several of them.
    q, p = 3100, 400
    lat, lon, y = field(q)
    cs = scattered_centers(rng, p)
    w = rng.uniform(0.5, 2.0, q)
    return np.radians(lat), np.radians(lon), y - y.mean(), w, cs, np.array([0.5, 0.75])


def test_the_triangle_is_the_dense_qr_and_the_same_bits_on_any_schedule(system, monkeypatch):
    lat, lon, y, w, cs, h = system
    X = P.design_block(lat, lon, cs, h)
    a = np.column_stack([X, y]) * np.sqrt(w)[:, None]
    gram = a.T @ a
    leaves, _, _ = P.reduction_plan(lat.size, cs.size, 1, block_rows=300)
    assert len(leaves) == 2 and len(leaves[0]) == 6  # two leaves of six blocks, one merge
    runs = {}
    for cap in (P.REDUCE_TRIANGLE_BYTES, 8 * 401 ** 2):  # both leaves at once, or one at a time
        monkeypatch.setattr(P, "REDUCE_TRIANGLE_BYTES", cap)
        for threads in (1, 2, 5):
            runs[cap, threads] = P.reduce_observations(lat, lon, y, w, cs, h, threads=threads,
                                                       block_rows=300)
    R = runs[cap, 1]
    for other in runs.values():
        assert np.array_equal(other, R)
    assert np.array_equal(R, np.triu(R))
    np.testing.assert_allclose(R.T @ R, gram, rtol=0, atol=1e-13 * np.abs(gram).max())
    # The dense QR of all rows at once has the same triangle, up to row signs.
    dense = np.linalg.qr(a, mode="r")
    np.testing.assert_allclose(np.abs(R), np.abs(dense), rtol=0, atol=1e-11 * np.abs(dense).max())
    # The leaf triangle of one block and the merge of two, as the Dask tasks make them.
    one = P.reduce_block(X[:500], y[:500], w[:500], threads=3)
    two = P.merge_reduced([one, P.reduce_block(X[500:], y[500:], w[500:])], threads=4)
    np.testing.assert_allclose(two.T @ two, gram, rtol=0, atol=1e-13 * np.abs(gram).max())


def test_the_reductions_memory_does_not_grow_with_threads(system, monkeypatch):
    import tracemalloc
    lat, lon, y, w, cs, h = system
    monkeypatch.setattr(P, "REDUCE_TRIANGLE_BYTES", 2 * 8 * 401 ** 2)  # two leaves at once
    peaks = {}
    for threads in (3, 15):
        tracemalloc.start()
        P.reduce_observations(lat, lon, y, w, cs, h, threads=threads, block_rows=300)
        peaks[threads] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peaks[threads] <= P.reduction_bytes(lat.size, cs.size, threads, 300)
    # A triangle per thread would add twelve; the schedule's timing may add
    # a few design blocks (each smaller than a triangle here).
    assert peaks[15] < peaks[3] + 4 * 8 * 401 ** 2


@pytest.mark.parametrize("weighted", [False, True])
def test_binning_repeated_places_is_the_fit_of_every_observation(weighted):
    # 600 places, each observed four times: cells far smaller than the
    # places' spacing hold one place each, and the fit of the cell means
    # (weights summed, the within-cell sum of squares kept) is the fit of
    # all 2400 observations.
    rng = np.random.default_rng(11)
    lat0, lon0, _ = field(600)
    lat, lon = np.repeat(lat0, 4), np.repeat(lon0, 4)
    y = 3 * np.sin(np.radians(lat)) + np.cos(np.radians(lon)) + rng.normal(0, 0.2, lat.size)
    w = rng.uniform(0.5, 2.0, lat.size) if weighted else None
    cs = (lat0[::10], lon0[::10], np.full(60, 2))
    full = sphkern.fit(lat, lon, y, weights=w, levels=2, centers=cs)
    binned = sphkern.fit(lat, lon, y, weights=w, levels=2, centers=cs, cell=1e-4)
    assert binned.q == full.q == 2400 and binned.fitted.size == 600
    assert binned.lam == pytest.approx(full.lam, rel=1e-9)
    for a, b in ((binned.coef, full.coef), (binned.sigma, full.sigma), (binned.edf, full.edf)):
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)
    with pytest.raises(ValueError, match="cell=0.0 must be a number of degrees"):
        sphkern.fit(lat, lon, y, levels=2, cell=0.0)


@pytest.mark.parametrize("fit", FITS, ids=["memory", "dask"])
@pytest.mark.parametrize("case, options", [("lambda", dict(lam=0.1)),
                                           ("energy", dict(lam=0.1, G=0.001)),
                                           ("gcv", dict(lam="gcv"))])
def test_the_shared_fixture_agrees_with_the_demo(fit, case, options):
    # tests/fixtures/README.md: the same centers bit for bit, coefficients within 1e-9.
    from pathlib import Path
    fixtures = Path(__file__).resolve().parents[2] / "tests" / "fixtures"
    data = np.loadtxt(fixtures / "fit_small.csv", delimiter=",", skiprows=1)
    demo = np.loadtxt(fixtures / f"fit_small_demo_{case}.csv", delimiter=",", skiprows=1)
    m = fit(data[:, 0], data[:, 1], data[:, 2], levels=3, nodes=12, resolution="fixed", **options)
    assert np.array_equal(m._centers.lat_deg, demo[:, 0])
    assert np.array_equal(m._centers.lon_deg, demo[:, 1])
    np.testing.assert_allclose(m.coef, demo[:, 4], rtol=0, atol=1e-9)


def random_triangle(p, seed):
    # An upper triangle whose diagonal falls over three decades, with a last
    # column below 1 in size (the solve's exact rescaling is then the identity).
    rng = np.random.default_rng(seed)
    R = np.triu(rng.standard_normal((p + 1, p + 1)))
    R[np.arange(p + 1), np.arange(p + 1)] = np.sqrt(p) * np.logspace(0, -3, p + 1)
    R[:, p] *= 0.75 / np.abs(R[:, p]).max()
    return R  # C-ordered, as the reduction returns it


def previous_solve(R_aug, lam, G=0.0, K=None):
    # The solve as it was before its memory was cut: a stacked [lam I, 0]
    # block folded by dtpqrt, scipy's triangular solve and inverse, or
    # numpy's eigendecomposition of the whole symmetrised system.
    from scipy.linalg import lapack, solve_triangular
    from sphkern._lapack import tpqrt
    p = R_aug.shape[0] - 1
    R_aug = np.array(R_aug, order="F")
    if G > 0:
        R, z = R_aug[:p, :p], R_aug[:p, p]
        A = R.T @ R + G * K
        m, Q = np.linalg.eigh(0.5 * (A + A.T))
        d = np.maximum(m, 0.0) + lam * lam
        return Q @ ((Q.T @ (R.T @ z)) / d), Q / np.sqrt(d)
    below = np.zeros((p, p + 1), order="F")
    below[np.arange(p), np.arange(p)] = lam
    T = tpqrt(R_aug, below, p)
    coef = solve_triangular(T[:p, :p], T[:p, p], lower=False, check_finite=False)
    return coef, np.triu(lapack.dtrtri(T[:p, :p], lower=0)[0])


@pytest.mark.parametrize("p, G, same_root", [(300, 0.0, True), (300, 0.3, True),
                                              (2000, 0.0, False)])
def test_the_solve_is_the_previous_one_and_the_same_bits_on_any_core_count(p, G, same_root,
                                                                          monkeypatch):
    # Above SOLVE_SINGLE_THREAD the ridge fold and the inverse are shared by
    # the process's cores in fixed chunks: the coefficients keep their bits,
    # the root (a chunked inverse in place of dtrtri) agrees to rounding.
    R = random_triangle(p, p)
    K = None
    if G > 0:
        B = np.random.default_rng(1).standard_normal((p, 40))
        K = B @ B.T / 40 + np.eye(p)
    lam = 0.01 * np.sqrt(p)
    runs = []
    for cores in (1, 3):
        monkeypatch.setattr(P, "default_threads", lambda: cores)
        runs.append(P.solve_reduced(R, 5 * p, lam, G, K))
    sol = runs[0]
    for name in ("coef", "root"):
        assert np.array_equal(getattr(runs[1], name), getattr(sol, name))
    with P.blas_single_thread():
        coef, root = previous_solve(R, lam, G, K)
    assert np.array_equal(sol.coef, coef)
    assert G > 0 or np.array_equal(np.triu(sol.root), sol.root)
    if same_root:
        assert np.array_equal(sol.root, root)
    else:
        np.testing.assert_allclose(sol.root, root, rtol=0, atol=1e-13 * np.abs(root).max())
    assert P.solve_reduced(R, 5 * p, "gcv", G, K).lam > 0


@pytest.mark.parametrize("G", [0.0, 0.3])
def test_the_solves_memory_stays_within_its_estimate(G, monkeypatch):
    # numpy's arrays (scipy's copies and LAPACK work arrays among them) at
    # their peak, the caller's triangle and K allocated before counting.
    import tracemalloc
    p = 1600  # above SOLVE_SINGLE_THREAD: the chunked inverse beside the ridge triangle
    monkeypatch.setattr(P, "default_threads", lambda: 4)
    R = random_triangle(p, 2)
    K = np.eye(p) if G > 0 else None
    tracemalloc.start()
    try:
        sol = P.solve_reduced(R, 5 * p, "gcv", G, K)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    caller = (p + 1) ** 2 + (p * p if G > 0 else 0)
    assert peak <= 8 * (P.solve_elements(p, G) - caller)
    assert sol.root.nbytes == 8 * p * p
