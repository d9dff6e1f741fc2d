"""Every check of the numpy and raw layers: a bad argument raises
ValueError naming it and its value, before anything is written."""

import numpy as np
import pytest

import sphkern
from sphkern import _checks, raw

BIG = np.broadcast_to(np.float64(0.0), (2**31,))    # a count past int32, without memory
HUGE = np.broadcast_to(np.float64(0.0), (2**20,))   # counts whose products no memory holds
HUGE_INT = np.broadcast_to(np.int32(1), (2**20,))


def design(**changes):
    args = dict(center_lat=[0.1, 0.2], center_lon=[0.3, 0.4], obs_lat=[0.5, 0.6, 0.7],
                obs_lon=[0.8, 0.9, 1.0], levels=[1, 2], h=[0.2, 0.5])
    args.update(changes)
    return sphkern.design_matrix(**args)


def cov(**changes):
    args = dict(lat=[0.1, 0.2], lon=[0.3, 0.4], levels=[1, 2], h=[0.2, 0.5])
    args.update(changes)
    return sphkern.covariance(**args)


def band(**changes):
    args = dict(grid_lat=[0.1, 0.2], grid_lon=[0.3], center_lat=[0.1, 0.2], center_lon=[0.3, 0.4],
                coef=[1.0, 2.0], levels=[1, 2], h=[0.2, 0.5])
    args.update(changes)
    return sphkern.band_sums(**args)


def mark(**changes):
    args = dict(points=[[10.0, 20.0], [11.0, 21.0]], boundary=[[10.5, 20.5]], radius=0.1, code=3)
    args.update(changes)
    return sphkern.mark_nearest(**args)


def clear(**changes):
    args = dict(points=[[10.0, 20.0], [11.0, 21.0]], boundary=[[10.5, 20.5]], radius=0.1, code=3,
                marks=[3, 3])
    args.update(changes)
    return sphkern.clear_marks(**args)


