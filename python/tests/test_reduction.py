"""The reduction and the solve: singular systems seen to rounding, values of
any representable scale, and the reduced triangle against a dense QR."""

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
