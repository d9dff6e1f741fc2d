"""Band sums on a grid against an independent numpy evaluation, and the
raw layer's work vectors and scalars against literal evaluations."""

import numpy as np
import pytest

import sphkern
from sphkern import raw
from independent import cosines, f64, kernel, literal_cosang, literal_sbfker, random_points_rad


def random_centers(rng, nc, m):
    clat, clon = random_points_rad(rng, nc)
    return (clat, clon, rng.normal(size=nc), rng.integers(1, m + 1, nc),
            rng.integers(-3, 4, nc), rng.uniform(0.0, 0.9, m))


def independent_band_sums(glat, glon, clat, clon, coef, lev, wt, h, llo, lhi):
    lat_grid, lon_grid = np.meshgrid(glat, glon, indexing="ij")          # (nlat, nlon)
    t = cosines(lat_grid.ravel(), lon_grid.ravel(), clat, clon)          # (nlat*nlon, nc)
    phi = kernel(h[lev - 1][None, :], t) * ((lev > llo) & (lev <= lhi))[None, :]
    shape = (len(glat), len(glon))
    return (phi @ coef).reshape(shape), (phi @ wt.astype(float)).reshape(shape)


@pytest.mark.parametrize("nlon, nlat, nc, m, llo, lhi", [
    (1, 1, 1, 1, 0, 1), (7, 4, 9, 3, 0, 3), (5, 8, 20, 4, 1, 3), (12, 6, 40, 5, 2, 5)])
def test_band_sums_are_the_coefficient_and_weight_sums_of_in_band_kernels(
        rng, nlon, nlat, nc, m, llo, lhi):
    clat, clon, coef, lev, wt, h = random_centers(rng, nc, m)
    glat = np.linspace(-1.4, 1.4, nlat)
    glon = np.linspace(-3.0, 3.0, nlon)
    sums = sphkern.band_sums(glat, glon, clat, clon, coef, lev, h, weights=wt, llo=llo, lhi=lhi)
    field, weight = independent_band_sums(glat, glon, clat, clon, coef, lev, wt, h, llo, lhi)
    assert sums.field.shape == (nlat, nlon) and sums.field.flags.c_contiguous
    scale = np.abs(coef).sum() + np.abs(wt).sum()
    np.testing.assert_allclose(sums.field, field, rtol=1e-11, atol=1e-13 * scale)
    np.testing.assert_allclose(sums.weight_sum, weight, rtol=1e-11, atol=1e-13 * scale)


