"""Design matrix, ridge block and covariance against independent numpy
computations (unit-vector cosines, closed-form kernels); the raw layer's
work arrays and scalars against literal evaluations and the routines'
documented stores."""

import numpy as np
import pytest

import sphkern
from sphkern import raw
from independent import (PI_S, SQRT2_S, cosines, f64, kernel, literal_cosang, literal_pairfac,
                         literal_sbfker, paired_kernel, random_points_rad)


def random_fit_problem(rng, p, q, m):
    clat, clon = random_points_rad(rng, p)
    olat, olon = random_points_rad(rng, q)
    h = rng.uniform(0.0, 0.9, m)
    lev = rng.integers(1, m + 1, p).astype(np.int32)
    return clat, clon, olat, olon, lev, h


@pytest.mark.parametrize("p, q, m", [(1, 1, 1), (3, 7, 2), (12, 5, 4), (40, 60, 6)])
def test_design_matrix_is_kernel_of_center_level_at_pair_cosine(rng, p, q, m):
    clat, clon, olat, olon, lev, h = random_fit_problem(rng, p, q, m)
    d = sphkern.design_matrix(clat, clon, olat, olon, lev, h)
    t = cosines(olat, olon, clat, clon)                 # (q, p)
    expected = kernel(h[lev - 1][None, :], t)
    assert d.matrix.shape == (q, p) and d.matrix.flags.f_contiguous
    np.testing.assert_allclose(d.matrix, expected, rtol=1e-11, atol=0)
    assert d.kernel_block.shape == (q, p) and d.ridge_block.shape == (0, p)


def test_center_at_an_observation_gives_one_and_parameter_zero_gives_one():
    lat, lon = np.array([0.3, -1.1, 1.4]), np.array([2.0, -0.5, 0.1])
    d = sphkern.design_matrix(lat, lon, lat, lon, [1, 2, 2], [0.0, 0.5])
    np.testing.assert_allclose(np.diag(d.matrix), 1.0, rtol=1e-14)
    assert (d.matrix[:, 0] == 1.0).all()                # h = 0: the kernel is 1 everywhere


@pytest.mark.parametrize("p, q", [(1, 1), (4, 2), (3, 9), (5, 0)])
def test_ridge_stacks_the_plain_matrix_on_lambda_times_identity(rng, p, q):
    clat, clon, olat, olon, lev, h = random_fit_problem(rng, p, q, 3)
    plain = sphkern.design_matrix(clat, clon, olat, olon, lev, h)
    stacked = sphkern.design_matrix(clat, clon, olat, olon, lev, h, ridge=0.125)
    assert stacked.matrix.shape == (q + p, p) and stacked.matrix.flags.f_contiguous
    # The kernel block is the same computation: the same bits.
    np.testing.assert_array_equal(stacked.kernel_block, plain.matrix)
    np.testing.assert_array_equal(stacked.ridge_block, 0.125 * np.eye(p))
    assert np.shares_memory(stacked.ridge_block, stacked.matrix)


def test_ridge_system_solves_to_the_ridge_estimate(rng):
    # The stacked system's least-squares solution is (X'X + lambda^2 I)^-1 X'y.
    clat, clon, olat, olon, lev, h = random_fit_problem(rng, 6, 30, 2)
    y = rng.normal(size=30)
    lam = 0.3
    stacked = sphkern.design_matrix(clat, clon, olat, olon, lev, h, ridge=lam)
    coef = np.linalg.lstsq(stacked.matrix, np.concatenate([y, np.zeros(6)]), rcond=None)[0]
    x = stacked.kernel_block
    np.testing.assert_allclose(coef, np.linalg.solve(x.T @ x + lam**2 * np.eye(6), x.T @ y),
                               rtol=1e-8)


def test_empty_counts_give_empty_matrices():
    assert sphkern.design_matrix([], [], [0.1], [0.2], [], [0.5]).matrix.shape == (1, 0)
    assert sphkern.design_matrix([0.1], [0.2], [], [], [1], [0.5]).matrix.shape == (0, 1)
    assert sphkern.design_matrix([0.1], [0.2], [], [], [1], [0.5], ridge=2.0).matrix.tolist() \
        == [[2.0]]
    assert sphkern.covariance([], [], [], []).matrix.shape == (0, 0)


@pytest.mark.parametrize("n, m", [(1, 1), (2, 2), (9, 3), (30, 5)])
def test_covariance_is_the_scaled_paired_kernel(rng, n, m):
    lat, lon = random_points_rad(rng, n)
    h = rng.uniform(0.0, 0.9, m)
    lev = rng.integers(1, m + 1, n)
    cov = sphkern.covariance(lat, lon, lev, h)
    g = h[lev - 1]
    expected = 4 * PI_S * SQRT2_S * paired_kernel(g[:, None], g[None, :], cosines(lat, lon, lat, lon))
    np.testing.assert_allclose(cov.matrix, expected, rtol=1e-11)
    np.testing.assert_array_equal(cov.matrix, cov.matrix.T)       # filled by symmetry
    np.testing.assert_array_equal(cov.upper, np.triu(cov.matrix))  # zeros below
    assert cov.matrix.flags.f_contiguous


def test_covariance_of_parameter_zero_points_is_the_scale_factor():
    cov = sphkern.covariance([0.1, -0.7], [0.2, 2.9], [1, 1], [0.0])
    assert (cov.matrix == ((4.0 * 1.0) * PI_S) * SQRT2_S).all()


