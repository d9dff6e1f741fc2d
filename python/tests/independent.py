"""Independent computations for the tests: the same mathematics as the
library, by different formulas (unit vectors, haversine), in numpy."""

import math

import numpy as np

PI_S = float(np.float32(3.141593))
SQRT2_S = float(np.float32(1.414214))


def unit_vectors(lat, lon):
    lat, lon = np.asarray(lat, float), np.asarray(lon, float)
    return np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], -1)


def cosines(lat_a, lon_a, lat_b, lon_b):
    """cos of the angle between every a and every b, shape (len a, len b)."""
    return np.clip(unit_vectors(lat_a, lon_a) @ unit_vectors(lat_b, lon_b).T, -1.0, 1.0)


def kernel(g, t):
    return (1 - g) ** 3 / (1 - 2 * g * t + g * g) ** 1.5


def paired_kernel(g, r, t):
    P = g * r
    return ((1 + P) * (1 - P) * (1 - g) ** 2 * (1 - r) ** 2
            / ((1 + g) * (1 + r) * (1 - 2 * P * t + P * P) ** 1.5))


def colatitude_to_latitude(lat_deg):
    """The latitude, radians, of the point the library places at lat_deg: it
    works with the colatitude ((90 - lat) * PI_S) / 180, and PI_S exceeds pi,
    so the point sits about 1.6e-7 rad below lat_deg * pi / 180."""
    return np.pi / 2 - (90.0 - np.asarray(lat_deg, float)) * PI_S / 180.0


def longitude_to_radians(lon_deg):
    return np.asarray(lon_deg, float) * PI_S / 180.0


def haversine(lat_a, lon_a, lat_b, lon_b):
    """Great-circle distances (radians) between every a and every b, from
    radian coordinates, by the haversine formula."""
    lat_a, lon_a = np.asarray(lat_a, float)[:, None], np.asarray(lon_a, float)[:, None]
    lat_b, lon_b = np.asarray(lat_b, float)[None, :], np.asarray(lon_b, float)[None, :]
    s = (np.sin((lat_b - lat_a) / 2) ** 2
         + np.cos(lat_a) * np.cos(lat_b) * np.sin((lon_b - lon_a) / 2) ** 2)
    return 2 * np.arcsin(np.sqrt(np.clip(s, 0.0, 1.0)))


def point_distances(points_deg, boundary_deg):
    """(nb, n) distances between boundary and data points given in degrees,
    placed on the sphere where the library's degree conversion puts them."""
    p = np.asarray(points_deg, float)
    b = np.asarray(boundary_deg, float)
    return haversine(colatitude_to_latitude(b[:, 0]), longitude_to_radians(b[:, 1]),
                     colatitude_to_latitude(p[:, 0]), longitude_to_radians(p[:, 1]))


def brute_force_marks(points, boundary, radius, code, marks, exclusive):
    """Marks by a plain nearest search: per boundary point, the nearest data
    point with d <= radius (unmarked ones only when exclusive), ties to the
    higher index.  Returns (marks, nearest 0-based or -1)."""
    marks = np.array(marks, dtype=np.int32, copy=True)
    d = point_distances(points, boundary)
    nearest = np.full(len(boundary), -1)
    for i in range(len(boundary)):
        ok = d[i] <= radius
        if exclusive:
            ok &= marks == 0
        if ok.any():
            best = d[i][ok].min()
            k = np.flatnonzero(ok & (d[i] == best))[-1]
            marks[k] = code
            nearest[i] = k
    return marks, nearest


def random_points_rad(rng, n):
    """n points spread over the sphere, radians (latitude uniform in sine)."""
    return np.arcsin(rng.uniform(-1, 1, n)), rng.uniform(-np.pi, np.pi, n)


# Literal evaluations in the documented order: Python floats are IEEE
# doubles and the math module calls the platform math library, so these
# give the library's bits.

def literal_cosang(lat_a, lon_a, lat_b, lon_b):
    s = math.sin(lat_b) * math.sin(lat_a)
    c = (math.cos(lat_b) * math.cos(lat_a)) * math.cos(lon_a - lon_b)
    return s + c


def literal_sbfker(h, t):
    a = 1.0 - h
    return ((a * a) * a) / math.pow((1.0 - (h + h) * t) + h * h, 1.5)


def literal_pairfac(g, r):
    P, A = g * r, (1.0 - g) * (1.0 - r)
    B = 1.0 - P
    return ((((P + 1.0) * (A * A)) / (r + 1.0)) / (g + 1.0)) / (B * B)


def literal_distance(b, p):
    colat_a = ((90.0 - b[0]) * PI_S) / 180.0
    colat_b = ((90.0 - p[0]) * PI_S) / 180.0
    lon_a, lon_b = (b[1] * PI_S) / 180.0, (p[1] * PI_S) / 180.0
    c = math.cos(colat_b) * math.cos(colat_a)
    s = (math.sin(colat_b) * math.sin(colat_a)) * math.cos(lon_b - lon_a)
    t = c + s
    # The cosine is clamped to [-1, 1] before acos; a NaN cosine stays NaN.
    d = math.nan if math.isnan(t) else math.acos(min(1.0, max(-1.0, t)))
    return t, d, colat_a, lon_a


def f64(*shape, fill=np.nan):
    """A float64 Fortran-ordered array pre-filled, so unwritten entries show."""
    return np.full(shape, fill, dtype=np.float64, order="F")
