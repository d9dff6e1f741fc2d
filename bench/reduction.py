#!/usr/bin/env python3
"""Benchmarks of the fit's reduction (the QR of the weighted design) and of
the choice between it and the normal equations; opt-in, not run by tests.

  kernels   one leaf fold (a 2048-row block into a triangle), one merge
            (a triangle into a triangle) at 840, 3400 and 13 640 centers,
            at 1 and N threads, as GFLOP/s beside dgemm on the same block
            in the same run (the level-3 ceiling), and the LAPACK step the
            reduction used before (dtpqrt of the block under a zero
            triangle, one per block)
  whole     reduce_observations at 10^5 observations (or --n) and 3, 4 (and
            with --big 5) levels at 1 and N threads: seconds, GFLOP/s
            against the least-squares minimum 2 n (p+1)^2, peak memory of a
            fresh process, and the same with the previous reduction (the
            package of the branch named by --before, default main) in the
            same run
  binning   the fit with observations averaged within cells of 0.05, 0.2
            and 0.5 degrees against the plain fit: time and RMS error
            against the true field on the one-degree grid
  profile   where the N-thread reduction's time goes: every leaf and merge
            timed inside reduce_observations (leaf-seconds, design-seconds,
            merge-seconds, the tail after the last leaf), N and 1 threads
  sweep     the whole reduction with each constant in turn changed
            (FOLD_PANEL, FOLD_INNER, FOLD_CHUNK, BLOCK_ROWS,
            LEAF_ROWS_PER_CENTER, leaves made at once), interleaved rounds
  foldsweep the fold's three constants on one leaf fold and one merge,
            1 and N threads, interleaved rounds
  accuracy  the QR triangle against the normal equations (Gram matrix and
            Cholesky) on ill-conditioned systems: close centers, clustered
            observations; the ridge system's condition number and each
            route's coefficient error against a reference in extended
            precision terms (QR of the system in float128 where numpy has it,
            else a dense SVD)

usage: python3 bench/reduction.py kernels|whole|profile|sweep|foldsweep|accuracy|binning
       [--threads N] [--n N] [--levels L ...] [--thread-counts T ...]

The machine may be shared: ratios are from one run, and the load average
before and after is printed.  To compare with numpy's own BLAS kernels run
with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset (in that command only).
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]


def _package(path):
    sys.path.insert(0, str(path))
    import sphkern  # noqa: F401  (loads the library before the modules below)
    from sphkern import _lapack as L, _pipeline as P
    return P, L


def blas_info():
    from threadpoolctl import threadpool_info
    for d in threadpool_info():
        if d.get("user_api") == "blas":
            return f"{d['internal_api']} {d.get('version')} kernel {d.get('architecture')}"
    return "unknown"


def load():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def _block_and_triangle(rng, m, n):
    """A dense m x n block of observations and a well-conditioned n x n
    upper triangle, Fortran-ordered: one leaf fold's and one merge's operands."""
    return (np.asfortranarray(rng.normal(size=(m, n))),
            np.asfortranarray(np.triu(rng.normal(size=(n, n))) + 10 * np.eye(n)))


def kernels(args):
    P, L = _package(REPO / "python")
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(0)
    m = P.BLOCK_ROWS
    N = args.threads
    print(f"\nkernels, {m}-row blocks, {blas_info()}, load before {load()}")
    print("| centers | dgemm 1 thr GF/s | leaf (new) 1 thr | leaf N thr | old leaf (dtpqrt under a "
          "zero triangle) 1 thr | merge 1 thr | merge N thr | dgemm N thr | N leaves at once "
          "(1 thr each) | N dgemms at once |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for p in args.centers:
        n = p + 1
        B, T = _block_and_triangle(rng, m, n)
        reps = 3 if p < 5000 else 1
        fl_leaf, fl_merge = 2.0 * m * n * n, 2.0 / 3.0 * n ** 3

        def fold(top, below, l, threads):
            a, b = top.copy(order="F"), below.copy(order="F")
            with ThreadPoolExecutor(threads) as pool:
                t = time.perf_counter()
                L.fold_into(a, b, l, pool if threads > 1 else None)
                return time.perf_counter() - t

        def old_leaf(below):
            # The previous leaf: LAPACK dtpqrt of the block under a zero
            # triangle, called in place (no copies, so that 13 640 fits).
            import ctypes
            a, b = np.zeros((n, n), order="F"), below.copy(order="F")
            nb = 64
            t, work, info = np.zeros((nb, n), order="F"), np.zeros(nb * n), ctypes.c_int(0)
            i = L._int
            start = time.perf_counter()
            L._routine("dtpqrt_")(i(m), i(n), i(0), i(nb), L._ptr(a), i(n), L._ptr(b), i(m),
                                  L._ptr(t), i(nb), L._ptr(work), ctypes.byref(info))
            return time.perf_counter() - start

        with P.blas_single_thread():
            C = B.copy(order="F")  # two operands: a true dgemm, not a symmetric rank-k update
            g1 = best_of(lambda: B.T @ C, reps)
            leaf1 = min(fold(T, B, 0, 1) for _ in range(reps))
            leafN = min(fold(T, B, 0, N) for _ in range(reps))
            old1 = min(old_leaf(B) for _ in range(reps))
            merge1 = min(fold(T, T, n, 1) for _ in range(reps))
            mergeN = min(fold(T, T, n, N) for _ in range(reps))
        with P.blas_threads(N):
            gN = best_of(lambda: B.T @ C, reps)

        def copies(fn):
            # N copies of one-thread work at once: what the cores, their
            # caches and memory leave of N (the ceiling of any split).
            with P.blas_single_thread(), ThreadPoolExecutor(N) as pool:
                t = time.perf_counter()
                list(pool.map(lambda _: fn(), range(N)))
                return time.perf_counter() - t
        if N * 8 * (2 * n * n + m * n) < 2e9:  # N triangles, blocks and products at once
            Ts = [T.copy(order="F") for _ in range(N)]
            Bs = [B.copy(order="F") for _ in range(N)]
            it = iter(range(N))
            leafc = copies(lambda: (lambda k: L.fold_into(Ts[k], Bs[k], 0, None))(next(it)))
            gemmc = copies(lambda: B.T @ C)
            del Ts, Bs
        else:  # not within the memory cap here
            leafc = gemmc = float("inf")
        gf = lambda fl, t: f"{fl / t / 1e9:.1f}" if t < float("inf") else "-"
        print(f"| {p} | {gf(fl_leaf, g1)} | {gf(fl_leaf, leaf1)} ({leaf1:.2f} s) | "
              f"{gf(fl_leaf, leafN)} ({leafN:.2f} s) | {gf(fl_leaf, old1)} ({old1:.2f} s) | "
              f"{gf(fl_merge, merge1)} ({merge1:.2f} s) | {gf(fl_merge, mergeN)} ({mergeN:.2f} s) | "
              f"{gf(fl_leaf, gN)} | {gf(N * fl_leaf, leafc)} | {gf(N * fl_leaf, gemmc)} |",
              flush=True)
    print(f"(N = {N}; dgemm is B'C on a block of the same shape, 2 m n^2 flops counted as for the leaf; "
          f"load after {load()})")


_WHOLE = r"""
import hashlib, json, resource, sys, threading, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from sphkern import _pipeline as P
n, levels, threads = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
over = json.loads(sys.argv[5]) if len(sys.argv) > 5 else {}
block_rows = over.pop("BLOCK_ROWS", P.BLOCK_ROWS)
timeline = over.pop("timeline", False)
concurrent = over.pop("concurrent", None)
for k, v in over.items():  # the constants swept: read by the reduction at call time
    from sphkern import _lapack as L
    setattr(L if k.startswith("FOLD_") else P, k, v)
