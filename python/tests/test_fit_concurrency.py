"""Fits running at the same time in one process: the same bits as one at a
time, the caller's BLAS thread setting back afterwards, and nothing loaded
or searched for during a fit that could deadlock two of them."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import sphkern
import sphkern._pipeline as P

pytestmark = pytest.mark.pipeline

threadpoolctl = pytest.importorskip("threadpoolctl")
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def blas_threads_now():
    return [i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]


def data_sets(count, n=6000):
    out = []
    for k in range(count):
        rng = np.random.default_rng(100 + k)
        lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
        lon = rng.uniform(-180, 180, n)
        y = np.sin(np.radians(lat)) * 3 + np.cos(np.radians(lon)) + rng.normal(0, 0.1, n)
        out.append((lat, lon, y))
    return out


def fit_bits(m):
    return (m.coef.tobytes(), m.lam, m.sigma if hasattr(m, "sigma") else None)


def run_at_once(func, args):
    """func(*a) for every a, each on its own thread, started together."""
    start = threading.Barrier(len(args))
    results, errors = [None] * len(args), []

    def one(k):
        try:
            start.wait()
            results[k] = func(*args[k])
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(len(args))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not errors, errors
    return results


def test_eight_concurrent_fits_equal_the_sequential_ones_and_restore_the_blas():
    # Enough centers (levels 3: about 840) that the factorisations' bits
    # depend on the BLAS thread count, so a limit changed under a running
    # fit shows.
    sets = data_sets(8)
    before = blas_threads_now()
    fit = lambda lat, lon, y: fit_bits(sphkern.fit(lat, lon, y, levels=3, threads=2))
    sequential = [fit(*s) for s in sets]
    assert blas_threads_now() == before
    for _ in range(2):
        assert run_at_once(fit, sets) == sequential
        assert blas_threads_now() == before


def test_the_limit_is_shared_restored_and_a_different_count_waits():
    before = blas_threads_now()
    inside, order = threading.Event(), []

    def other():
        inside.wait()
        with P.blas_threads(2):
            order.append(("other", blas_threads_now()))

    t = threading.Thread(target=other)
    t.start()
    with P.blas_single_thread():
        with P.blas_single_thread():           # nested: runs at the outer count
            inside.set()
            t.join(timeout=0.3)                # the other section waits for this one
            assert t.is_alive()
            order.append(("first", blas_threads_now()))
    t.join(timeout=30)
    assert [w for w, _ in order] == ["first", "other"]
    assert all(n == 1 for n in order[0][1]) and all(n == 2 for n in order[1][1])
    assert blas_threads_now() == before


def test_a_fit_loads_no_module_and_searches_no_library():
    # Two fits on two threads deadlocked when one walked the loaded objects
    # (threadpoolctl's search, under the loader's lock) while the other
    # imported a module for the first time (dlopen, under the interpreter's
    # lock).  After `import sphkern`, a fit must do neither.
    code = """
import sys, threadpoolctl
import numpy as np
import sphkern
def searched(*a, **k):
    raise AssertionError("a BLAS library search ran during a fit")
threadpoolctl.ThreadpoolController.__init__ = searched
threadpoolctl.threadpool_limits = searched
before = set(sys.modules)
rng = np.random.default_rng(1)
lat, lon = rng.uniform(-80, 80, 3000), rng.uniform(-180, 180, 3000)
m = sphkern.fit(lat, lon, np.sin(np.radians(lat)), levels=2, threads=2)
m.predict(lat[:10], lon[:10], se=True)
sphkern.fit(lat, lon, np.sin(np.radians(lat)), levels=2, G=0.1, lam=0.5)
new = sorted(set(sys.modules) - before)
assert not new, new
"""
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]


def test_dask_threaded_scheduler_gives_the_sequential_bits_and_restores_the_blas():
    dask = pytest.importorskip("dask")
    import sphkern.dask as sd
    lat, lon, y = data_sets(1, 20000)[0]
    before = blas_threads_now()
    with dask.config.set(scheduler="sync"):
        ref = sd.fit(lat, lon, y, levels=3, chunk_rows=1000)
    with dask.config.set(scheduler="threads", num_workers=8):
        # Twenty leaf tasks at a time on the pool, entering and leaving the
        # BLAS limit at once.
        runs = [sd.fit(lat, lon, y, levels=3, chunk_rows=1000) for _ in range(3)]
    for m in runs:
        assert np.array_equal(m.R_aug, ref.R_aug) and np.array_equal(m.coef, ref.coef)
    assert blas_threads_now() == before
