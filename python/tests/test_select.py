"""Nearest-point marking and clearing against a brute-force numpy search
(haversine distances, the same tie rule), and the raw layer's scalars."""

import numpy as np
import pytest

import sphkern
from sphkern import raw
from independent import PI_S, brute_force_marks, f64, literal_distance, point_distances


def scattered(rng, n, nb):
    """Data points in a cap, a few of them duplicated (exact distance ties),
    and boundary points among them, in degrees."""
    pts = np.column_stack([rng.uniform(-30, 30, n), rng.uniform(100, 220, n) % 360 - 180])
    pts[n - 5:] = pts[:5]                            # duplicates: the later copy wins ties
    bnd = np.column_stack([rng.uniform(-30, 30, nb), rng.uniform(100, 220, nb) % 360 - 180])
    return pts, bnd


def assert_no_near_ties(d, radius):
    # The brute force's distances are not the library's bits: keep the data
    # away from decisions that rounding could flip (exact duplicates aside).
    for row in d:
        u = np.unique(row)
        assert np.diff(u).min() > 1e-9 and np.abs(u - radius).min() > 1e-9


@pytest.mark.parametrize("exclusive", [False, True])
def test_marks_and_nearest_points_match_a_brute_force_search(rng, exclusive):
    pts, bnd = scattered(rng, 150, 40)
    radius = 0.12
    assert_no_near_ties(point_distances(pts, bnd), radius)
    prior = np.where(rng.uniform(size=150) < 0.2, 9, 0).astype(np.int32)
    expected_marks, expected_nearest = brute_force_marks(pts, bnd, radius, 4, prior, exclusive)
    got = sphkern.mark_nearest(pts, bnd, radius, 4, prior, exclusive=exclusive,
                               report_nearest=True)
    fast = sphkern.mark_nearest(pts, bnd, radius, 4, prior, exclusive=exclusive)
    np.testing.assert_array_equal(fast.marks, expected_marks)
    assert fast.nearest is None and fast.distance is None
    np.testing.assert_array_equal(got.marks, expected_marks)
    np.testing.assert_array_equal(got.nearest, expected_nearest)
    assert (got.nearest >= 0).sum() > 10                     # the case is not vacuous
    d = point_distances(pts, bnd)
    found = got.nearest >= 0
    np.testing.assert_allclose(got.distance[found],
                               d[np.flatnonzero(found), got.nearest[found]], atol=1e-12)
    assert np.isnan(got.distance[~found]).all()
    assert prior.tolist() == np.where(prior == 9, 9, 0).tolist()   # the caller's copy is kept


def test_one_call_per_boundary_point_is_one_call_over_all_of_them(rng):
    # With report_nearest the numpy layer calls the routine once per
    # boundary point; the marks are those of a single call.
    pts, bnd = scattered(rng, 60, 25)
    for exclusive, routine in ((False, raw.disboun), (True, raw.sedisboun)):
        got = sphkern.mark_nearest(pts, bnd, 0.2, 7, exclusive=exclusive, report_nearest=True)
        mark = np.zeros(60, np.int32)
        single = routine(np.asfortranarray(pts), np.asfortranarray(bnd), np.zeros(60),
                         np.zeros(60), 0.0, mark, 0.0, 0.0, 0.2, 0, 60, 25, 7)
        np.testing.assert_array_equal(got.marks, mark)
        assert got.nearest[-1] == single.inear - 1
        assert got.distance[-1] == single.dmin or (single.inear == 0 and np.isnan(got.distance[-1]))


def test_exclusive_marking_gives_the_second_boundary_point_the_next_nearest():
    pts = [[0.0, 0.0], [0.0, 1.0], [0.0, 2.0]]
    bnd = [[0.0, 0.1], [0.0, 0.1]]
    radius = np.deg2rad(3.0)
    plain = sphkern.mark_nearest(pts, bnd, radius, 2, report_nearest=True)
    exclusive = sphkern.mark_nearest(pts, bnd, radius, 2, exclusive=True, report_nearest=True)
    assert plain.marks.tolist() == [2, 0, 0] and plain.nearest.tolist() == [0, 0]
    assert exclusive.marks.tolist() == [2, 2, 0] and exclusive.nearest.tolist() == [0, 1]


def test_ties_go_to_the_later_point_and_the_radius_is_inclusive():
    pts = [[0.0, -1.0], [0.0, 1.0], [5.0, 0.0]]            # 0 and 1 equidistant from (0, 0)
    def nearest_within(radius):
        return sphkern.mark_nearest(pts, [[0.0, 0.0]], radius, 1, report_nearest=True)

    got = nearest_within(0.5)
    assert got.nearest.tolist() == [1] and got.marks.tolist() == [0, 1, 0]
    d = got.distance[0]
    assert nearest_within(d).nearest.tolist() == [1]
    assert nearest_within(np.nextafter(d, 0)).nearest.tolist() == [-1]


def test_a_point_at_the_boundary_position_is_always_found():
    # The cosine of a point with itself can round past 1; the distance is
    # taken from the cosine clamped to [-1, 1], so it is 0 (or, rounded just
    # below 1, about 1.5e-8 or 2.1e-8), never NaN.
    lats = np.linspace(-89.0, 89.0, 179)
    for lat in lats:
        got = sphkern.mark_nearest([[lat, 33.0]], [[lat, 33.0]], 3e-8, 1, report_nearest=True)
        assert got.nearest.tolist() == [0] and 0.0 <= got.distance[0] < 2.2e-8
        assert sphkern.clear_marks([[lat, 33.0]], [[lat, 33.0]], 3e-8, 1, [1]).marks.tolist() == [0]