CASES = [
    # shapes and lengths
    (design, dict(center_lat=[[0.1, 0.2]]), r"center_lat must be 1-dimensional, got shape \(1, 2\)"),
    (design, dict(levels=[1, 2, 2]), r"center_lat, center_lon and levels must have the same length: .*levels has 3"),
    (design, dict(obs_lon=[0.8]), r"obs_lat and obs_lon must have the same length: obs_lat has 3, obs_lon has 1"),
    (design, dict(h=0.5), r"h must be 1-dimensional, got shape \(\)"),
    (cov, dict(lon=[0.3]), r"lat, lon and levels must have the same length"),
    (band, dict(coef=[1.0]), r"center_lat, center_lon, coef and levels must have the same length"),
    (band, dict(weights=[1, 2, 3]), r"weights has 3"),
    (band, dict(grid_lat=[[0.1]]), r"grid_lat must be 1-dimensional"),
    (mark, dict(points=[[10.0, 20.0, 0.0]]), r"points must have shape \(n, 2\) .*got shape \(1, 3\)"),
    (mark, dict(boundary=[10.0, 20.0]), r"boundary must be 2-dimensional, got shape \(2,\)"),
    (mark, dict(marks=[0, 0, 0]), r"marks has length 3 but points has 2 rows"),
    (clear, dict(marks=[[3, 3]]), r"marks must be 1-dimensional"),
    # element types
    (design, dict(center_lat=["a", "b"]), r"center_lat must hold real numbers, got dtype <U1"),
    (design, dict(obs_lat=[0.5j, 0.6, 0.7]), r"obs_lat must hold real numbers, got dtype complex128"),
    (design, dict(levels=[1.0, 1.5]), r"levels must hold integers, got 1.5 at index 1"),
    (design, dict(levels=[1, 2**40]), r"levels\[1\]=1099511627776 does not fit a 32-bit signed integer"),
    (design, dict(levels=[1.0, 3e9]), r"levels\[1\]=3e\+09 does not fit a 32-bit signed integer"),
    (band, dict(weights=[1, np.nan]), r"weights must hold integers, got nan at index 1"),
    (mark, dict(marks=[0.5, 0]), r"marks must hold integers, got 0.5 at index 0"),
    (design, dict(center_lat=[[0.1], [0.2, 0.3]]), r"center_lat cannot be read as an array"),
    # levels and the band
    (design, dict(levels=[1, 3]), r"levels\[1\]=3 lies outside the level table 1..2 \(len\(h\)=2\)"),
    (design, dict(levels=[0, 1]), r"levels\[0\]=0 lies outside the level table 1..2"),
    (design, dict(h=[]), r"levels\[0\]=1 lies outside the level table 1..0"),
    (cov, dict(levels=[1, -1]), r"levels\[1\]=-1 lies outside the level table"),
    (band, dict(levels=[1, 5]), r"levels\[1\]=5 lies outside the level table"),
    (band, dict(llo=-1), r"llo=-1 must be >= 0"),
    (band, dict(lhi=3), r"lhi=3 exceeds the level table's length len\(h\)=2"),
    (band, dict(llo=2, lhi=1), r"llo=2 exceeds lhi=1: the band is llo\+1..lhi; pass llo == lhi for an empty band"),
    (band, dict(lhi=1.5), r"lhi must be an integer, got 1.5"),
    (band, dict(llo=True), r"llo must be an integer, got True"),
    # non-finite values
    (design, dict(ridge=np.nan), r"ridge=nan must be finite"),
    (design, dict(ridge=np.inf), r"ridge=inf must be finite"),
    (design, dict(ridge="0.1"), r"ridge must be a real number, got '0.1'"),
    (design, dict(obs_lon=[0.8, np.nan, 1.0]), r"obs_lon must be finite, got nan at index 1"),
    (design, dict(h=[0.2, np.inf]), r"h must be finite, got inf at index 1"),
    (cov, dict(lat=[np.nan, 0.2]), r"lat must be finite, got nan at index 0"),
    (band, dict(coef=[1.0, -np.inf]), r"coef must be finite, got -inf at index 1"),
    (mark, dict(points=[[10.0, 20.0], [np.nan, 21.0]]), r"points must be finite, got nan at index \(1, 0\)"),
    (mark, dict(radius=np.nan), r"radius=nan must be finite"),
    (mark, dict(radius=np.inf), r"radius=inf must be finite"),
    (mark, dict(radius=-0.1), r"radius=-0.1 is negative"),
    (clear, dict(radius=np.nan), r"radius=nan must be finite"),
    (clear, dict(boundary=[[np.inf, 0.0]]), r"boundary must be finite"),
    # codes and counts
    (mark, dict(code=0), r"code=0 is the unmarked value"),
    (clear, dict(code=0), r"code=0 is the unmarked value"),
    (mark, dict(code=2**31), r"code=2147483648 does not fit a 32-bit signed integer"),
    (mark, dict(code=1.0), r"code must be an integer, got 1.0"),
    (design, dict(obs_lat=BIG, obs_lon=BIG), r"q \(number of observations\)=2147483648 exceeds the largest 32-bit count"),
    (cov, dict(lat=BIG, lon=BIG, levels=BIG), r"n \(number of points\)=2147483648 exceeds"),
    (band, dict(grid_lon=BIG), r"nlon \(len\(grid_lon\)\)=2147483648 exceeds"),
    (mark, dict(points=np.broadcast_to(np.float64(0.0), (2**31, 2))), r"n \(number of points\)=2147483648 exceeds"),
    # integers too large for a double, where a real is expected
    (design, dict(ridge=10**400), r"ridge=1000000.*\.\.\. is too large for a double"),
    (mark, dict(radius=10**400), r"radius=1000000.*\.\.\. is too large for a double"),
    (clear, dict(radius=-10**400), r"radius=-1000000.*\.\.\. is too large for a double"),
    (clear, dict(marks=None), r"marks=None: clear_marks needs the mark vector to clear"),
    # products of counts the machine's memory cannot hold, refused before any allocation
    (design, dict(center_lat=HUGE, center_lon=HUGE, levels=HUGE_INT, obs_lat=HUGE, obs_lon=HUGE),
     r"design_matrix needs \d+ bytes \(8192.\d GiB\) for p\*q=1099511627776, more than the "
     r"\d+ bytes \(\d+.\d GiB\) available"),
    (design, dict(center_lat=HUGE, center_lon=HUGE, levels=HUGE_INT, ridge=0.5),
     r"needs \d+ bytes .* for \(q\+p\)\*p=1099514773504"),
    (cov, dict(lat=HUGE, lon=HUGE, levels=HUGE_INT),
     r"covariance needs 35184372088832 bytes \(32768.0 GiB\) for n\*n=1099511627776"),
    (band, dict(grid_lat=HUGE, grid_lon=HUGE), r"band_sums needs 17592186044416 bytes .* for nlon\*nlat="),
    # coordinates outside their ranges, level parameters outside [0, 1)
    (design, dict(obs_lat=[0.5, 20.0, 0.7]),
     r"obs_lat\[1\]=20.0 lies outside \[-1.5707963267948966, 1.5707963267948966\] radians "
     r"\(latitudes in degrees\? pass degrees=True\)"),
    (design, dict(center_lon=[0.3, -7.0]), r"center_lon\[1\]=-7.0 lies outside \[-6.2831853071795862, 6.2831853071795862\] radians"),
    (design, dict(obs_lat=[0.5, 90.5, 0.7], degrees=True), r"obs_lat\[1\]=90.5 lies outside \[-90, 90\] degrees"),
    (cov, dict(lat=[0.1, -1.6]), r"lat\[1\]=-1.6 lies outside"),
    (band, dict(grid_lat=[0.1, 2.0]), r"grid_lat\[1\]=2.0 lies outside"),
    (band, dict(grid_lon=[400.0], degrees=True), r"grid_lon\[0\]=400.0 lies outside \[-360, 360\] degrees"),
    (mark, dict(points=[[10.0, 20.0], [91.0, 21.0]]), r"points\[1, 0\]=91.0 lies outside \[-90, 90\]: a latitude in degrees"),
    (clear, dict(boundary=[[10.0, 400.0]]), r"boundary\[0, 1\]=400.0 lies outside \[-360, 360\]: a longitude in degrees"),
    (design, dict(h=[0.2, 1.0]), r"h\[1\]=1.0 lies outside \[0, 1\): a level's kernel parameter g must satisfy 0 <= g < 1"),
    (cov, dict(h=[-0.1, 0.5]), r"h\[0\]=-0.1 lies outside \[0, 1\)"),
    (band, dict(h=[0.2, 1.5]), r"h\[1\]=1.5 lies outside \[0, 1\)"),
    # thread counts
    (design, dict(threads=0), r"threads=0 must be >= 1"),
    (band, dict(threads=2.0), r"threads must be None or an integer >= 1, got 2.0"),
]


