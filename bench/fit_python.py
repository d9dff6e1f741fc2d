#!/usr/bin/env python3
"""Benchmarks of the Python fit (sphkern.fit); opt-in, not run by the tests.

  scaling   the whole fit (centers, blocked design + QR reduction, GCV solve)
            and the one-degree grid at 1, 2, 4, 8 and all cores (--counts)
            on 10^5 observations (--n) and 3 levels (--levels), as
            speed-ups over the fewest threads, beside the machine's ceiling
  job       the whole job (fit with GCV + one-degree grid + standard errors
            on that grid) at 10^4, 10^5, 10^6 observations, with the share
            of each step
  compare   RMS error against the true field and total time, side by side
            with scipy's RBFInterpolator, scikit-learn's
            GaussianProcessRegressor and R fields' fastTps /
            spatialProcess, on seeded synthetic fields of several
            smoothness scales and on NorthAmericanRainfall

usage: SPHKERN_LIBRARY=build/default/libsphkern.so \\
       python3 bench/fit_python.py scaling|job|compare [--sizes ...]

The machine is shared: every ratio is from one run.  threadpoolctl's view
of the BLAS is printed first (which OpenBLAS kernel runs).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))
import sphkern  # noqa: E402
from sphkern import pipeline as P  # noqa: E402
from sphkern._model import default_threads  # noqa: E402


def blas_info():
    try:
        from threadpoolctl import threadpool_info
        for d in threadpool_info():
            if d.get("user_api") == "blas":
                return f"{d['internal_api']} {d.get('version')} kernel {d.get('architecture')} " \
                       f"threads {d.get('num_threads')}"
    except ImportError:
        pass
    return "unknown"


# -- synthetic data ------------------------------------------------------------

def field_at_scale(scale_deg):
    """A smooth random field: a sum of Gaussian bumps of width scale_deg
    plus a large-scale part, fixed by its seed."""
    rng = np.random.default_rng(int(scale_deg * 1000))
    k = int(min(400, 4 * (180.0 / scale_deg) ** 2 / 10 + 8))
    clat = np.degrees(np.arcsin(rng.uniform(-1, 1, k)))
    clon = rng.uniform(-180, 180, k)
    amp = rng.standard_normal(k)
    cu = unit(clat, clon)
    width = math.radians(scale_deg)

    def f(lat, lon):
        u = unit(lat, lon)
        out = 0.5 * np.sin(np.radians(lat)) + 0.3 * np.cos(np.radians(lat)) * np.cos(np.radians(lon))
        for s in range(0, u.shape[0], 20000):
            d = np.arccos(np.clip(u[s:s + 20000] @ cu.T, -1, 1))
            out[s:s + 20000] += np.exp(-0.5 * (d / width) ** 2) @ amp
        return out
    return f


def unit(lat, lon):
    la, lo = np.radians(lat), np.radians(lon)
    return np.column_stack([np.cos(la) * np.cos(lo), np.cos(la) * np.sin(lo), np.sin(la)])


def sample(rng, n, f, noise):
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon = rng.uniform(-180, 180, n)
    return lat, lon, f(lat, lon) + noise * rng.standard_normal(n)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


# -- scaling -------------------------------------------------------------------

def copies_at_once(unit, t, rounds=3):
    """Seconds for ``t`` threads each running ``unit()`` ``rounds`` times at
    once.  ``t`` copies of one thread's work share nothing, so
    ``t * copies_at_once(unit, 1) / copies_at_once(unit, t)`` is the most
    any ``t``-thread split of that work can gain on this machine: what the
    cores, their shared caches and memory, and the host's own sharing of
    its cores leave of ``t``."""
    from concurrent.futures import ThreadPoolExecutor

    def run(_):
        for _ in range(rounds):
            unit()
    with P.blas_single_thread(), ThreadPoolExecutor(t) as pool:
        _, dt = timed(lambda: list(pool.map(run, range(t))))
    return dt


def scaling(args):
    rng = np.random.default_rng(1)
    f = field_at_scale(20.0)
    lat, lon, y = sample(rng, args.n, f, 0.05)
    counts = sorted(set(args.counts or {1, 2, 4, 8, default_threads()}))
    rows = []
    ref = None
    load = lambda: " ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"\n(load before {load()})")
    # Warm up: imports (xarray on the first grid), thread pools, page faults.
    sphkern.fit(lat[:5000], lon[:5000], y[:5000], levels=3).grid(5.0)
    plan = P.plan_levels(args.levels)
    cs = P.choose_centers(lat, lon, plan)
    h = np.array([lp.h for lp in plan])
    la, lo, ya = lat * P.RADIANS_PER_DEGREE, lon * P.RADIANS_PER_DEGREE, y - y.mean()
    one = slice(0, P.BLOCK_ROWS)

    def one_block():  # the reduction's unit of work: one block's design and triangle
        P.reduce_block(P.design_block(la[one], lo[one], cs, h), ya[one])
    # Rounds over every thread count, keeping each count's fastest run: on
    # a shared machine a slow run is another job's doing, and interleaving
    # the counts spreads any such spell over all of them.
    best = {t: [math.inf] * 4 for t in counts}
    for _ in range(args.repeats):
        for t in counts:
            m, tf = timed(lambda: sphkern.fit(lat, lon, y, levels=args.levels, threads=t))
            _, tr = (None, math.nan) if args.fit_only else timed(
                lambda: P.reduce_observations(la, lo, ya, None, cs, h, threads=t))
            g, tg = timed(lambda: m.grid(1.0, threads=t))
            tc = copies_at_once(one_block, t)
            best[t] = [min(a, b) for a, b in zip(best[t], (tf, tr, tg, tc))]
            if ref is None:
                ref = (m.coef, g.values)
            same = np.array_equal(m.coef, ref[0]) and np.array_equal(g.values, ref[1])
            if not same:
                raise SystemExit(f"threads={t}: not the same bits as {counts[0]} threads")
    rows = [(t, *best[t], True) for t in counts]
    t1f, t1r, t1g, t1c = rows[0][1:5]
    b = counts[0]
    print(f"\nthread scaling, {args.n} observations, {args.levels} levels, {m.p} centers, GCV, "
          f"fastest of {args.repeats} interleaved runs ({blas_info()}); speed-ups and ceiling "
          f"relative to {b} thread{'s' if b > 1 else ''}")
    print("| threads | whole fit s | speed-up | design + reduction s | speed-up | grid s | speed-up "
          "| ceiling: t copies of one block at once | fit / ceiling | same bits |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for t, tf, tr, tg, tc, same in rows:
        ceiling = t * t1c / tc / b
        print(f"| {t} | {tf:.2f} | {t1f / tf:.2f} | {tr:.2f} | {t1r / tr:.2f} | {tg:.2f} | "
              f"{t1g / tg:.2f} | {ceiling:.2f} | {t1f / tf / ceiling:.2f} | {same} |")
    print(f"(load after {load()})")


# -- the whole job ---------------------------------------------------------------

def job(args):
    print(f"\nwhole job: fit (GCV) + one-degree grid + se on the grid, all cores "
          f"({default_threads()}), {blas_info()}")
    print("| observations | centers | total s | centers | design+QR | solve (GCV) | grid | se on grid |")
    print("|---|---|---|---|---|---|---|---|")
    f = field_at_scale(20.0)
    sphkern.fit(*sample(np.random.default_rng(0), 5000, f, 0.05)).grid(5.0)  # warm up
    for n in args.sizes:
        rng = np.random.default_rng(n)
        lat, lon, y = sample(rng, n, f, 0.05)
        steps = {}
        t0 = time.perf_counter()
        plan = P.plan_levels()
        h = np.array([lp.h for lp in plan])
        cs, steps["centers"] = timed(lambda: P.choose_centers(lat, lon, plan))
        ybar = y.mean()
        R, steps["reduce"] = timed(lambda: P.reduce_observations(
            lat * P.RADIANS_PER_DEGREE, lon * P.RADIANS_PER_DEGREE, y - ybar, None, cs, h,
            threads=default_threads()))
        sol, steps["solve"] = timed(lambda: P.solve_reduced(R, n, "gcv"))
        # The same fit through the public call, to time grid and se on it.
        m = sphkern.fit(lat, lon, y, centers=(cs.lat_deg, cs.lon_deg, cs.level))
        assert np.array_equal(m.coef, sol.coef)
        _, steps["grid"] = timed(lambda: m.grid(1.0))
        _, steps["se"] = timed(lambda: m.grid_se(1.0))
        total = sum(steps.values())
        share = " | ".join(f"{steps[k]:.2f} s ({100 * steps[k] / total:.0f}%)"
                           for k in ("centers", "reduce", "solve", "grid", "se"))
        print(f"| {n} | {cs.size} | {total:.2f} | {share} |")


# -- side by side ----------------------------------------------------------------

def rainfall():
    """NorthAmericanRainfall from R's fields: station lon/lat and mean
    precipitation (we fit log precipitation)."""
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "r.csv"
        code = ("library(fields); data(NorthAmericanRainfall); x <- NorthAmericanRainfall; "
                f"write.csv(data.frame(lon = x$longitude, lat = x$latitude, precip = x$precip), "
                f"'{out}', row.names = FALSE)")
        subprocess.run(["Rscript", "-e", code], check=True, capture_output=True)
        import csv
        with open(out) as f:
            rows = list(csv.DictReader(f))
    lon = np.array([float(r["lon"]) for r in rows])
    lat = np.array([float(r["lat"]) for r in rows])
    pr = np.array([float(r["precip"]) for r in rows])
    return lat, lon, np.log(pr)


def run_sphkern(lat, lon, y, tlat, tlon, nodes=40, levels=3):
    def go():
        m = sphkern.fit(lat, lon, y, nodes=nodes, levels=levels)
        return m.predict(tlat, tlon)
    return timed(go)


def run_rbf(lat, lon, y, tlat, tlon):
    from scipy.interpolate import RBFInterpolator
    n = lat.size
    kw = {"neighbors": 64} if n > 4000 else {}

    def go():
        if "neighbors" in kw:
            # Many small local solves: one BLAS thread is their fastest
            # setting (many threads per tiny system only wait on a busy machine).
            from threadpoolctl import threadpool_limits
            with threadpool_limits(1, user_api="blas"):
                r = RBFInterpolator(unit(lat, lon), y, kernel="thin_plate_spline",
                                    smoothing=float(n) * 1e-3, **kw)
                return r(unit(tlat, tlon))
        r = RBFInterpolator(unit(lat, lon), y, kernel="thin_plate_spline", smoothing=float(n) * 1e-3,
                            **kw)
        return r(unit(tlat, tlon))
    return timed(go)


def run_gpr(lat, lon, y, tlat, tlon, cap=2000):
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
    rng = np.random.default_rng(0)
    take = rng.choice(lat.size, min(cap, lat.size), replace=False)

    def go():
        k = ConstantKernel(1.0) * RBF(0.3) + WhiteKernel(0.01)
        g = GaussianProcessRegressor(k, normalize_y=True, n_restarts_optimizer=0)
        g.fit(unit(lat[take], lon[take]), y[take])
        return g.predict(unit(tlat, tlon))
    return timed(go)


R_TIMEOUT = 900


def run_fields(lat, lon, y, tlat, tlon, method):
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        np.savetxt(d / "obs.csv", np.c_[lon, lat, y], delimiter=",", header="lon,lat,y",
                   comments="")
        np.savetxt(d / "new.csv", np.c_[tlon, tlat], delimiter=",", header="lon,lat", comments="")
        if method == "fastTps":
            # Wendland support of about five mean station spacings (miles,
            # as rdist.earth measures them), from the data's own density.
            spacing = 3959.0 * math.sqrt(4 * math.pi * area_fraction(lat, lon) / lat.size)
            # Its own likelihood search for lambda fails on some large sets
            # ("Problems with optim"); then lambda is fixed at 0.03, what
            # the search found on the small ones.
            call = (f"fastTps(cbind(o$lon, o$lat), o$y, aRange = {5 * spacing:.1f}, "
                    "lon.lat = TRUE")
            fitcode = (f"fit <- tryCatch({call}), error = function(e) {call}, lambda = 0.03))")
        else:
            # An exponential covariance (Matern 0.5): positive definite on the
            # sphere with great-circle distances, which smoother Materns are not.
            fitcode = ("fit <- spatialProcess(cbind(o$lon, o$lat), o$y, "
                       "cov.args = list(Covariance = 'Matern', smoothness = 0.5, "
                       "Distance = 'rdist.earth'))")
        code = (f"suppressMessages(library(fields)); o <- read.csv('{d}/obs.csv'); "
                f"nw <- read.csv('{d}/new.csv'); t0 <- proc.time()[['elapsed']]; {fitcode}; "
                f"p <- predict(fit, cbind(nw$lon, nw$lat)); "
                f"el <- proc.time()[['elapsed']] - t0; "
                f"write.csv(data.frame(p = as.vector(p)), '{d}/p.csv', row.names = FALSE); "
                f"cat(el)")
        try:
            run = subprocess.run(["Rscript", "-e", code], capture_output=True, text=True,
                                 timeout=R_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"did not finish in {R_TIMEOUT} s") from None
        if run.returncode != 0:
            raise RuntimeError(run.stderr[-400:])
        pred = np.loadtxt(d / "p.csv", delimiter=",", skiprows=1)
        return pred, float(run.stdout.strip().split()[-1])


def area_fraction(lat, lon):
    """The share of the sphere inside the data's latitude-longitude box (1
    for global data)."""
    band = math.sin(math.radians(lat.max())) - math.sin(math.radians(lat.min()))
    return float(band * (lon.max() - lon.min()) / 720.0)


def compare(args):
    cases = []
    for scale in args.scales:
        f = field_at_scale(scale)
        for n in args.sizes:
            rng = np.random.default_rng(int(scale * 10) + n)
            lat, lon, y = sample(rng, n, f, 0.05)
            tlat, tlon, _ = sample(np.random.default_rng(99), 5000, f, 0.0)
            cases.append((f"synthetic, scale {scale:g} deg", n, lat, lon, y, tlat, tlon,
                          f(tlat, tlon)))
    if args.rainfall:
        lat, lon, y = rainfall()
        # No truth for stations: hold out 20% and score against them.
        rng = np.random.default_rng(3)
        test = rng.random(lat.size) < 0.2
        cases.append(("NorthAmericanRainfall (log precip, 20% held out)", int((~test).sum()),
                      lat[~test], lon[~test], y[~test], lat[test], lon[test], y[test]))
    peers = [k for k in ("rbf", "gpr", "fastTps", "spatialProcess") if k in args.peers]
    titles = {"rbf": "scipy RBF", "gpr": "sklearn GPR (2000 subsample)",
              "fastTps": "fields fastTps", "spatialProcess": "fields spatialProcess"}
    heads = [f"sphkern, {L} levels" for L in args.sphkern_levels] + [titles[k] for k in peers]
    print(f"\nside by side: RMS error against the truth (held-out stations for the rainfall) "
          f"and total time (fit + predict), {default_threads()} cores, {blas_info()}")
    print("| data | n | " + " | ".join(heads) + " |")
    print("|---|---|" + "---|" * len(heads))
    for name, n, lat, lon, y, tlat, tlon, truth in cases:
        cells = []
        regional = name.startswith("North")
        runners = [(f"sphkern{L}", (lambda L=L: run_sphkern(lat, lon, y, tlat, tlon,
                                                             nodes=400 if regional else 40,
                                                             levels=L)))
                   for L in args.sphkern_levels]
        runners += [(k, {"rbf": lambda: run_rbf(lat, lon, y, tlat, tlon),
                         "gpr": lambda: run_gpr(lat, lon, y, tlat, tlon),
                         "fastTps": lambda: run_fields(lat, lon, y, tlat, tlon, "fastTps"),
                         "spatialProcess": lambda: run_fields(lat, lon, y, tlat, tlon,
                                                              "spatialProcess")}[k])
                    for k in peers]
        for key, go in runners:
            if key == "spatialProcess" and n > args.sp_max:
                cells.append(f"skipped (n > {args.sp_max})")
                continue
            if key == "fastTps" and n > args.tps_max:
                cells.append(f"skipped (n > {args.tps_max})")
                continue
            try:
                pred, secs = go()
                err = math.sqrt(np.mean((pred - truth) ** 2))
                cells.append(f"{err:.4f} / {secs:.2f} s")
            except Exception as failure:  # a peer that fails is reported, not fatal
                lines = [l for l in str(failure).splitlines() if "rror" in l] or [str(failure)]
                cells.append(f"failed: {lines[0][:60]}")
        print(f"| {name} | {n} | " + " | ".join(cells) + " |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["scaling", "job", "compare"])
    ap.add_argument("--n", type=int, default=100_000, help="scaling: observations")
    ap.add_argument("--repeats", type=int, default=3, help="scaling: runs per thread count")
    ap.add_argument("--levels", type=int, default=3, help="scaling: levels (3: 840 centers)")
    ap.add_argument("--counts", type=int, nargs="+", default=None, help="scaling: thread counts")
    ap.add_argument("--fit-only", action="store_true", help="scaling: not the reduction alone")
    ap.add_argument("--sizes", type=int, nargs="+", default=None)
    ap.add_argument("--scales", type=float, nargs="+", default=[30.0, 10.0])
    ap.add_argument("--no-rainfall", dest="rainfall", action="store_false")
    ap.add_argument("--sphkern-levels", type=int, nargs="+", default=[3, 4])
    ap.add_argument("--peers", nargs="*", default=["rbf", "gpr", "fastTps", "spatialProcess"])
    ap.add_argument("--sp-max", type=int, default=2000, help="largest n for spatialProcess")
    ap.add_argument("--tps-max", type=int, default=2000, help="largest n for fastTps")
    args = ap.parse_args()
    if args.sizes is None:
        args.sizes = {"scaling": [], "job": [10_000, 100_000, 1_000_000],
                      "compare": [2000, 20000, 100000]}[args.what]
    {"scaling": scaling, "job": job, "compare": compare}[args.what](args)


if __name__ == "__main__":
    main()
