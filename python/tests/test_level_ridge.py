# The ridge that grows by level (the resolution from the data): against the
# penalised normal equations solved densely, for a given weight and for the
# one GCV chooses, with and without the energy penalty.
import numpy as np
import pytest

from sphkern import _pipeline as P

pytestmark = pytest.mark.pipeline


def dense(X, y, d, lam, G=0.0, K=None):
    """argmin |y - Xc|^2 + lam^2 |D c|^2 + G c'Kc, its hat-matrix trace and
    the inverse system matrix."""
    A = X.T @ X + lam ** 2 * np.diag(d ** 2) + (G * K if G else 0.0)
    inv = np.linalg.inv(A)
    coef = inv @ X.T @ y
    return coef, np.trace(X @ inv @ X.T), inv


@pytest.mark.parametrize("G", [0.0, 0.7])
def test_level_ridge_is_the_weighted_penalty(G):
    rng = np.random.default_rng(4)
    q, p = 300, 24
    X = rng.standard_normal((q, p)) @ np.diag(np.linspace(1, 3, p))
    y = X[:, :5] @ rng.standard_normal(5) + 0.3 * rng.standard_normal(q)
    level = np.repeat([1, 2, 3], [4, 8, 12])
    d = P.level_scales(level)
    assert d.tolist() == [1.0] * 4 + [2.0] * 8 + [4.0] * 12
    B = rng.standard_normal((p, p))
    K = B @ B.T / p if G else None
    R = P.reduce_block(X, y)
    for lam in (0.5, "gcv"):
        sol = P.solve_by_level(R, q, level, lam, G, K)
        coef, edf, inv = dense(X, y, d, sol.lam, G, K)
        np.testing.assert_allclose(sol.coef, coef, rtol=1e-9, atol=1e-12)
        assert sol.edf == pytest.approx(edf, rel=1e-9)
        np.testing.assert_allclose(sol.root @ sol.root.T, inv, rtol=1e-8, atol=1e-12)
        if lam == "gcv":
            # GCV chooses the weight of the weighted problem: no weight on the
            # grid scores better than the one chosen.
            def score(l):
                c, e, _ = dense(X, y, d, l, G, K)
                return q * np.sum((y - X @ c) ** 2) / (q - e) ** 2
            assert score(sol.lam) <= min(score(l) for l in sol.lam * np.array([0.8, 1.25])) + 1e-12


def test_level_ridge_of_one_level_is_the_plain_ridge():
    """All centers at level 1: the weights are 1 and the bits those of the
    plain solve."""
    rng = np.random.default_rng(1)
    X, y = rng.standard_normal((80, 6)), rng.standard_normal(80)
    R = P.reduce_block(X, y)
    a = P.solve_by_level(R, 80, np.ones(6, dtype=int), "gcv")
    b = P.solve_reduced(R, 80, "gcv")
    assert a.lam == b.lam and np.array_equal(a.coef, b.coef) and np.array_equal(a.root, b.root)