@pytest.mark.parametrize("call, changes, message", CASES,
                         ids=[f"{c.__name__}-{'-'.join(k)}" for c, k, _ in CASES])
def test_bad_arguments_raise_value_error_naming_them(call, changes, message):
    with pytest.raises(ValueError, match=message):
        call(**changes)


INPLACE_CASES = [
    ([3, 3], r"marks must be a numpy int32 array for inplace=True, got list"),
    (np.array([3, 3], dtype=np.int64), r"dtype int64 \(not int32\)"),
    (np.array([3, 0, 3, 0], dtype=np.int32)[::2], r"not contiguous"),
    (np.array([[3, 3]], dtype=np.int32), r"shape \(1, 2\) \(not 1-D\)"),
]


@pytest.mark.parametrize("marks, message", INPLACE_CASES)
@pytest.mark.parametrize("call", [mark, clear])
def test_an_inplace_mark_vector_must_be_exactly_what_the_routine_updates(call, marks, message):
    with pytest.raises(ValueError, match=message):
        call(marks=marks, inplace=True)


def test_marking_in_place_needs_a_mark_vector():
    with pytest.raises(ValueError, match=r"inplace=True needs a marks array"):
        mark(marks=None, inplace=True)


def test_a_read_only_mark_vector_is_not_updated_in_place():
    marks = np.array([3, 3], dtype=np.int32)
    marks.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        clear(marks=marks, inplace=True)


