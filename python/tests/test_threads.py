"""Work split over threads: design matrices and band sums are the bits of
one whole routine call for any thread count and block width, the calls
really run at once (ctypes releases the interpreter lock), and the design
matrix is built at about one matrix's memory."""

import threading
import time
import tracemalloc

import numpy as np
import pytest

import sphkern
from sphkern import _api, raw
from independent import random_points_rad

THREAD_COUNTS = [1, 2, 3, 7]


def same_bits(a, b):
    # Bit patterns, so that -0.0 against +0.0 (or two NaNs) would show.
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.fixture
def problem(rng):
    p, q, m = 23, 41, 3
    clat, clon = random_points_rad(rng, p)
    olat, olon = random_points_rad(rng, q)
    lev = rng.integers(1, m + 1, p).astype(np.int32)
    return clat, clon, olat, olon, lev, rng.uniform(0.0, 0.9, m)


def whole_call(routine, clat, clon, olat, olon, lev, h, *extra):
    p, q = len(clat), len(olat)
    rows = q + p if extra else q
    x = np.zeros((rows, p), order="F")
    routine(x, np.zeros(p * q), clat, clon, olat, olon, np.zeros(p * q), lev, h, p, q, len(h),
            *extra)
    return x


@pytest.mark.parametrize("work_bytes", [_api.DESIGN_WORK_BYTES, 1])  # 1: one center per call
@pytest.mark.parametrize("threads", THREAD_COUNTS)
def test_design_matrix_is_one_whole_call_for_any_split(problem, monkeypatch, threads, work_bytes):
    monkeypatch.setattr(_api, "DESIGN_WORK_BYTES", work_bytes)
    plain = sphkern.design_matrix(*problem, threads=threads)
    assert same_bits(plain.matrix, whole_call(raw.ls, *problem))
    # The ridge matrix, from ls_ blocks and the diagonal, is ridge_'s.
    stacked = sphkern.design_matrix(*problem, ridge=-0.375, threads=threads)
    assert same_bits(stacked.matrix, whole_call(raw.ridge, *problem, -0.375))


@pytest.mark.parametrize("nlat, nlon", [(11, 6), (2, 13), (3, 40)])  # (3, 40): longitude runs
@pytest.mark.parametrize("threads", THREAD_COUNTS)
def test_band_sums_are_one_whole_call_for_any_split(rng, threads, nlat, nlon):
    nc, m = 30, 4                            # 11 rows: uneven runs for 2, 3 and 7 threads
    clat, clon = random_points_rad(rng, nc)
    coef, lev = rng.normal(size=nc), rng.integers(1, m + 1, nc).astype(np.int32)
    wt, h = rng.integers(-3, 4, nc).astype(np.int32), rng.uniform(0.0, 0.9, m)
    glat, glon = np.linspace(-1.5, 1.5, nlat), np.linspace(-3.1, 3.1, nlon)
    fld, wsum = np.zeros((nlon, nlat), order="F"), np.zeros((nlon, nlat), order="F")
    raw.sbf(fld, wsum, 0.0, np.zeros(nc), 0.0, np.zeros(nc), np.zeros(nc), glat, glon, clat,
            clon, np.zeros(nc), coef, 0.0, lev, wt, h, nlon, nlat, nc, 3, 1)
    sums = sphkern.band_sums(glat, glon, clat, clon, coef, lev, h, weights=wt, llo=1, lhi=3,
                             threads=threads)
    assert same_bits(sums.field, fld.T) and same_bits(sums.weight_sum, wsum.T)


def test_degrees_are_the_radians_numpy_converts_them_to(problem):
    clat, clon, olat, olon, lev, h = problem
    deg = [np.rad2deg(a) for a in (clat, clon, olat, olon)]
    rad = [np.deg2rad(a) for a in deg]
    assert same_bits(sphkern.design_matrix(*deg, lev, h, degrees=True).matrix,
                     sphkern.design_matrix(*rad, lev, h).matrix)
    assert same_bits(sphkern.covariance(deg[0], deg[1], lev, h, degrees=True).matrix,
                     sphkern.covariance(rad[0], rad[1], lev, h).matrix)
    assert same_bits(sphkern.band_sums(deg[2], deg[3], deg[0], deg[1], lev * 1.0, lev, h,
                                       degrees=True).field,
                     sphkern.band_sums(rad[2], rad[3], rad[0], rad[1], lev * 1.0, lev, h).field)


def test_two_routine_calls_run_at_the_same_time(rng):
    # Each thread stamps the wall clock and its own CPU clock
    # (time.thread_time: the time it computed, not the time it waited)
    # around its call.  While the interpreter lock is held only one thread
    # computes at a time, so if it were held through the calls the two CPU
    # times together could not exceed the wall span from the first stamp to
    # the last.  Overlap shows as a span well below their sum.  A loaded
    # machine can only make an attempt fail, never pass falsely, so a few
    # attempts are made.
    p, q = 150, 20000
    clat, clon = random_points_rad(rng, p)
    olat, olon = random_points_rad(rng, q)
    lev, h = np.ones(p, np.int32), np.array([0.5])

    def attempt():
        stamps = [None, None]
        start = threading.Barrier(2)

        def work(k):
            x, kern, cosw = np.zeros(p * q), np.zeros(p * q), np.zeros(p * q)
            start.wait()
            wall0, cpu0 = time.perf_counter(), time.thread_time()
            raw.ls(x, kern, clat, clon, olat, olon, cosw, lev, h, p, q, 1)
            stamps[k] = (wall0, time.perf_counter(), time.thread_time() - cpu0)

        workers = [threading.Thread(target=work, args=(k,)) for k in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        span = max(s[1] for s in stamps) - min(s[0] for s in stamps)
        return span, sum(s[2] for s in stamps)

    results = []
    for _ in range(5):
        results.append(attempt())
        span, cpu_sum = results[-1]
        if span < 0.75 * cpu_sum:
            break
    else:
        pytest.fail(f"no overlap in 5 attempts (wall span, sum of CPU seconds): {results}")


def test_the_design_matrix_needs_about_one_matrix_of_memory(rng):
    p, q = 64, 5000
    clat, clon = random_points_rad(rng, p)
    olat, olon = random_points_rad(rng, q)
    lev, h = np.ones(p, np.int32), np.array([0.5])
    tracemalloc.start()
    try:
        d = sphkern.design_matrix(clat, clon, olat, olon, lev, h, threads=4)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1.3 * d.matrix.nbytes, (peak, d.matrix.nbytes)   # one call: three matrices


def test_two_threads_keep_making_leaves_side_by_side_under_the_held_cap():
    # Every leaf waits until a second leaf runs beside it. With the cap of
    # triangles held too small for a round's partial results (one per
    # pairwise layer), the scheduler made the second thread wait for a
    # merge that needed the first leaf: a broken barrier here.
    from sphkern import pipeline as P
    from sphkern._parallel import run_merge_tree
    leaves = 64
    pair = threading.Barrier(2, timeout=10)

    def leaf(i):
        pair.wait()
        return 1

    total = run_merge_tree(leaf, lambda a, b: a + b, P.merge_plan(leaves, 64), threads=2,
                           most_held=P.held_triangles(64, 2))
    assert total == leaves