def test_distance_across_the_antimeridian():
    got = sphkern.mark_nearest([[10.0, -170.0]], [[10.0, 170.0]], 1.0, 1, report_nearest=True)
    assert got.nearest.tolist() == [0]
    assert got.distance[0] == pytest.approx(point_distances([[10.0, -170.0]], [[10.0, 170.0]])[0, 0],
                                            abs=1e-12)
    assert 0.34 < got.distance[0] < 0.35      # the 340 degree difference is 20 degrees


def test_an_inplace_mark_vector_is_updated_and_returned():
    marks = np.array([0, 5, 0], dtype=np.int32)
    got = sphkern.mark_nearest([[0.0, 0.0], [0.0, 1.0], [0.0, 2.0]], [[0.0, 2.1]], 0.1, 3,
                               marks, inplace=True)
    assert got.marks is marks and marks.tolist() == [0, 5, 3]
    cleared = sphkern.clear_marks([[0.0, 0.0], [0.0, 1.0], [0.0, 2.0]], [[0.0, 2.1]], 0.1, 3,
                                  marks, inplace=True)
    assert cleared.marks is marks and marks.tolist() == [0, 5, 0]


def test_clearing_matches_a_brute_force_radius_test(rng):
    pts, bnd = scattered(rng, 120, 15)
    radius = 0.15
    d = point_distances(pts, bnd)
    assert_no_near_ties(d, radius)
    marks = rng.choice(np.array([0, 3, 8], np.int32), 120)
    got = sphkern.clear_marks(pts, bnd, radius, 3, marks)
    near = (d <= radius).any(axis=0)
    expected = np.where((marks == 3) & near, 0, marks)
    np.testing.assert_array_equal(got.marks, expected)
    np.testing.assert_array_equal(got.cleared, (marks == 3) & near)
    assert got.cleared.sum() > 3 and (got.marks == 8).sum() == (marks == 8).sum()


def test_clearing_with_the_marking_radius_removes_every_mark_made(rng):
    pts, bnd = scattered(rng, 80, 20)
    marked = sphkern.mark_nearest(pts, bnd, 0.1, 6, exclusive=True)
    assert (marked.marks == 6).sum() > 3
    assert (sphkern.clear_marks(pts, bnd, 0.1, 6, marked.marks).marks == 0).all()


def test_no_points_or_no_boundary_points():
    none = sphkern.mark_nearest(np.zeros((0, 2)), [[0.0, 0.0]], 0.1, 1, report_nearest=True)
    assert none.marks.shape == (0,) and none.nearest.tolist() == [-1]
    no_boundary = sphkern.mark_nearest([[0.0, 0.0]], np.zeros((0, 2)), 0.1, 1, [4],
                                       report_nearest=True)
    assert no_boundary.marks.tolist() == [4] and no_boundary.nearest.shape == (0,)
    assert sphkern.clear_marks([[0.0, 0.0]], np.zeros((0, 2)), 0.1, 4, [4]).marks.tolist() == [4]


# -- raw layer ---------------------------------------------------------------

@pytest.mark.parametrize("routine", [raw.disboun, raw.sedisboun])
def test_marking_scalars_describe_the_last_boundary_pass(routine):
    pts = np.array([[10.0, 20.0], [11.0, 21.0], [30.0, -40.0]], order="F")
    bnd = np.array([[10.2, 20.1], [29.0, -41.0]], order="F")
    cosw, dist = np.full(3, 9.0), np.full(3, 9.0)
    mark = np.zeros(3, np.int32)
    out = routine(pts, bnd, cosw, dist, -1.0, mark, -1.0, -1.0, 0.1, -7, 3, 2, 5)
    assert mark.tolist() == [5, 0, 5]
    t, d, colat, lon = literal_distance(bnd[1], pts[2])
    assert (out.inear, out.dmin, out.bcolat, out.blon) == (3, d, colat, lon)
    assert cosw[2] == t and dist[2] == d


def test_marking_without_boundary_points_keeps_inear():
    out = raw.disboun(f64(1, 2, fill=0.0), f64(1), f64(1), f64(1), -1.0,
                      np.zeros(1, np.int32), -1.0, -1.0, 0.1, -7, 1, 0, 5)
    assert (out.inear, out.dmin, out.bcolat, out.blon) == (-7, 0.0, 0.0, 0.0)


def test_seselc_scalars_hold_the_last_boundary_point_with_negated_longitude():
    pts = np.array([[10.0, 20.0], [11.0, 21.0]], order="F")
    bnd = np.array([[10.0, 20.01], [50.0, 60.0]], order="F")
    mark = np.array([3, 4], np.int32)
    out = raw.seselc(pts, bnd, np.zeros(2), np.zeros(2), mark, -1.0, -1.0, 0.001, 2, 2, 3)
    assert mark.tolist() == [0, 4]
    assert out.bcolat == ((90.0 - 50.0) * PI_S) / 180.0
    assert out.bnlon == -((60.0 * PI_S) / 180.0)
