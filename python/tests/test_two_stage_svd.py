"""GCV's singular values and U'z by the two-stage route (a band form in
fixed chunks that threads share, then the band to bidiagonal) against the
one-stage bidiagonalisation, and its bits on any number of threads."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import sphkern._lapack as L
import sphkern._pipeline as P

pytestmark = pytest.mark.pipeline


def one_stage(R, z):
    old = L.TWO_STAGE_FROM
    L.TWO_STAGE_FROM = 10 ** 9
    try:
        with P.blas_single_thread():
            return L.singular_values_projected(R, z)
    finally:
        L.TWO_STAGE_FROM = old


def triangle_with(s, seed):
    # The triangle of the QR factorisation of U diag(s) V': singular values s.
    rng = np.random.default_rng(seed)
    n = s.size
    U = np.linalg.qr(rng.standard_normal((n, n)))[0]
    V = np.linalg.qr(rng.standard_normal((n, n)))[0]
    return np.asfortranarray(np.linalg.qr((U * s) @ V.T, mode="r")), rng.standard_normal(n)


@pytest.fixture(scope="module")
def kernel_triangle():
    # The reduced triangle of 3000 observations on three levels' centers
    # (about 800): a kernel system, its singular values falling to rounding.
    rng = np.random.default_rng(11)
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 3000)))
    lon = rng.uniform(-180, 180, 3000)
    y = np.sin(np.radians(3 * lat)) * np.cos(np.radians(2 * lon)) + rng.normal(0, 0.1, 3000)
    plan = P.plan_levels(3)
    cs = P.choose_centers(lat, lon, plan)
    h = np.array([lp.h for lp in plan])
    R_aug = P.reduce_observations(np.radians(lat), np.radians(lon), y - y.mean(), None, cs, h)
    return R_aug, y.size


@pytest.mark.parametrize("n, chunk", [(1, 128), (2, 128), (32, 128), (33, 128), (97, 40),
                                      (300, 128)])
def test_two_stage_agrees_with_one_stage_on_every_panel_and_chunk_boundary(n, chunk,
                                                                             monkeypatch):
    # Well separated singular values in [1, 2]: U'z is defined entry by entry.
    # Orders below, at and above one panel (32), and chunks that do not
    # align with the panels.
    monkeypatch.setattr(L, "TWO_STAGE_FROM", 1)
    monkeypatch.setattr(L, "BAND_CHUNK", chunk)
    s_true = np.linspace(2.0, 1.0, n)
    R, z = triangle_with(s_true, n)
    s0, uz0 = one_stage(R, z)
    with P.blas_single_thread(), ThreadPoolExecutor(3) as pool:
        s, uz = L.singular_values_projected(R, z, pool)
    assert s.shape == uz.shape == (n,) and np.all(np.diff(s) <= 0)
    np.testing.assert_allclose(s, s0, rtol=0, atol=1e-12 * s0[0])
    np.testing.assert_allclose(s, s_true, rtol=0, atol=1e-12 * s0[0])
    np.testing.assert_allclose(uz ** 2, uz0 ** 2, rtol=0, atol=1e-9 * (z @ z))


@pytest.mark.parametrize("source", ["kernel", "ill-conditioned"])
def test_two_stage_gives_the_gcv_of_one_stage(source, kernel_triangle, monkeypatch):
    if source == "kernel":
        R_aug, q = kernel_triangle
    else:
        R, z = triangle_with(np.logspace(0, -14, 500), 2)
        R_aug = np.zeros((501, 501))
        R_aug[:500, :500], R_aug[:500, 500], R_aug[500, 500] = R, 0.5 * z, 0.3
        q = 2000
    p = R_aug.shape[0] - 1
    ref = P.solve_reduced(R_aug, q, "gcv")
    monkeypatch.setattr(L, "TWO_STAGE_FROM", 100)
    new = P.solve_reduced(R_aug, q, "gcv")
    np.testing.assert_allclose(new.gcv_score, ref.gcv_score, rtol=1e-9)
    np.testing.assert_allclose([new.lam, new.edf, new.rss], [ref.lam, ref.edf, ref.rss],
                               rtol=1e-9)
    s0, _ = one_stage(np.asfortranarray(R_aug[:p, :p]), R_aug[:p, p])
    with P.blas_single_thread():
        s, _ = L.singular_values_projected(np.asfortranarray(R_aug[:p, :p]), R_aug[:p, p])
    np.testing.assert_allclose(s, s0, rtol=0, atol=1e-12 * s0[0])


def test_two_stage_bits_do_not_depend_on_the_thread_count(kernel_triangle, monkeypatch):
    # Through the solve, as a fit calls it: the pool it makes for the cores.
    R_aug, q = kernel_triangle
    monkeypatch.setattr(L, "TWO_STAGE_FROM", 100)
    monkeypatch.setattr(P, "SOLVE_SINGLE_THREAD", 100)  # a system the cores share
    pools = []
    two_stage = L._two_stage_bidiagonal

    def spy(R, z, pool=None):
        pools.append(None if pool is None else pool._max_workers)
        return two_stage(R, z, pool)

    monkeypatch.setattr(L, "_two_stage_bidiagonal", spy)
    runs = {}
    for cores in (1, 2, 4, 15):
        monkeypatch.setattr(P, "default_threads", lambda: cores)
        runs[cores] = P.solve_reduced(R_aug, q, "gcv")
    assert pools == [None, 2, 4, 15]
    for cores, sol in runs.items():
        assert sol.gcv_score.tobytes() == runs[1].gcv_score.tobytes(), cores
        assert (sol.lam, sol.edf, sol.rss) == (runs[1].lam, runs[1].edf, runs[1].rss), cores
        assert sol.coef.tobytes() == runs[1].coef.tobytes(), cores


def test_a_lapack_without_the_band_routines_is_refused_by_name(monkeypatch):
    routine = L._routine
    monkeypatch.setattr(L, "_routine", lambda name: None if name in ("dgelqt_", "dgbbrd_")
                        else routine(name))
    monkeypatch.setattr(L, "TWO_STAGE_FROM", 10)
    R, z = triangle_with(np.linspace(2.0, 1.0, 20), 0)
    with pytest.raises(RuntimeError, match=r"LAPACK lacks dgelqt, dgbbrd .*3\.7.*20 centers"):
        L.singular_values_projected(R, z)
    assert one_stage(R, z)[0].shape == (20,)  # below the two-stage order it is not needed
