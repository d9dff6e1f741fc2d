# The resolution from the data: the center choice's neighbour searches
# against a walk over every observation, the support rule on track data,
# the covered area, the nested level prefixes, the level choice and its
# budgets, coverage and the warnings about the data.
import math
import types
import warnings

import numpy as np
import pytest
from scipy.spatial import cKDTree

import sphkern
from sphkern import _pipeline as P
from sphkern import _resolution as R
from sphkern import raw

pytestmark = pytest.mark.pipeline


def reference_centers(lat, lon, plan):
    """The center choice as the pipeline states it, every call on every
    observation (the walk the demo makes)."""
    n = lat.size
    pts = np.asfortranarray(np.c_[lat, lon])
    mark = np.zeros(n, dtype=np.int32)
    cosw, dist = np.zeros(n), np.zeros(n)
    for lp in plan:
        nodes = P.fibonacci_nodes(lp.nodes)
        raw.sedisboun(pts, nodes, cosw, dist, 0.0, mark, 0.0, 0.0, lp.reach, 0, n, lp.nodes,
                      lp.level)
        for j in range(n):
            if mark[j] != lp.level:
                continue
            mark[j] = -lp.level
            raw.seselc(pts, np.asfortranarray(pts[j:j + 1]), cosw, dist, mark, 0.0, 0.0,
                       lp.min_sep, n, 1, lp.level)
        mark[mark == -lp.level] = lp.level
    index = np.concatenate([np.flatnonzero(mark == lp.level) for lp in plan])
    return index, mark[index]


def sphere(rng, n):
    return np.degrees(np.arcsin(rng.uniform(-1, 1, n))), rng.uniform(-180, 180, n)


def cap(rng, n, fraction, lat0=40.0, lon0=-100.0):
    """n random places in a cap of the given share of the sphere."""
    z = rng.uniform(1 - 2 * fraction, 1, n)
    phi = rng.uniform(-np.pi, np.pi, n)
    r = np.sqrt(1 - z * z)
    v = np.c_[r * np.cos(phi), r * np.sin(phi), z]
    t, lo = np.radians(90 - lat0), np.radians(lon0)
    Ry = np.array([[np.cos(t), 0, np.sin(t)], [0, 1, 0], [-np.sin(t), 0, np.cos(t)]])
    Rz = np.array([[np.cos(lo), -np.sin(lo), 0], [np.sin(lo), np.cos(lo), 0], [0, 0, 1]])
    w = v @ Ry.T @ Rz.T
    return np.degrees(np.arcsin(np.clip(w[:, 2], -1, 1))), np.degrees(np.arctan2(w[:, 1], w[:, 0]))


def smooth(lat, lon):
    la, lo = np.radians(lat), np.radians(lon)
    return np.cos(la) * np.sin(2 * lo) + np.sin(3 * la) + 0.5 * np.cos(5 * lo) * np.cos(la) ** 2


@pytest.mark.parametrize("kind, levels, nodes, thin", [
    ("sphere", 4, 40, 0.35),   # every level full
    ("sphere", 3, 25, 0.0),    # no thinning but of exact duplicates
    ("sphere", 3, 40, 1.2),    # thinning wider than the reach
    ("cap", 5, 40, 0.35),      # regional: most nodes find nothing
    ("poles", 4, 40, 0.35),    # clustered at both poles and on the date line
])
def test_centers_by_neighbour_search_are_those_of_the_whole_walk(rng, kind, levels, nodes, thin):
    if kind == "sphere":
        lat, lon = sphere(rng, 1500)
    elif kind == "cap":
        lat, lon = cap(rng, 1500, 0.03)
    else:
        lat = np.r_[rng.uniform(85, 90, 500), rng.uniform(-90, -85, 500), rng.uniform(-5, 5, 500)]
        lon = np.r_[rng.uniform(-180, 180, 1000), rng.choice([-180.0, 180.0, 179.999], 500)]
    lat[:100], lon[:100] = lat[100:200], lon[100:200]  # exact duplicates: ties by index
    plan = P.plan_levels(levels, nodes, thin)
    index, level = reference_centers(lat, lon, plan)
    for threads in (1, 3):
        cs = P.choose_centers(lat, lon, plan, threads=threads)
        assert np.array_equal(cs.index, index) and np.array_equal(cs.level, level)
    # Added one level at a time, the walk gives every prefix's centers.
    walk = P.CenterWalk(lat, lon)
    for L in range(1, levels + 1):
        walk.add(plan[L - 1])
        cs = walk.centers(plan[:L])
        assert np.array_equal(cs.index, index[level <= L])