if concurrent is not None:  # force the number of leaves made at once
    plan0 = P.reduction_plan
    P.reduction_plan = lambda *a, **k: plan0(*a, **k)[:2] + (max(1, min(concurrent, threads)),)
events = []
if timeline:
    def timed(name, fn):
        def wrapped(*a, **k):
            t0 = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                events.append((name, threading.get_ident(), t0, time.perf_counter()))
        return wrapped
    for name in ("reduce_leaf", "merge_into", "design_block"):
        setattr(P, name, timed(name, getattr(P, name)))
rng = np.random.default_rng(7)
lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n))); lon = rng.uniform(-180, 180, n)
y = np.sin(np.radians(lat)) * 3 + np.cos(3 * np.radians(lon)) + rng.normal(0, 0.05, n)
plan = P.plan_levels(levels); h = np.array([lp.h for lp in plan])
cs = P.choose_centers(lat, lon, plan)
la, lo = np.radians(lat), np.radians(lon)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
R = P.reduce_observations(la, lo, y - y.mean(), None, cs, h, threads=threads, block_rows=block_rows)
dt = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = dict(p=cs.size, seconds=dt, peak_mb=peak / 1024, base_mb=base / 1024,
           rho=float(abs(R[-1, -1])), digest=hashlib.sha1(np.ascontiguousarray(R).tobytes()).hexdigest(),
           plan=[len(x) for x in P.reduction_plan(n, cs.size, threads, block_rows)[:1]]
           + list(P.reduction_plan(n, cs.size, threads, block_rows)[1:]))