def test_covariance_is_unchanged_when_two_points_swap_levels():
    h = [0.2, 0.7]
    a = sphkern.covariance([0.1, 0.5], [0.3, -0.4], [1, 2], h).matrix[0, 1]
    b = sphkern.covariance([0.1, 0.5], [0.3, -0.4], [2, 1], h).matrix[0, 1]
    assert a == pytest.approx(b, rel=1e-14)


def test_inputs_of_any_real_dtype_and_order_give_the_same_bits(rng):
    clat, clon, olat, olon, lev, h = random_fit_problem(rng, 5, 8, 3)
    f32 = [a.astype(np.float32) for a in (clat, clon, olat, olon, h)]
    reference = sphkern.design_matrix(*f32[:4], lev, f32[4]).matrix
    as_lists = sphkern.design_matrix(*(a.tolist() for a in f32[:4]), lev.tolist(),
                                     f32[4].tolist()).matrix
    strided = [np.repeat(a.astype(np.float64), 2)[::2] for a in f32]   # non-contiguous views
    from_views = sphkern.design_matrix(*strided[:4], lev.astype(np.int64),
                                       strided[4]).matrix
    np.testing.assert_array_equal(as_lists, reference)
    np.testing.assert_array_equal(from_views, reference)


def test_inputs_are_never_written(rng):
    clat, clon, olat, olon, lev, h = random_fit_problem(rng, 4, 6, 2)
    args = (clat, clon, olat, olon, lev, h)
    before = [a.copy() for a in args]
    for a in args:
        a.setflags(write=False)           # read-only inputs are accepted
    sphkern.design_matrix(*args, ridge=1.0)
    sphkern.covariance(clat, clon, lev, h)
    for a, b in zip(args, before):
        np.testing.assert_array_equal(a, b)


# -- raw layer ---------------------------------------------------------------

def test_ls_writes_the_literal_bits_and_resets_work_element_one(rng):
    p, q = 3, 4
    clat, clon = random_points_rad(rng, p)
    olat, olon = random_points_rad(rng, q)
    h = np.array([0.25, 0.6])
    lev = np.array([2, 1, 2], dtype=np.int32)
    x, kern, cosw = f64(q, p), f64(p, q), f64(p, q)
    out = raw.ls(x, kern, clat, clon, olat, olon, cosw, lev, h, p, q, 2)
    assert out.x is x and out.kern is kern and out.cosw is cosw
    for i in range(p):
        for j in range(q):
            t = literal_cosang(clat[i], clon[i], olat[j], olon[j])
            k = literal_sbfker(h[lev[i] - 1], t)
            assert x[j, i] == k
            if (i, j) != (0, 0):
                assert cosw[i, j] == t and kern[i, j] == k
    assert cosw[0, 0] == 0.0 and kern[0, 0] == 0.0   # reset by every later center's pass


def test_ls_with_a_level_outside_the_table_copies_the_prior_kernel_entries():
    kern = np.array([[7.0, 8.0]], order="F")                   # p = 1, q = 2
    x = f64(2, 1)
    raw.ls(x, kern, np.zeros(1), np.zeros(1), np.zeros(2), np.zeros(2), f64(1, 2),
           np.array([3], np.int32), np.array([0.5]), 1, 2, 1)
    assert x[:, 0].tolist() == [0.0, 8.0]                      # (1, 1) was reset to 0


def test_ridge_writes_only_the_ridge_diagonal_of_its_block():
    p, q = 2, 1
    x = f64(q + p, p, fill=5.0)
    raw.ridge(x, f64(p, q), np.array([0.1, 0.2]), np.array([0.3, 0.4]), np.array([0.5]),
              np.array([0.6]), f64(p, q), np.array([1, 1], np.int32), np.array([0.0]), p, q, 1,
              -2.5)
    assert x.tolist() == [[1.0, 1.0], [-2.5, 5.0], [5.0, -2.5]]


def test_cov_scalars_hold_the_last_row_and_the_last_level():
    lat, lon = np.array([0.1, 0.4, -0.2]), np.array([1.0, 2.0, 3.0])
    h = np.array([0.3, 0.55, 0.8])
    lev = np.array([3, 1, 2], dtype=np.int32)
    cv, cvu, cosw, kern = (f64(3, 3, fill=9.0) for _ in range(4))
    out = raw.cov(cv, cvu, cosw, -1.0, kern, lat, lon, h, -1.0, -1.0, lev, 3, 3)
    assert out.hrow == h[lev[2] - 1] and out.hscan == h[2]
    assert out.dfac == literal_pairfac(h[2], h[lev[2] - 1])
    below = np.tril_indices(3, -1)
    assert (cvu[below] == 9.0).all() and (cosw[below] == 9.0).all() and (kern[below] == 9.0).all()
    assert (cv == cv.T).all()
    np.testing.assert_array_equal(cvu[np.triu_indices(3)], cv[np.triu_indices(3)])
    assert cv[1, 2] == ((4.0 * kern[1, 2]) * PI_S) * SQRT2_S


def test_cov_with_no_points_writes_element_one_and_keeps_the_scalars():
    cv, cvu, cosw, kern = (f64(1, fill=9.0) for _ in range(4))
    out = raw.cov(cv, cvu, cosw, 7.0, kern, np.zeros(0), np.zeros(0), np.zeros(0), 8.0, 6.0,
                  np.zeros(0, np.int32), 0, 0)
    assert (cv[0], cvu[0], cosw[0], kern[0]) == (0.0, 0.0, 0.0, 9.0)
    assert (out.dfac, out.hrow, out.hscan) == (7.0, 8.0, 6.0)
