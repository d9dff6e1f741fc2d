"""Synthetic data for the resolution benchmarks: a field with features
from continental scale down to a few hundred kilometres, random places,
satellite-like ground tracks and regional patches.  Everything is seeded:
the same call gives the same data."""

import math

import numpy as np

EARTH_KM = 6371.0


def unit(lat_deg, lon_deg):
    la, lo = np.radians(lat_deg), np.radians(lon_deg)
    return np.stack([np.cos(la) * np.cos(lo), np.cos(la) * np.sin(lo), np.sin(la)], axis=-1)


class Field:
    """A sum of Gaussian bumps of random signs at random places, widths
    from ``widest`` down to ``narrowest`` km, amplitude falling with
    width as for a red spectrum, plus a few low-order harmonics."""

    def __init__(self, seed=7, bumps=400, widest=3000.0, narrowest=250.0):
        rng = np.random.default_rng(seed)
        self.c = unit(np.degrees(np.arcsin(rng.uniform(-1, 1, bumps))), rng.uniform(-180, 180, bumps))
        self.w = np.exp(rng.uniform(np.log(narrowest), np.log(widest), bumps)) / EARTH_KM
        self.a = rng.standard_normal(bumps) * (self.w * EARTH_KM / widest) ** 0.5

    def __call__(self, lat_deg, lon_deg):
        lat_deg, lon_deg = np.broadcast_arrays(np.asarray(lat_deg, float), np.asarray(lon_deg, float))
        x = unit(lat_deg.ravel(), lon_deg.ravel())
        out = np.zeros(x.shape[0])
        la, lo = np.radians(lat_deg.ravel()), np.radians(lon_deg.ravel())
        out += 1.5 * np.sin(la) + np.cos(la) ** 2 * np.cos(2 * lo)
        for s in range(0, x.shape[0], 20000):
            d = np.arccos(np.clip(x[s:s + 20000] @ self.c.T, -1, 1))
            out[s:s + 20000] += (self.a * np.exp(-0.5 * (d / self.w) ** 2)).sum(axis=1)
        return out.reshape(lat_deg.shape)


def random_places(rng, n):
    return np.degrees(np.arcsin(rng.uniform(-1, 1, n))), rng.uniform(-180, 180, n)


def tracks(rng, n, orbits=60, inclination=66.0):
    """``n`` points along ``orbits`` ground tracks of a satellite of the
    given inclination (the sphere turning under it), ascending and
    descending arcs, equator crossings evenly spaced in longitude."""
    inc = math.radians(inclination)
    per = n // orbits
    lat, lon = [], []
    for k in range(orbits):
        u = np.sort(rng.uniform(0, 2 * np.pi, per))
        la = np.arcsin(np.sin(inc) * np.sin(u))
        lo = np.arctan2(np.cos(inc) * np.sin(u), np.cos(u)) - u / 15.0
        lat.append(np.degrees(la))
        lon.append(np.degrees(lo) + k * 360.0 / orbits)
    lat, lon = np.concatenate(lat), np.concatenate(lon)
    lon = (lon + 180.0) % 360.0 - 180.0
    return lat, lon


def patch(rng, n, fraction, center=(40.0, -100.0)):
    """``n`` random places in a spherical cap covering ``fraction`` of the
    sphere, around ``center``."""
    zmin = 1.0 - 2.0 * fraction
    z = rng.uniform(zmin, 1.0, n)
    phi = rng.uniform(-np.pi, np.pi, n)
    r = np.sqrt(1 - z * z)
    v = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    # rotate the north pole to the center
    la, lo = np.radians(center)
    # rotation about y by (90 - lat), then about z by lon
    t = np.pi / 2 - la
    Ry = np.array([[np.cos(t), 0, np.sin(t)], [0, 1, 0], [-np.sin(t), 0, np.cos(t)]])
    Rz = np.array([[np.cos(lo), -np.sin(lo), 0], [np.sin(lo), np.cos(lo), 0], [0, 0, 1]])
    w = v @ Ry.T @ Rz.T
    return np.degrees(np.arcsin(np.clip(w[:, 2], -1, 1))), np.degrees(np.arctan2(w[:, 1], w[:, 0]))


def area_rms(pred, truth, lat_deg, mask=None):
    """Area-weighted RMS over the cells of a regular grid (NaN cells and
    those outside ``mask`` left out)."""
    w = np.cos(np.radians(lat_deg)) * np.ones_like(pred)
    ok = np.isfinite(pred) if mask is None else (np.isfinite(pred) & mask)
    return math.sqrt(np.sum((w * (pred - truth) ** 2)[ok]) / np.sum(w[ok]))


class Harmonics:
    """A sum of real spherical harmonics of degrees ``lowest`` to
    ``highest`` with random coefficients, every degree of the same power
    (a white spectrum: features down to about 20000 / highest km), scaled
    to an RMS of 1 over the sphere.  Harmonics normalised to a mean square
    of 1 over the sphere (``Pbar_lm(cos theta) cos m phi`` and
    ``... sin m phi``), the Legendre functions by the standard stable
    recurrences in degree for each order."""

    def __init__(self, highest=30, lowest=2, seed=3):
        rng = np.random.default_rng(seed)
        L = highest
        self.L, self.lowest = L, lowest
        deg = np.arange(L + 1)[:, None] * np.ones((1, L + 1))
        order = np.ones((L + 1, 1)) * np.arange(L + 1)[None, :]
        keep = (order <= deg) & (deg >= lowest)
        # Each degree's 2l+1 coefficients share its power: variance 1/(2l+1).
        sd = np.where(keep, 1.0 / np.sqrt(2 * deg + 1), 0.0)
        self.a = rng.standard_normal((L + 1, L + 1)) * sd          # cos m phi
        self.b = rng.standard_normal((L + 1, L + 1)) * sd * (order > 0)  # sin m phi
        # Mean square of the sum: the sum of squared coefficients.
        scale = 1.0 / math.sqrt(np.sum(self.a ** 2) + np.sum(self.b ** 2))
        self.a *= scale
        self.b *= scale

    def __call__(self, lat_deg, lon_deg):
        lat_deg, lon_deg = np.broadcast_arrays(np.asarray(lat_deg, float), np.asarray(lon_deg, float))
        la, lo = np.radians(lat_deg.ravel()), np.radians(lon_deg.ravel())
        out = np.empty(la.size)
        for s in range(0, la.size, 100000):
            out[s:s + 100000] = self._at(la[s:s + 100000], lo[s:s + 100000])
        return out.reshape(lat_deg.shape)

    def _at(self, la, lo):
        L = self.L
        x, u = np.sin(la), np.cos(la)  # cos and sin of the colatitude
        total = np.zeros(la.size)
        pmm = np.ones(la.size)
        for m in range(L + 1):
            if m == 1:
                pmm = math.sqrt(3.0) * u * pmm
            elif m > 1:
                pmm = math.sqrt((2 * m + 1) / (2.0 * m)) * u * pmm
            # A_m = sum_l a_lm Pbar_lm, B_m likewise, l = m .. L.
            p_prev, p = np.zeros(la.size), pmm
            A = self.a[m, m] * p
            B = self.b[m, m] * p
            for l in range(m + 1, L + 1):
                al = math.sqrt((4.0 * l * l - 1) / (l * l - m * m))
                bl = math.sqrt(((l - 1.0) ** 2 - m * m) / (4.0 * (l - 1) ** 2 - 1))
                p_prev, p = p, al * (x * p - bl * p_prev)
                A += self.a[l, m] * p
                B += self.b[l, m] * p
            total += A * np.cos(m * lo) + B * np.sin(m * lo)
        return total