def test_bands_add_up_to_the_whole_table(rng):
    clat, clon, coef, lev, wt, h = random_centers(rng, 25, 4)
    glat, glon = np.linspace(-1, 1, 5), np.linspace(0, 6, 9)
    whole = sphkern.band_sums(glat, glon, clat, clon, coef, lev, h, weights=wt)
    parts = [sphkern.band_sums(glat, glon, clat, clon, coef, lev, h, weights=wt, llo=k, lhi=k + 1)
             for k in range(4)]
    np.testing.assert_allclose(sum(p.field for p in parts), whole.field, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(sum(p.weight_sum for p in parts), whole.weight_sum,
                               rtol=1e-12, atol=1e-12)


def test_parameter_zero_sums_the_coefficients_and_weights_exactly():
    # Kernel 1 everywhere: the sums are plain sums in center order.
    sums = sphkern.band_sums([0.1, 0.7], [0.0, 2.0, 4.0], [0.3, -0.2], [1.0, 5.0], [2.5, -0.5],
                             [1, 1], [0.0], weights=[3, 0])
    assert (sums.field == 2.0).all() and (sums.weight_sum == 3.0).all()


def test_default_weights_are_one_and_an_empty_band_is_zero(rng):
    clat, clon, coef, lev, _, h = random_centers(rng, 6, 3)
    glat, glon = np.array([0.2, 0.4]), np.array([1.0, 2.0, 3.0])
    ones = sphkern.band_sums(glat, glon, clat, clon, coef, lev, h, weights=np.ones(6, np.int32))
    default = sphkern.band_sums(glat, glon, clat, clon, coef, lev, h)
    np.testing.assert_array_equal(default.weight_sum, ones.weight_sum)
    empty = sphkern.band_sums(glat, glon, clat, clon, coef, lev, h, llo=2, lhi=2)
    assert (empty.field == 0).all() and (empty.weight_sum == 0).all()


def test_a_grid_point_on_a_lone_center_gets_its_coefficient():
    sums = sphkern.band_sums([0.4], [1.3], [0.4], [1.3], [-2.0], [1], [0.3], weights=[5])
    assert sums.field[0, 0] == pytest.approx(-2.0, rel=1e-14)
    assert sums.weight_sum[0, 0] == pytest.approx(5.0, rel=1e-14)


def test_empty_grids_and_no_centers():
    assert sphkern.band_sums([], [0.1], [0.0], [0.0], [1.0], [1], [0.5]).field.shape == (0, 1)
    assert sphkern.band_sums([0.1], [], [0.0], [0.0], [1.0], [1], [0.5]).field.shape == (1, 0)
    none = sphkern.band_sums([0.1, 0.2], [0.3], [], [], [], [], [0.5])
    assert none.field.shape == (2, 1) and (none.field == 0).all()


# -- raw layer ---------------------------------------------------------------

def test_sbf_scalars_and_work_vectors_hold_the_last_grid_point():
    glat, glon = np.array([0.2, -0.3]), np.array([1.0, 1.5, 2.0])
    clat, clon = np.array([0.1, 0.25, -0.4]), np.array([1.2, 0.9, 2.2])
    coef = np.array([2.0, -3.0, 5.0])
    lev = np.array([1, 3, 2], dtype=np.int32)
    wt = np.array([1, 4, -2], dtype=np.int32)
    h = np.array([0.2, 0.5, 0.7])
    fld, wsum = f64(3, 2), f64(3, 2)
    cphi, phi, wphi, cosw = np.zeros(3), np.full(3, 9.0), np.zeros(3), np.full(3, 9.0)
    out = raw.sbf(fld, wsum, -1.0, cphi, -1.0, phi, wphi, glat, glon, clat, clon, cosw, coef,
                  -1.0, lev, wt, h, 3, 2, 3, 2, 0)               # band: levels 1 and 2
    assert out.fldlast == fld[2, 1] and out.wsumlast == wsum[2, 1]
    assert out.clast == coef[2]                                  # the last in-band center
    for i in range(3):
        for j in range(2):
            F = W = 0.0
            for k in range(3):
                if lev[k] <= 2:
                    phik = literal_sbfker(h[lev[k] - 1], literal_cosang(glat[j], glon[i],
                                                                        clat[k], clon[k]))
                    W, F = W + float(wt[k]) * phik, F + coef[k] * phik
            assert fld[i, j] == F and wsum[i, j] == W
    t_last = [literal_cosang(glat[1], glon[2], clat[k], clon[k]) for k in range(3)]
    assert cosw.tolist() == t_last
    assert phi[1] == 9.0 and cphi[1] == 0.0 and wphi[1] == 0.0  # center 2 is out of band


def test_sbf_with_an_empty_band_sums_to_zero_and_keeps_clast():
    fld, wsum = f64(1, 1), f64(1, 1)
    out = raw.sbf(fld, wsum, -1.0, np.zeros(1), -1.0, np.zeros(1), np.zeros(1), np.zeros(1),
                  np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(1), np.ones(1), 4.5,
                  np.ones(1, np.int32), np.ones(1, np.int32), np.zeros(0), 1, 1, 1, 2, 2)
    assert (fld[0, 0], wsum[0, 0], out.clast, out.fldlast) == (0.0, 0.0, 4.5, 0.0)


