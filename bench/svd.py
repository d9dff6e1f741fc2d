#!/usr/bin/env python3
"""Benchmarks of GCV's decomposition, the singular values of the reduced
triangle and U'z; opt-in, not run by tests.

  kernels   singular_values_projected on a reduced triangle of p centers
            (a random upper triangle whose diagonal falls over three
            decades), the one-stage route (dgebrd, serial, as below
            TWO_STAGE_FROM) against the two-stage route (the band form in
            fixed chunks on a pool of T threads, then dgbbrd and dbdsqr),
            for each p of --sizes and each T of --thread-counts: seconds
            (best of --repeat), the two-stage route's stages, its largest
            singular value difference (relative to s_max), the bits the
            same on every T, the peak of numpy's arrays beyond the input
            (in p^2 doubles), and the load average beside each row
  solve     the whole solve (solve_reduced with lam="gcv", G = 0: the SVD,
            the GCV search, the ridge fold and the posterior root) of the
            random triangle of each p of --sizes on all cores, one-stage up
            to --one-stage-max, and two-stage: seconds
  fit       sphkern.fit of --n observations (random points, noise 0.05) of
            a field of plane waves of wavenumbers up to 30, levels=--levels,
            one-stage (TWO_STAGE_FROM set above p) against two-stage, in
            the same process, on all cores: seconds, lam, the RMS error
            against the true field at 20 000 other random points

usage: python3 bench/svd.py kernels|solve [--sizes P ...] [--thread-counts T ...]
       [--repeat N] [--one-stage-max P]
       python3 bench/svd.py fit [--n N] [--levels L]

The machine may be shared: ratios are from one run, and the load average is
printed beside every row.  Cap the memory (ulimit -v) first: a triangle of
13 640 centers is 1.5 GB, and the route holds one copy of it.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

import sphkern  # noqa: E402
import sphkern._lapack as L  # noqa: E402
import sphkern._pipeline as P  # noqa: E402


def load() -> str:
    return "%.1f" % os.getloadavg()[0]


def triangle(p: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    R = np.triu(rng.standard_normal((p, p)))
    R[np.arange(p), np.arange(p)] = np.sqrt(p) * np.logspace(0, -3, p)
    return np.asfortranarray(R), rng.standard_normal(p)


def one_stage(R, z):
    old = L.TWO_STAGE_FROM
    L.TWO_STAGE_FROM = 10 ** 9
    try:
        return L.singular_values_projected(R, z)
    finally:
        L.TWO_STAGE_FROM = old


def two_stage(R, z, pool):
    # The stages timed apart: stage one is what precedes dgbbrd.
    stages = {}
    gbbrd = L._routine("dgbbrd_")

    def timed(*args):
        t = time.perf_counter()
        out = gbbrd(*args)
        stages["gbbrd"] = time.perf_counter() - t
        return out

    L._ROUTINES["dgbbrd_"] = timed
    try:
        t0 = time.perf_counter()
        d, e, c = L._two_stage_bidiagonal(R, z, pool)
        t1 = time.perf_counter()
        s, uz = L._bidiagonal_values(d, e, c)
        t2 = time.perf_counter()
    finally:
        L._ROUTINES["dgbbrd_"] = gbbrd
    stages["band"] = t1 - t0 - stages["gbbrd"]
    stages["bdsqr"] = t2 - t1
    return s, uz, stages


def kernels(args) -> None:
    print(f"# nproc {os.cpu_count()}, BAND_PANEL {L.BAND_PANEL}, BAND_CHUNK {L.BAND_CHUNK}, "
          f"TWO_STAGE_FROM {L.TWO_STAGE_FROM}; one BLAS thread throughout")
    print("| p | route | threads | seconds | band / dgbbrd / dbdsqr | max |ds|/s_max | same bits "
          "| peak (p^2) | load |")
    print("|---|---|---|---|---|---|---|---|---|")
    for p in args.sizes:
        R, z = triangle(p)
        s0 = None
        with P.blas_single_thread():
            if p <= args.one_stage_max:
                best = np.inf
                for _ in range(args.repeat):
                    t = time.perf_counter()
                    s0, _ = one_stage(R, z)
                    best = min(best, time.perf_counter() - t)
                print(f"| {p} | one-stage | 1 | {best:.2f} | | | | | {load()} |", flush=True)
            first = None
            for threads in args.thread_counts:
                best, stages = np.inf, None
                with ThreadPoolExecutor(threads) as pool:
                    for rep in range(args.repeat):
                        traced = rep == 0 and threads == args.thread_counts[0]
                        if traced:
                            tracemalloc.start()
                        t = time.perf_counter()
                        s, uz, st = two_stage(R, z, pool if threads > 1 else None)
                        took = time.perf_counter() - t
                        if traced:
                            peak = tracemalloc.get_traced_memory()[1] / (8.0 * p * p)
                            tracemalloc.stop()
                        if took < best:
                            best, stages = took, st
                bits = s.tobytes() + uz.tobytes()
                if first is None:
                    first = bits
                diff = "" if s0 is None else "%.1e" % (np.abs(s - s0).max() / s0[0])
                print(f"| {p} | two-stage | {threads} | {best:.2f} | {stages['band']:.2f} / "
                      f"{stages['gbbrd']:.2f} / {stages['bdsqr']:.2f} | {diff} | "
                      f"{'yes' if bits == first else 'NO'} | "
                      f"{'%.2f' % peak if threads == args.thread_counts[0] else ''} | {load()} |",
                      flush=True)
        del R


def solve(args) -> None:
    print(f"# whole solve, G = 0, lam by GCV, {os.cpu_count()} cores")
    print("| p | route | seconds | lam | load |")
    print("|---|---|---|---|---|")
    saved = L.TWO_STAGE_FROM
    for p in args.sizes:
        R, z = triangle(p)
        R_aug = np.zeros((p + 1, p + 1), order="F")
        R_aug[:p, :p], R_aug[:p, p], R_aug[p, p] = R, 0.5 * z, 1.0
        del R
        routes = [("one-stage", 10 ** 9)] if p <= args.one_stage_max else []
        for route, start in routes + [("two-stage", saved)]:
            L.TWO_STAGE_FROM = start
            t = time.perf_counter()
            sol = P.solve_reduced(R_aug, 5 * p, "gcv")
            took = time.perf_counter() - t
            print(f"| {p} | {route} | {took:.1f} | {sol.lam:.6g} | {load()} |", flush=True)
            del sol
        L.TWO_STAGE_FROM = saved


def harmonic(lat, lon, degree=30, seed=5):
    # Random plane waves cos(k x.v + phase) / k on the unit sphere, k up to
    # `degree`: detail down to about 180/degree degrees of arc.
    rng = np.random.default_rng(seed)
    la, lo = np.radians(lat), np.radians(lon)
    xyz = np.stack([np.cos(la) * np.cos(lo), np.cos(la) * np.sin(lo), np.sin(la)], axis=1)
    f = np.zeros(lat.shape[0])
    for k in range(1, degree + 1, 3):
        for _ in range(4):
            v = rng.standard_normal(3)
            v /= np.linalg.norm(v)
            f += np.cos(k * (xyz @ v) + rng.uniform(0, 2 * np.pi)) / k
    return f


def fit(args) -> None:
    rng = np.random.default_rng(1)
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, args.n)))
    lon = rng.uniform(-180, 180, args.n)
    truth = harmonic(lat, lon)
    y = truth + rng.normal(0, 0.05, args.n)
    glat = np.degrees(np.arcsin(rng.uniform(-1, 1, 20000)))
    glon = rng.uniform(-180, 180, 20000)
    gtruth = harmonic(glat, glon)
    print(f"# fit of {args.n} observations, levels={args.levels}, {os.cpu_count()} cores")
    print("| route | seconds | centers | lam | RMS error | load |")
    print("|---|---|---|---|---|---|")
    saved = L.TWO_STAGE_FROM
    for route, start in (("one-stage", 10 ** 9), ("two-stage", saved)):
        L.TWO_STAGE_FROM = start
        t = time.perf_counter()
        m = sphkern.fit(lat, lon, y, levels=args.levels)
        took = time.perf_counter() - t
        pred = m.predict(glat, glon, threads=1)
        err = float(np.sqrt(np.mean((pred - gtruth) ** 2)))
        print(f"| {route} | {took:.1f} | {m.coef.size} | {m.lam:.6g} | {err:.4g} | {load()} |",
              flush=True)
    L.TWO_STAGE_FROM = saved


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["kernels", "solve", "fit"])
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000, 3400, 8000])
    ap.add_argument("--thread-counts", type=int, nargs="+", default=[1, 4, 15])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--one-stage-max", type=int, default=8000,
                    help="time the one-stage route only up to this p (it is serial: ~15 min "
                         "at 13 640)")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--levels", type=int, default=4)
    args = ap.parse_args()
    {"kernels": kernels, "solve": solve, "fit": fit}[args.what](args)


if __name__ == "__main__":
    main()