def test_nothing_is_written_when_a_check_fails():
    marks = np.array([3, 3], dtype=np.int32)
    for bad in (dict(radius=np.nan), dict(code=0), dict(points=[[0.0, np.nan], [1.0, 1.0]])):
        with pytest.raises(ValueError):
            clear(marks=marks, inplace=True, **bad)
        with pytest.raises(ValueError):
            mark(marks=marks, inplace=True, **bad)
    assert marks.tolist() == [3, 3]


def test_arrays_that_fit_are_passed_without_a_copy():
    v = np.array([0.1, 0.2])
    levels = np.array([1, 2], dtype=np.int32)
    points = np.asfortranarray([[1.0, 2.0], [3.0, 4.0]])
    assert _checks.float_vector("v", v) is v
    assert _checks.int32_vector("levels", levels) is levels
    assert _checks.float_fortran("points", points) is points
    # and those that do not are converted, never in place
    c_order = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert _checks.float_fortran("points", c_order).flags.f_contiguous
    assert c_order.flags.c_contiguous


# -- raw layer -----------------------------------------------------------------

def raw_ls(**changes):
    args = dict(x=np.zeros((2, 1), order="F"), kern=np.zeros((1, 2), order="F"),
                clat=np.zeros(1), clon=np.zeros(1), olat=np.zeros(2), olon=np.zeros(2),
                cosw=np.zeros((1, 2), order="F"), lev=np.ones(1, np.int32), h=np.zeros(1),
                p=1, q=2, m=1)
    args.update(changes)
    return raw.ls(**args)


def raw_ridge(**changes):
    args = dict(x=np.zeros((3, 1), order="F"), kern=np.zeros((1, 2), order="F"),
                clat=np.zeros(1), clon=np.zeros(1), olat=np.zeros(2), olon=np.zeros(2),
                cosw=np.zeros((1, 2), order="F"), lev=np.ones(1, np.int32), h=np.zeros(1),
                p=1, q=2, m=1, lam=0.5)
    args.update(changes)
    return raw.ridge(**args)


def raw_cov(**changes):
    z = lambda: np.zeros((2, 2), order="F")  # noqa: E731
    args = dict(cv=z(), cvu=z(), cosw=z(), dfac=0.0, kern=z(), lat=np.zeros(2), lon=np.zeros(2),
                h=np.zeros(2), hrow=0.0, hscan=0.0, lev=np.array([1, 2], np.int32), n=2, m=2)
    args.update(changes)
    return raw.cov(**args)


def raw_sbf(**changes):
    z = lambda k=1: np.zeros(k)  # noqa: E731
    args = dict(fld=z(), wsum=z(), fldlast=0.0, cphi=z(), wsumlast=0.0, phi=z(), wphi=z(),
                glat=z(), glon=z(), clat=z(), clon=z(), cosw=z(), coef=z(), clast=0.0,
                lev=np.ones(1, np.int32), wt=np.ones(1, np.int32), h=z(2), nlon=1, nlat=1, nc=1,
                lhi=2, llo=0)
    args.update(changes)
    return raw.sbf(**args)


