#!/usr/bin/env python3
"""Thread scaling and peak memory of the numpy layer's split calls.

design_matrix on Q observations x 840 centers in 3 levels (40, 160, 640)
and band_sums of those centers on a grid of about Q points, at 1, 2, 4, 8
and all threads: the best of a few runs each, and the speed-up over one
thread measured in this one run, beside the machine's ceiling (t copies of
an eighth of the call, one per thread, at once).  Every thread count's result is checked
to be the same bits as one thread's.  Then the design matrix's peak
memory (tracemalloc) against one whole ls_ call with its two full-size
work arrays, which is what the layer did before it split the work.

usage: SPHKERN_LIBRARY=build/default/libsphkern.so python3 bench/python_threads.py
       [--obs Q] [--repeats R] [--threads 1,2,4,8]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import sphkern  # noqa: E402
from sphkern import _parallel, raw  # noqa: E402
from fit_python import copies_at_once  # noqa: E402  (bench/ is this script's folder)

LEVEL_SIZES = (40, 160, 640)
H = np.array([0.7, 0.85, 0.93])


def points(rng, n):
    return np.arcsin(rng.uniform(-1, 1, n)), rng.uniform(-np.pi, np.pi, n)


def best_time(call, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - t0)
    return best, result


def scaling(name, call, unit, thread_counts, repeats):
    print(f"\n{name}")
    print(f"{'threads':>8} {'seconds':>9} {'speed-up':>9} {'ceiling':>8}  same bits as 1 thread")
    base_time, base, base_unit = None, None, None
    for t in thread_counts:
        seconds, result = best_time(lambda: call(t), repeats)
        unit_seconds = best_time(lambda: copies_at_once(unit, t, rounds=1), repeats)[0]
        if base is None:
            base_time, base, base_unit = seconds, result, unit_seconds
        same = all(np.array_equal(a.view(np.uint64), b.view(np.uint64))
                   for a, b in zip(result, base))
        print(f"{t:>8} {seconds:>9.3f} {base_time / seconds:>9.2f} "
              f"{t * base_unit / unit_seconds:>8.2f}  {same}")


def peak_bytes(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--obs", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--threads", default=None,
                        help="comma-separated thread counts (default 1,2,4,8,all)")
    args = parser.parse_args()
    every = _parallel.default_threads()
    counts = ([int(t) for t in args.threads.split(",")] if args.threads
              else sorted({1, 2, 4, 8, every}))

    rng = np.random.default_rng(20261222)
    clat, clon = points(rng, sum(LEVEL_SIZES))
    lev = np.repeat(np.arange(1, 4, dtype=np.int32), LEVEL_SIZES)
    olat, olon = points(rng, args.obs)
    coef = rng.normal(size=lev.size)
    nlat = int(round(np.sqrt(args.obs / 1.6)))
    nlon = int(round(args.obs / nlat))
    glat = np.linspace(-np.pi / 2, np.pi / 2, nlat)
    glon = np.linspace(-np.pi, np.pi, nlon, endpoint=False)
    print(f"library {sphkern.library_path()}; {every} cores available")
    print(f"{args.obs} observations, {lev.size} centers in levels {LEVEL_SIZES}, "
          f"grid {nlat} x {nlon}")

    # The ceiling's unit: an eighth of the call on one thread.
    part = slice(0, args.obs // 8)
    scaling(f"design_matrix ({args.obs} x {lev.size})",
            lambda t: (sphkern.design_matrix(clat, clon, olat, olon, lev, H, threads=t).matrix,),
            lambda: sphkern.design_matrix(clat, clon, olat[part], olon[part], lev, H, threads=1),
            counts, args.repeats)
    scaling(f"band_sums ({nlat} x {nlon} grid, {lev.size} centers)",
            lambda t: sphkern.band_sums(glat, glon, clat, clon, coef, lev, H, threads=t),
            lambda: sphkern.band_sums(glat[: max(1, nlat // 8)], glon, clat, clon, coef, lev, H,
                                      threads=1),
            counts, args.repeats)

    p, q = lev.size, args.obs

    def one_whole_call():
        x, kern, cosw = np.zeros((q, p), order="F"), np.zeros(p * q), np.zeros(p * q)
        raw.ls(x, kern, clat, clon, olat, olon, cosw, lev, H, p, q, 3)

    matrix = 8 * p * q
    split = peak_bytes(lambda: sphkern.design_matrix(clat, clon, olat, olon, lev, H))
    whole = peak_bytes(one_whole_call)
    print(f"\npeak memory of the design matrix ({matrix / 2**20:.0f} MiB), tracemalloc:")
    print(f"  one whole ls_ call with full work arrays: {whole / 2**20:8.0f} MiB "
          f"({whole / matrix:.2f} matrices)")
    print(f"  design_matrix, blocks on {every} threads: {split / 2**20:8.0f} MiB "
          f"({split / matrix:.2f} matrices)")


if __name__ == "__main__":
    main()