if timeline:
    def tot(name):
        return sum(e[3] - e[2] for e in events if e[0] == name)
    leaves = [e for e in events if e[0] == "reduce_leaf"]
    merges = [e for e in events if e[0] == "merge_into"]
    last_leaf = max(e[3] for e in leaves) - t
    out.update(leaf_s=tot("reduce_leaf"), merge_s=tot("merge_into"), design_s=tot("design_block"),
               leaves=len(leaves), merges=len(merges), last_leaf_end=last_leaf,
               tail=dt - last_leaf, leaf_each=[round(e[3] - e[2], 2) for e in leaves],
               merge_each=[(round(e[2] - t, 2), round(e[3] - e[2], 2)) for e in merges])
print(json.dumps(out))
"""


def whole(args):
    N = args.threads
    with tempfile.TemporaryDirectory() as d:
        before = Path(d) / "before"
        before.mkdir()
        # The previous package, from git, beside this one (same library).
        listing = subprocess.run(["git", "-C", str(REPO), "ls-tree", "--name-only", args.before,
                                  "python/sphkern/"], check=True, capture_output=True, text=True)
        (before / "sphkern").mkdir()
        for name in listing.stdout.split():
            blob = subprocess.run(["git", "-C", str(REPO), "show", f"{args.before}:{name}"],
                                  check=True, capture_output=True).stdout
            (before / "sphkern" / Path(name).name).write_bytes(blob)
        levels = list(args.levels) + ([5] if args.big else [])
        print(f"\nwhole reduction, {args.n} observations, {blas_info()}, load before {load()}")
        print("| levels | centers | threads | seconds | GF/s (2 n (p+1)^2 / s) | peak MB (RSS, "
              "whole process) | before: seconds | before: peak MB | speed-up |")
        print("|---|---|---|---|---|---|---|---|---|")
        env = dict(os.environ, SPHKERN_LIBRARY=os.environ.get(
            "SPHKERN_LIBRARY", str(REPO / "build/default/libsphkern.so")))
        for lev in levels:
            for t in (args.thread_counts if args.thread_counts != [15, 1] else (1, N)):
                if lev == 5 and t == 1 and not args.big_serial:
                    continue
                out = {}
                for which, path in (("now", REPO / "python"), ("before", before)):
                    if which == "before" and lev == 5:
                        out[which] = None
                        continue
                    r = subprocess.run([sys.executable, "-c", _WHOLE, str(path), str(args.n),
                                        str(lev), str(t)], capture_output=True, text=True, env=env)
                    if r.returncode:
                        out[which] = None
                        print(f"({which}, levels {lev}, {t} threads failed: {r.stderr[-300:]})")
                    else:
                        out[which] = json.loads(r.stdout.strip().splitlines()[-1])
                now, old = out["now"], out["before"]
                if now is None:
                    continue
                p = now["p"]
                gf = 2.0 * args.n * (p + 1) ** 2 / now["seconds"] / 1e9
                olds = (f"{old['seconds']:.2f} | {old['peak_mb']:.0f} | "
                        f"{old['seconds'] / now['seconds']:.2f}") if old else "- | - | -"
                print(f"| {lev} | {p} | {t} | {now['seconds']:.2f} | {gf:.1f} | "
                      f"{now['peak_mb']:.0f} | {olds} |", flush=True)
    print(f"(load after {load()})")


def _run_whole(path, n, levels, threads, over=None):
    """One reduce_observations in a fresh process (peak memory its own):
    the dict _WHOLE prints, or None if it failed."""
    env = dict(os.environ, SPHKERN_LIBRARY=os.environ.get(
        "SPHKERN_LIBRARY", str(REPO / "build/default/libsphkern.so")))
    r = subprocess.run([sys.executable, "-c", _WHOLE, str(path), str(n), str(levels), str(threads),
                        json.dumps(over or {})], capture_output=True, text=True, env=env)
    if r.returncode:
        print(f"(levels {levels}, {threads} threads, {over} failed: {r.stderr[-300:]})")
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def profile(args):
    """Where the N-thread reduction's time goes: leaves (their design rows
    and folds) and merges, the tail after the last leaf, and how long one
    leaf takes beside the same leaf on one thread."""
    print(f"\nprofile of the reduction, {args.n} observations, {blas_info()}, load before {load()}")
    print("| levels | centers | threads | seconds | leaves x blocks, round, concurrent | "
          "leaf s (mean, max) | leaf-seconds | design-seconds | merges | merge-seconds | "
          "last leaf ends | tail (merges only) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for lev in args.levels:
        for t in args.thread_counts:
            r = _run_whole(REPO / "python", args.n, lev, t, {"timeline": True})
            if r is None:
                continue
            le = r["leaf_each"]
            print(f"| {lev} | {r['p']} | {t} | {r['seconds']:.2f} | {r['plan']} | "
                  f"{np.mean(le):.2f}, {max(le):.2f} | {r['leaf_s']:.1f} | {r['design_s']:.1f} | "
                  f"{r['merges']} | {r['merge_s']:.1f} | {r['last_leaf_end']:.2f} | "
                  f"{r['tail']:.2f} |", flush=True)
            if args.verbose:
                print("   merges (start, seconds):", r["merge_each"])
    print(f"(load after {load()})")


#: The constants swept by ``sweep``: name, values (the first is today's).
SWEEP = {
    "FOLD_PANEL": (128, 64, 256),
    "FOLD_INNER": (64, 32, 128),
    "FOLD_CHUNK": (128, 256, 512),
    "BLOCK_ROWS": (2048, 1024, 4096),
    "LEAF_ROWS_PER_CENTER": (4, 2, 16),
    "concurrent": (None, 1, 4, 15),
}


def sweep(args):
    """Each constant in turn, the others at today's values, at each level
    count and thread count: seconds, relative to today's in the same
    round; rounds interleave the values so that load drifts hit all."""
    names = args.only or list(SWEEP)
    print(f"\nsweep of the reduction's constants, {args.n} observations, {blas_info()}, "
          f"best of {args.repeats} interleaved rounds, load before {load()}")
    print("| levels | centers | threads | constant | value | seconds | peak MB | / today | "
          "same bits as today's |")
    print("|---|---|---|---|---|---|---|---|---|")
    for lev in args.levels:
        for t in args.thread_counts:
            for name in names:
                values = SWEEP[name]
                if name == "FOLD_PANEL":
                    configs = [{name: v, "FOLD_CHUNK": max(v, 128)} for v in values]
                elif name == "FOLD_CHUNK":
                    configs = [{name: v} for v in values]
                elif name == "concurrent":
                    if t == 1:
                        continue
                    configs = [{} if v is None else {name: v} for v in values if v is None or v <= t]
                else:
                    configs = [{name: v} for v in values]
                best = [None] * len(configs)
                for _ in range(args.repeats):
                    for k, c in enumerate(configs):
                        r = _run_whole(REPO / "python", args.n, lev, t, c)
                        if r and (best[k] is None or r["seconds"] < best[k]["seconds"]):
                            best[k] = r
                ref = best[0]
                for c, r in zip(configs, best):
                    if r is None:
                        continue
                    v = c.get(name, "today")
                    same = "yes" if r["digest"] == ref["digest"] else "no"
                    print(f"| {lev} | {r['p']} | {t} | {name} | {v} | {r['seconds']:.2f} | "
                          f"{r['peak_mb']:.0f} | {r['seconds'] / ref['seconds']:.2f} | {same} |",
                          flush=True)
    print(f"(load after {load()})")


def foldsweep(args):
    """The fold's constants on its own two steps, a leaf fold (a block of
    BLOCK_ROWS rows into a triangle) and a merge (a triangle into a
    triangle), at 1 and N threads: best of --repeats interleaved rounds,
    GFLOP/s (2 m n^2 and (2/3) n^3) and the time over today's."""
    P, L = _package(REPO / "python")
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(0)
    m, N = P.BLOCK_ROWS, args.threads
    today = (L.FOLD_PANEL, L.FOLD_INNER, L.FOLD_CHUNK)
    configs = [today, (128, 32, 128), (128, 64, 256), (128, 32, 256), (128, 64, 384),
               (128, 64, 512), (256, 64, 256), (64, 32, 128), (192, 64, 384)]
    print(f"\nfold constants (panel, inner, chunk), {m}-row blocks, {blas_info()}, best of "
          f"{args.repeats} interleaved rounds, load before {load()}")
    print("| centers | panel, inner, chunk | leaf 1 thr GF/s | / today | leaf N thr GF/s | / today "
          "| merge 1 thr GF/s | / today | merge N thr GF/s | / today |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for p in args.centers:
        n = p + 1
        B, T = _block_and_triangle(rng, m, n)
        best = {c: [np.inf] * 4 for c in configs}
        with P.blas_single_thread(), ThreadPoolExecutor(N) as pool:
            for _ in range(args.repeats):
                for c in configs:
                    L.FOLD_PANEL, L.FOLD_INNER, L.FOLD_CHUNK = c
                    for k, (top, below, l, pl) in enumerate(((T, B, 0, None), (T, B, 0, pool),
                                                            (T, T, n, None), (T, T, n, pool))):
                        a, b = top.copy(order="F"), below.copy(order="F")
                        t = time.perf_counter()
                        L.fold_into(a, b, l, pl)
                        best[c][k] = min(best[c][k], time.perf_counter() - t)
        L.FOLD_PANEL, L.FOLD_INNER, L.FOLD_CHUNK = today
        fl = (2.0 * m * n * n,) * 2 + (2.0 / 3.0 * n ** 3,) * 2
        for c in configs:
            cells = " | ".join(f"{f / t / 1e9:.1f} | {t / r:.2f}" for f, t, r in
                               zip(fl, best[c], best[today]))
            print(f"| {p} | {c} | {cells} |", flush=True)
    print(f"(N = {N}; load after {load()})")


def accuracy(args):
    P, L = _package(REPO / "python")
    rng = np.random.default_rng(3)
    print("\naccuracy: QR triangle (the fit) against the normal equations (X'WX, Cholesky), "
          "coefficient error relative to a dense SVD solve of [X; lam I]")
    print("| case | centers | cond(X) | lam / s_max | cond of ridge system | QR error | Gram "
          "error | Gram Cholesky |")
    print("|---|---|---|---|---|---|---|---|")

    def case(name, lat, lon, clat, clon, lev, levels, lams):
        cs = P.explicit_centers(clat, clon, lev, levels)
        h = np.array([lp.h for lp in P.plan_levels(levels)])
        y = np.sin(np.radians(lat)) * 3 + np.cos(2 * np.radians(lon)) + rng.normal(0, 0.05, lat.size)
        y = y - y.mean()
        X = P.design_block(np.radians(lat), np.radians(lon), cs, h)
        with P.blas_single_thread():
            R_aug = P.reduce_observations(np.radians(lat), np.radians(lon), y, None, cs, h, threads=4)
        p = cs.size
        s = np.linalg.svd(X, compute_uv=False)
        G = X.T @ X
        b = X.T @ y
        for rel in lams:
            lam = rel * s[0]
            U, sv, Vt = np.linalg.svd(np.vstack([X, lam * np.eye(p)]), full_matrices=False)
            ref = Vt.T @ ((U.T @ np.r_[y, np.zeros(p)]) / sv)
            qr = P.solve_reduced(R_aug, lat.size, lam).coef
            A = G + lam * lam * np.eye(p)
            try:
                c = np.linalg.cholesky(A)
                gram = np.linalg.solve(c.T, np.linalg.solve(c, b))
                chol = "ok"
            except np.linalg.LinAlgError:
                gram, chol = np.full(p, np.nan), "fails (not positive definite)"
            err = lambda c: np.linalg.norm(c - ref) / np.linalg.norm(ref)
            print(f"| {name} | {p} | {s[0] / s[-1]:.1e} | {rel:.0e} | "
                  f"{(s[0] ** 2 + lam ** 2) / (s[-1] ** 2 + lam ** 2):.1e} | {err(qr):.1e} | "
                  f"{err(gram):.1e} | {chol} |", flush=True)

    n = 6000
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    # Centers in pairs 1e-4 degrees apart (about 10 m): nearly equal columns.
    k = 150
    clat = np.degrees(np.arcsin(rng.uniform(-0.9, 0.9, k)))
    clon = rng.uniform(-180, 180, k)
    pair_lat = np.r_[clat, clat + 1e-4]
    pair_lon = np.r_[clon, clon]
    lams = (1e-6, 1e-4, 1e-2)
    case("center pairs 1e-4 deg apart", lat, lon, pair_lat, pair_lon, np.full(2 * k, 2), 2, lams)
    # Observations clustered in a few small caps, centers spread everywhere:
    # most centers see no data near them.
    caps = rng.integers(0, 12, n)
    cl_lat = np.degrees(np.arcsin(rng.uniform(-0.8, 0.8, 12)))[caps] + rng.normal(0, 2, n)
    cl_lon = rng.uniform(-180, 180, 12)[caps] + rng.normal(0, 2, n)
    cl_lat = np.clip(cl_lat, -89, 89)
    clat2 = np.degrees(np.arcsin(rng.uniform(-1, 1, 300)))
    clon2 = rng.uniform(-180, 180, 300)
    case("clustered observations, spread centers", cl_lat, cl_lon, clat2, clon2,
         np.r_[np.full(150, 1), np.full(150, 2)], 2, lams)
    # The default fit's own centers on uniform data (well conditioned).
    plan = P.plan_levels(3)
    cs = P.choose_centers(lat, lon, plan)
    case("default centers (3 levels), uniform data", lat, lon, cs.lat_deg, cs.lon_deg, cs.level, 3,
         lams)


def binning(args):
    """The fit with and without averaging within cells: time and RMS error
    against the true field on the one-degree grid."""
    P, L = _package(REPO / "python")
    import sphkern
    rng = np.random.default_rng(5)
    n = args.n
    k = 300  # a field of Gaussian bumps about 6 degrees wide plus a large-scale part
    blat = np.degrees(np.arcsin(rng.uniform(-1, 1, k)))
    blon = rng.uniform(-180, 180, k)
    amp = rng.standard_normal(k)

    def truth(lat, lon):
        la, lo = np.radians(lat), np.radians(lon)
        u = np.column_stack([np.cos(la) * np.cos(lo), np.cos(la) * np.sin(lo), np.sin(la)])
        bl, bo = np.radians(blat), np.radians(blon)
        c = np.column_stack([np.cos(bl) * np.cos(bo), np.cos(bl) * np.sin(bo), np.sin(bl)])
        out = 0.5 * np.sin(la)
        for s in range(0, u.shape[0], 50000):
            d = np.arccos(np.clip(u[s:s + 50000] @ c.T, -1, 1))
            out[s:s + 50000] += np.exp(-0.5 * (d / np.radians(6.0)) ** 2) @ amp
        return out

    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    y = truth(lat, lon) + 0.05 * rng.standard_normal(n)
    glat, glon = np.meshgrid(np.arange(-89.5, 90, 1.0), np.arange(-179.5, 180, 1.0), indexing="ij")
    g_true = truth(glat.ravel(), glon.ravel())
    print(f"\nbinning, {n} observations, field of 6-degree bumps + noise 0.05, "
          f"{args.threads} threads, load before {load()}")
    print("| levels | cell (deg) | cells | seconds | RMS error on the 1-degree grid | lam | sigma |")
    print("|---|---|---|---|---|---|---|")
    for levels in args.levels:
        for cell in (None, 0.05, 0.2, 0.5):
            t = time.perf_counter()
            m = sphkern.fit(lat, lon, y, levels=levels, cell=cell, threads=args.threads)
            dt = time.perf_counter() - t
            err = np.sqrt(np.mean((m.predict(glat.ravel(), glon.ravel()) - g_true) ** 2))
            print(f"| {levels} | {cell or 'off'} | {m.fitted.size} | {dt:.2f} | {err:.5f} | "
                  f"{m.lam:.4g} | {m.sigma:.5f} |", flush=True)
    print(f"(load after {load()})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("what", choices=["kernels", "whole", "accuracy", "binning", "profile", "sweep",
                                    "foldsweep"])
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--centers", type=int, nargs="+", default=[840, 3400, 13640])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--levels", type=int, nargs="+", default=[3, 4])
    ap.add_argument("--before", default="main", help="git revision of the previous reduction")
    ap.add_argument("--big", action="store_true", help="also 5 levels (13 640 centers)")
    ap.add_argument("--big-serial", action="store_true", help="and 5 levels on one thread")
    ap.add_argument("--only", nargs="+", choices=list(SWEEP), help="sweep: these constants only")
    ap.add_argument("--thread-counts", type=int, nargs="+", default=[15, 1],
                    help="sweep's and profile's threads")
    ap.add_argument("--repeats", type=int, default=2, help="sweep: interleaved rounds")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    {"kernels": kernels, "whole": whole, "accuracy": accuracy, "binning": binning,
     "profile": profile, "sweep": sweep, "foldsweep": foldsweep}[args.what](args)


if __name__ == "__main__":
    main()