def raw_seselc(**changes):
    args = dict(pts=np.zeros((2, 2), order="F"), bnd=np.zeros((1, 2), order="F"),
                cosw=np.zeros(2), dist=np.zeros(2), mark=np.zeros(2, np.int32), bcolat=0.0,
                bnlon=0.0, radius=0.1, n=2, nb=1, code=1)
    args.update(changes)
    return raw.seselc(**args)


read_only = np.zeros((2, 1), order="F")
read_only.setflags(write=False)

RAW_CASES = [
    (raw_ls, dict(x=[[0.0], [0.0]]), r"x must be a numpy array of dtype float64, got \[\[0.0\], \[0.0\]\]"),
    (raw_ls, dict(x=np.zeros((2, 1), np.float32, order="F")), r"x must have dtype float64, got float32"),
    (raw_ls, dict(lev=np.ones(1, np.int64)), r"lev must have dtype int32, got int64"),
    (raw_ls, dict(x=np.zeros((1, 2))), r"x has 1 rows but the routine's leading dimension is 2"),
    (raw_ls, dict(kern=np.zeros((2, 2))[:, :1]), r"kern must be a Fortran-ordered 2-D array"),
    (raw_ls, dict(olat=np.zeros(1)), r"olat holds 1 elements but the counts need 2"),
    (raw_ls, dict(x=read_only), r"x is written by the routine but is read-only"),
    (raw_ls, dict(clat=np.zeros(4)[::2]), r"clat must be contiguous"),
    (raw_ls, dict(p=2**31), r"p=2147483648 does not fit a 32-bit signed integer"),
    (raw_ls, dict(q=2.0), r"q must be an integer, got 2.0"),
    (raw_cov, dict(dfac="x"), r"dfac must be a real number"),
    (raw_cov, dict(hrow=2**1024), r"hrow=1797693.*\.\.\. is too large for a double"),
    (raw_ridge, dict(lam=-10**400), r"lam=-1000000.*\.\.\. is too large for a double"),
    (raw_sbf, dict(clast=10**309), r"clast=1000000.* is too large for a double"),
    (raw_seselc, dict(radius=10**400), r"radius=1000000.* is too large for a double"),
    (raw_sbf, dict(lhi=3), r"h holds 2 elements but the counts need 3"),
    (raw_seselc, dict(mark=np.zeros(1, np.int32)), r"mark holds 1 elements but the counts need 2"),
    (raw_seselc, dict(bnd=np.zeros((2, 2), order="F")), r"bnd has 2 rows but the routine's leading dimension is 1"),
]


@pytest.mark.parametrize("call, changes, message", RAW_CASES,
                         ids=[f"{c.__name__}-{'-'.join(k)}" for c, k, _ in RAW_CASES])
def test_raw_layer_refuses_what_would_leave_the_arrays_or_the_preconditions(call, changes, message):
    with pytest.raises(ValueError, match=message):
        call(**changes)


def test_raw_layer_passes_defined_edge_cases_through():
    # An empty band reads no level parameter, whatever llo and lhi are; a
    # negative llo brings no level below 1 into the band.
    raw_sbf(llo=5, lhi=-3, h=np.zeros(0))
    raw_sbf(llo=-4, lhi=2, lev=np.zeros(1, np.int32))
    # Levels outside the table, and no table at all, are defined for cov.
    out = raw_cov(lev=np.array([1, 3], np.int32))
    assert np.isnan(out.hrow) and out.kern[1, 1] == 0.0 and out.cv[1, 1] == 0.0  # kern as passed
    out = raw_cov(m=0, dfac=7.0, hscan=6.0)
    assert (out.dfac, out.hscan) == (7.0, 6.0) and np.isnan(out.hrow)
    # Non-positive counts need only the one element every written array has.
    raw_ls(p=-1, q=-5, x=np.zeros(1), kern=np.zeros(1), cosw=np.zeros(1))
    raw_seselc(radius=np.nan, code=0)