def meridian_tracks(rng, n, tracks=6):
    """Observations along `tracks` meridians, each a dense line."""
    lon = np.repeat(np.linspace(-180, 180, tracks, endpoint=False), n // tracks)
    lat = np.degrees(np.arcsin(rng.uniform(-0.95, 0.95, lon.size)))
    return lat, lon + rng.normal(0, 0.01, lon.size)


def test_support_keeps_fine_centers_off_single_tracks(rng):
    lat, lon = meridian_tracks(rng, 6000)
    plan = P.plan_levels(5)
    free = P.choose_centers(lat, lon, plan)
    held = P.choose_centers(lat, lon, plan, support=0.2)
    # Level 5's spacing (about 2 degrees) is far below the tracks' 60
    # degrees: every node there sees one line, so none may claim.
    assert free.kept[4] > 100 and held.kept[4] == 0
    # Level 1's discs (about 32 degrees) reach across the tracks at high
    # latitudes, where the meridians converge: some claim.
    assert held.kept[0] > 0


@pytest.mark.parametrize("fraction", [0.005, 0.05, 0.3])
def test_covered_fraction_and_level_shift_of_regional_data(rng, fraction):
    lat, lon = cap(rng, 3000, fraction)
    f = R.covered_fraction(lat, lon)
    assert fraction <= f <= 2.0 * fraction
    shift = R.level_shift(f)
    assert abs(shift - math.log(1 / fraction, 4)) <= 1.0
    assert R.level_shift(R.covered_fraction(*sphere(rng, 3000))) == 0


def test_prefix_triangle_is_the_fit_of_the_first_centers(rng):
    lat, lon = sphere(rng, 700)
    y = smooth(lat, lon)
    plan = P.plan_levels(3)
    cs = P.choose_centers(lat, lon, plan)
    h = np.array([lp.h for lp in plan])
    la, lo = np.radians(lat), np.radians(lon)
    R_aug = P.reduce_observations(la, lo, y - y.mean(), None, cs, h)
    pk = int(np.count_nonzero(cs.level <= 2))
    X = P.design_block(la, lo, cs, h)[:, :pk]
    T = R.prefix_triangle(R_aug, pk)
    r, z, rho = T[:pk, :pk], T[:pk, pk], T[pk, pk]
    np.testing.assert_allclose(r.T @ r, X.T @ X, rtol=1e-9, atol=1e-9 * np.abs(X.T @ X).max())
    coef, *_ = np.linalg.lstsq(X, y - y.mean(), rcond=None)
    np.testing.assert_allclose(np.linalg.solve(r, z), coef, rtol=1e-6, atol=1e-8)
    resid = y - y.mean() - X @ coef
    assert rho == pytest.approx(np.linalg.norm(resid), rel=1e-8)


@pytest.fixture(scope="module")
def regional():
    rng = np.random.default_rng(23)
    lat, lon = cap(rng, 1200, 0.02)
    y = smooth(8 * lat, 8 * lon) + 0.05 * rng.standard_normal(lat.size)
    return lat, lon, y


def test_regional_data_get_centers_and_levels_of_their_own_scale(regional):
    lat, lon, y = regional
    test = np.arange(lat.size) % 5 == 0
    fixed = sphkern.fit(lat[~test], lon[~test], y[~test], resolution="fixed", warn=False)
    data = sphkern.fit(lat[~test], lon[~test], y[~test], resolution="data")
    assert data.settings["shift"] == 0 and fixed.centers_per_level[0] <= 4
    assert data.settings["levels"] >= 5 and data.p > 200
    shifted = sphkern.fit(lat, lon, y, resolution="data", shift="auto")
    assert shifted.settings["shift"] >= 2 and shifted.centers_per_level[0] >= 20
    err_fixed = np.sqrt(np.mean((fixed.predict(lat[test], lon[test]) - y[test]) ** 2))
    err_data = np.sqrt(np.mean((data.predict(lat[test], lon[test]) - y[test]) ** 2))
    assert err_data < 0.5 * err_fixed
    ch = data.level_choice
    # The chosen count is the last that improved GCV by the margin.
    k = ch.tried.index(ch.levels)
    assert all(ch.gcv[i + 1] < (1 - R.GCV_GAIN) * ch.gcv[i] for i in range(k))
    if ch.stopped == "gcv":
        assert ch.gcv[k + 1] >= (1 - R.GCV_GAIN) * ch.gcv[k]
    assert data.settings["levels"] == ch.levels and "levels chosen" in data.summary()
    # Level 1's nodes see too small a spread in a small
    # cap to claim: the empty level is skipped, not solved as an empty system.
    near = np.abs(lat - 40) + np.abs(lon + 100) < 6
    m0 = sphkern.fit(lat[near], lon[near], y[near], resolution="data", warn=False)
    assert m0.centers_per_level[0] == 0 and m0.p > 0
    # levels= still fixes the count.
    assert sphkern.fit(lat, lon, y, resolution="data", levels=2).settings["levels"] == 2


@pytest.mark.parametrize("budget, stopped, said", [
    (dict(memory_budget=10_000_000), "memory", "stopped by the memory budget, not by GCV"),
    (dict(time_budget=0.0), "time", "stopped by the time budget, not by GCV"),
])
def test_a_budget_stops_the_level_choice_and_the_summary_says_so(regional, budget, stopped, said):
    lat, lon, y = regional
    m = sphkern.fit(lat, lon, y, resolution="data", **budget)
    assert m.level_choice.stopped == stopped and said in m.summary()
    assert m.p < 1200


def test_coverage_distance_extrapolation_and_one_warning(regional):
    lat, lon, y = regional
    m = sphkern.fit(lat, lon, y, resolution="data")
    plat, plon = np.array([40.0, 40.0, -40.0, 0.0]), np.array([-100.0, -60.0, 60.0, 0.0])
    u = P.unit_vectors(lat, lon)
    brute = np.degrees(np.arccos(np.clip(P.unit_vectors(plat, plon) @ u.T, -1, 1))).min(axis=1)
    np.testing.assert_allclose(m.distance(plat, plon), brute, atol=1e-6)
    r = m.coverage.radius_deg
    assert 0.5 < r < 10  # a few spacings of 1200 stations over 2 % of the sphere
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        v = m.predict(plat, plon)
        m.predict(plat, plon)
        g = m.grid(10.0)
    far = [w for w in got if issubclass(w.category, sphkern.DataWarning)]
    assert len(far) == 1 and "extrapolated" in str(far[0].message)
    assert np.all(np.isfinite(v))
    cut = m.predict(plat, plon, extrapolate=False)
    assert np.array_equal(np.isnan(cut), brute > r)
    assert np.array_equal(cut[brute <= r], v[brute <= r])
    masked = m.grid(10.0, extrapolate=False)
    assert np.array_equal(np.isnan(masked.values), g["distance"].values > r)
    assert g.attrs["coverage_radius"] == r


def test_regional_map_is_drawn_on_the_region(regional, tmp_path):
    pytest.importorskip("matplotlib")
    lat, lon, y = regional
    m = sphkern.fit(lat, lon, y, resolution="data")
    lo0, lo1, la0, la1 = R.map_extent(m)
    assert la0 <= lat.min() and la1 >= lat.max() and lo1 - lo0 < 90
    m.plot().savefig(tmp_path / "map.png")


def _warned(lat, lon, y, **kw):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        sphkern.fit(lat, lon, y, **{"lam": 1.0, "resolution": "fixed", **kw})
    return [str(w.message) for w in got if issubclass(w.category, sphkern.DataWarning)]


@pytest.mark.parametrize("case, expect", [
    ("clean", None),
    ("radians", "were radians given?"),
    ("small cap", "lie within"),
    ("outliers", "robust standard deviations from the median"),
    ("duplicates", "repeat the place of another"),
    ("few", "the finer levels cannot be filled"),
])
def test_the_demos_warnings_about_the_data(rng, case, expect):
    lat, lon = sphere(rng, 3000)
    y = smooth(lat, lon) + 0.05 * rng.standard_normal(lat.size)
    kw = {}
    if case == "radians":
        lat, lon = np.radians(lat) * 0.5, np.radians(lon) * 0.5
        kw = dict(levels=1)
    elif case == "small cap":
        lat, lon = 45 + lat / 90 * 2, 10 + lon / 180 * 2
        kw = dict(levels=1)
    elif case == "outliers":
        y[[5, 50]] = -9999.0
    elif case == "duplicates":
        lat[:600], lon[:600] = lat[600:1200], lon[600:1200]
    elif case == "few":
        lat, lon, y = lat[:500], lon[:500], y[:500]
    got = _warned(lat, lon, y, **kw)
    if expect is None:
        assert got == []
    else:
        assert any(expect in g for g in got), got
    assert _warned(lat, lon, y, warn=False, **kw) == []
    if case == "few":
        # The level choice of the default asks only for the levels the data fill.
        assert not any(expect in g for g in _warned(lat, lon, y, resolution="data"))


def test_memory_budget_choice_does_not_depend_on_threads():
    # A budget that binds between 2 and 3 levels (about 14 MB for the 200
    # centers of two levels, 67 MB for three): the count chosen must be the
    # same on one thread and on eight (the estimate once grew with threads,
    # stopping eight threads at one level).
    rng = np.random.default_rng(5)
    n = 3000
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    y = np.sin(np.radians(lat)) * np.cos(np.radians(2 * lon)) + 0.05 * rng.standard_normal(n)
    chosen = [sphkern.fit(lat, lon, y, resolution="data", memory_budget=3 * 10**7, time_budget=None,
                          threads=t, warn=False) for t in (1, 8)]
    assert [len(m.plan) for m in chosen] == [2, 2]
    assert np.array_equal(chosen[0].coef, chosen[1].coef)


def test_nodes_near_keeps_every_node_within_reach(rng):
    # The lattice's nodes near the data are found from cubes of 3-space, not
    # a search per node: every node within the radius of an observation must
    # be among them (observations at the poles, on the date line, and just
    # inside the radius of a node in each direction), and a regional data
    # set must leave most of the band out.
    n = 40 * 4 ** 5
    lp = P.plan_levels(6)[-1]
    radius = P.chord(lp.reach)
    nodes = P.fibonacci_nodes(n)
    nxyz = P.unit_vectors(nodes[:, 0], nodes[:, 1])
    lat, lon = cap(rng, 400, 0.02)
    extra = []
    for k in rng.choice(n, 60, replace=False):
        u = nxyz[k]
        t = np.cross(u, rng.standard_normal(3))
        t /= np.linalg.norm(t)
        v = u + (1 - 1e-7) * radius * t
        extra.append(v / np.linalg.norm(v))
    extra = np.array(extra)
    lat = np.r_[lat, 90.0, -90.0, 0.0, 45.0, np.degrees(np.arcsin(extra[:, 2]))]
    lon = np.r_[lon, 0.0, 180.0, -180.0, 180.0, np.degrees(np.arctan2(extra[:, 1], extra[:, 0]))]
    xyz = P.unit_vectors(lat, lon)
    cells = P.ObservationCells(xyz, radius)
    assert cells.useful(n)
    near = P.nodes_near(n, 0, n, cells).astype(np.int64)
    d, _ = cKDTree(xyz).query(nxyz, distance_upper_bound=radius)
    within = np.flatnonzero(np.isfinite(d))
    assert within.size > 60 and np.isin(within, near).all()
    assert near.size < 0.2 * n
    # A subset of the lattice has the bits of the whole lattice's rows.
    assert P.lattice_nodes(n, near.astype(np.float64)).tobytes() == nodes[near].tobytes()


def test_level_choice_on_threads_is_the_sequential_choice(regional):
    # With threads the candidates of a round are solved at once, the
    # largest first, and those past the count that stops the choice are
    # dropped: the scores, the count and the kept fit's bits are those of
    # one thread.
    lat, lon, y = regional
    fits = [sphkern.fit(lat, lon, y, resolution="data", threads=t, warn=False,
                        time_budget=None) for t in (1, 4)]
    a, b = (m.level_choice for m in fits)
    assert a.stopped == "gcv" and a.levels < max(a.tried)  # a candidate past the kept one
    assert (a.levels, a.tried, a.gcv, a.centers) == (b.levels, b.tried, b.gcv, b.centers)
    for f in ("coef", "root", "gcv_score"):
        assert getattr(fits[0].solution, f).tobytes() == getattr(fits[1].solution, f).tobytes()
    assert (fits[0].lam, fits[0].edf, fits[0].rss) == (fits[1].lam, fits[1].edf, fits[1].rss)


@pytest.mark.parametrize("threads", [1, 4])
def test_scored_candidates_past_the_stop_do_not_count(threads):
    # Solved at once, a candidate the walk never reaches may fail without
    # failing the choice; one it reaches raises its own error, in order.
    prefixes = [(k, 10 * k) for k in range(1, 6)]

    def solve(R_k):
        if R_k.shape[0] == 41:
            raise ValueError("candidate 4")
        return R_k.shape[0]

    def triangle(k, pk):
        return np.zeros((pk + 1, pk + 1))

    got = R._scored(prefixes, triangle, solve, threads, None)
    assert [next(got)[1] for _ in range(3)] == [11, 21, 31]
    got.close()
    got = R._scored(prefixes, triangle, solve, threads, None)
    with pytest.raises(ValueError, match="candidate 4"):
        list(got)


def test_the_default_is_the_resolution_from_the_data(rng):
    lat, lon = sphere(rng, 2000)
    y = smooth(lat, lon) + 0.05 * rng.standard_normal(lat.size)
    # No time budget: how many levels the first round reduces at once (and
    # so the last bits) must not depend on how busy the machine is.
    m = sphkern.fit(lat, lon, y, threads=2, time_budget=None)
    asked = sphkern.fit(lat, lon, y, resolution="data", threads=2, time_budget=None)
    assert m.settings["resolution"] == "data" and m.settings["support"] == 0.2
    assert m.level_choice[:5] == asked.level_choice[:5]  # all but the seconds
    assert np.array_equal(m.coef, asked.coef) and m.lam == asked.lam
    assert m.level_choice.stopped == "gcv" and len(m.level_choice.tried) >= 3
    fixed = sphkern.fit(lat, lon, y, resolution="fixed", threads=2)
    assert fixed.level_choice is None and fixed.settings["support"] == 0.0
    assert fixed.centers_per_level == [40, 160, 615]  # 3 levels, every node may claim
    assert "levels chosen" in m.summary() and "levels chosen" not in fixed.summary()


@pytest.mark.parametrize("options", [dict(G=0.5), dict(cell=2.0), dict(cell=2.0, G=0.5),
                                     dict(G=0.5, lam=0.05)],
                         ids=["energy", "binned", "binned_energy", "energy_given_lam"])
def test_the_level_choice_scores_each_count_as_its_own_fit(rng, options):
    # The energy penalty and binning under the level choice: each count's
    # score must be the GCV of the fit of that count (its centers given back,
    # the energy matrix of those centers alone, the binned fit's q of every
    # observation), and the chosen model that fit, to rounding (its
    # triangle is the leading block of a larger reduction).
    lat, lon = sphere(rng, 2000)
    y = smooth(lat, lon) + 0.05 * rng.standard_normal(lat.size)
    m = sphkern.fit(lat, lon, y, threads=2, **options)
    ch = m.level_choice
    assert ch is not None and len(ch.tried) >= 2 and m.q == 2000
    if "cell" in options:
        assert m.fitted.size < 2000  # the choice ran on the cells
        assert f"binned            into {m.fitted.size} cells about 2 degrees" in m.summary()
    for k in ch.tried:
        if k > ch.levels:
            break  # a count tried after the chosen one: its centers are not on the model
        c = m.centers[(m.centers["level"] <= k).to_numpy()]
        again = sphkern.fit(lat, lon, y, threads=2, levels=k,
                            centers=(c["lat"], c["lon"], c["level"]), **options)
        score = P.gcv_score(again.q, again.edf, again.rss)
        assert score == pytest.approx(ch.gcv[ch.tried.index(k)], rel=1e-9)
    np.testing.assert_allclose(again.coef, m.coef, rtol=1e-7, atol=1e-9 * np.abs(m.coef).max())
    assert again.lam == pytest.approx(m.lam, rel=1e-5)


def test_the_level_choice_and_its_bits_do_not_depend_on_threads_clock_or_load(rng, monkeypatch):
    # Which level counts the first round scores from one triangle decides
    # the last bits (a prefix's triangle equals its own reduction only to
    # rounding), and the time budget decides the count: both are counted
    # in work at fixed rates, not by the clock.  One thread, four threads,
    # no time budget at all and a machine whose clock runs 1000 s a call
    # give the same fit, and the unlimited fit does not reduce every level
    # the data allow before it stops; a budget that stops the choice stops
    # it at the same count on any of them.
    n = 12000
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    y = np.sin(3 * np.radians(lat)) + 0.1 * rng.standard_normal(n)

    def fits(**kw):
        return [sphkern.fit(lat, lon, y, threads=t, warn=False, **kw) for t in (1, 4)]

    plain = fits() + fits(time_budget=None)
    tight = fits(time_budget=0.1)
    clock = iter(range(10**9))
    monkeypatch.setattr(R, "time", types.SimpleNamespace(monotonic=lambda: 1000.0 * next(clock)))
    plain += fits()
    tight += fits(time_budget=0.1)
    a = plain[0].level_choice
    assert a.stopped == "gcv" and max(a.centers) < 1000
    assert tight[0].level_choice.stopped == "time"
    assert max(tight[0].level_choice.tried) < max(a.tried)
    for group in (plain, tight):
        same_fits(group)


def same_fits(fits):
    a = fits[0].level_choice
    for m in fits[1:]:
        b = m.level_choice
        assert (a.levels, a.tried, a.gcv, a.centers) == (b.levels, b.tried, b.gcv, b.centers)
        for f in ("coef", "root"):
            assert getattr(fits[0].solution, f).tobytes() == getattr(m.solution, f).tobytes()
        assert fits[0].lam == m.lam
