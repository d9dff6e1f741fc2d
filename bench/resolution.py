"""Resolution benchmarks (opt-in, not part of the tests): the fixed and the
data-driven resolution of sphkern.fit against the peers a user would pick.

    /usr/bin/python3 bench/resolution.py regional   # CV RMS and time vs R peers
    /usr/bin/python3 bench/resolution.py global     # true error vs scipy, GMT
    /usr/bin/python3 bench/resolution.py levels     # chosen vs best level count
    /usr/bin/python3 bench/resolution.py tracks     # error as levels are added, tracks

Every run caps its memory (ulimit-style, 8 GB of address space) and uses at
most 4 threads; every peer runs under a time limit.  Tables are printed as
Markdown, ratios against the best peer in the same run.
"""

import os

# The peers' BLAS (scipy's RBF solves, R's) on at most 4 threads too: set
# before numpy loads it.
for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_v, "4")

import csv
import math
import resource
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
sys.path.insert(0, str(HERE))

import sphkern  # noqa: E402
from resolution_common import Field, area_rms, patch, random_places, tracks  # noqa: E402

THREADS = 4
resource.setrlimit(resource.RLIMIT_AS, (8 * 2**30, 8 * 2**30))
warnings.simplefilter("ignore", sphkern.DataWarning)


def folds(n, k=10, seed=1):
    return np.random.default_rng(seed).permutation(n) % k


def cv_sphkern(lat, lon, y, fold, **kw):
    err = np.empty_like(y)
    t0 = time.perf_counter()
    for k in range(fold.max() + 1):
        tr, te = fold != k, fold == k
        m = sphkern.fit(lat[tr], lon[tr], y[tr], threads=THREADS, **kw)
        err[te] = m.predict(lat[te], lon[te]) - y[te]
    return math.sqrt(np.mean(err ** 2)), time.perf_counter() - t0, m


def cv_r(lat, lon, y, fold, methods, timeout=1800):
    with tempfile.TemporaryDirectory() as tmp:
        data, out = Path(tmp) / "d.csv", Path(tmp) / "o.csv"
        np.savetxt(data, np.c_[lat, lon, y, fold], delimiter=",", header="lat,lon,y,fold",
                   comments="", fmt="%.10g")
        env = {**os.environ, "OMP_NUM_THREADS": str(THREADS), "OPENBLAS_NUM_THREADS": str(THREADS)}
        try:
            subprocess.run(["Rscript", str(HERE / "resolution_peers.R"), str(data), str(out),
                            ",".join(methods)], check=True, capture_output=True, timeout=timeout,
                           env=env)
        except subprocess.TimeoutExpired:
            return {m: (math.nan, math.inf) for m in methods}
        rows = list(csv.DictReader(open(out)))
    return {r["method"]: (float(r["rms"]) if r["rms"] != "NA" else math.nan, float(r["seconds"]))
            for r in rows}


def regional_cases():
    cases = []
    nar = nar_data()
    if nar is not None:
        cases.append(("NorthAmericanRainfall (1720 stations, mm)",) + nar)
    f = Field(seed=11, bumps=3000, widest=3000.0, narrowest=80.0)
    for frac, n in ((0.01, 800), (0.05, 1500), (0.30, 2000)):
        rng = np.random.default_rng(int(frac * 1000))
        lat, lon = patch(rng, n, frac)
        y = f(lat, lon) + 0.1 * rng.standard_normal(n)
        cases.append((f"patch {frac:.0%} of the sphere, {n} stations", lat, lon, y))
    return cases


def nar_data():
    """R fields' NorthAmericanRainfall (Debian's r-cran-fields): mean summer
    precipitation of 1720 stations, in mm."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "nar.csv"
        code = ("suppressPackageStartupMessages(library(fields)); data(NorthAmericanRainfall); "
                "d <- NorthAmericanRainfall; write.csv(data.frame(lat = d$latitude, "
                f"lon = d$longitude, y = d$precip / 10), '{out}', row.names = FALSE)")
        try:
            subprocess.run(["Rscript", "-e", code], check=True, capture_output=True, timeout=120)
        except (OSError, subprocess.SubprocessError):
            return None
        a = np.loadtxt(out, delimiter=",", skiprows=1)
    return a[:, 0], a[:, 1], a[:, 2]


def regional(methods=("Tps", "gam_sos")):
    """spatialProcess is left out by default: ten of its fits of 1500
    stations take more than ten minutes here (``regional spatialProcess``
    on the command line adds it)."""
    print("| data | method | 10-fold CV RMS | ratio to best peer | seconds (10 fits) | peer time / ours |")
    print("|---|---|---|---|---|---|")
    for name, lat, lon, y in regional_cases():
        fold = folds(y.size)
        ours = {}
        ours["sphkern fixed (today's default)"] = cv_sphkern(lat, lon, y, fold)[:2]
        rms, secs, m = cv_sphkern(lat, lon, y, fold, resolution="data")
        ours[f"sphkern resolution='data' ({m.settings['levels']} levels, shift {m.settings['shift']})"] = (rms, secs)
        peers = {}
        for meth in methods:  # one R run each, so that a slow one times out alone
            peers.update(cv_r(lat, lon, y, fold, [meth], timeout=900))
        best = min(v[0] for v in peers.values() if not math.isnan(v[0]))
        data_secs = secs
        for k, (r, s) in list(ours.items()) + list(peers.items()):
            print(f"| {name} | {k} | {r:.4g} | {r / best:.3f} | {s:.2f} | "
                  f"{s / data_secs:.1f} |")
        sys.stdout.flush()


def gmt_sphinterpolate(lat, lon, y, glat, glon):
    with tempfile.TemporaryDirectory() as tmp:
        data, grd = Path(tmp) / "d.txt", Path(tmp) / "g.nc"
        np.savetxt(data, np.c_[lon, lat, y], fmt="%.10g")
        step = glat[1] - glat[0]
        t0 = time.perf_counter()
        subprocess.run(["gmt", "sphinterpolate", str(data), f"-G{grd}",
                        f"-R{glon[0]}/{glon[-1]}/{glat[0]}/{glat[-1]}", f"-I{step}", "-Q0"],
                       check=True, capture_output=True, timeout=600)
        secs = time.perf_counter() - t0
        import xarray as xr
        g = xr.open_dataarray(grd).values
    return g, secs


def rbf(lat, lon, y, glat, glon, neighbors):
    from scipy.interpolate import RBFInterpolator
    from resolution_common import unit
    x = unit(lat, lon)
    # Smoothing chosen on a held-out tenth.
    rng = np.random.default_rng(0)
    hold = rng.random(y.size) < 0.1
    best = None
    for s in (0.0, 1e-3, 1e-2, 1e-1, 1.0):
        f = RBFInterpolator(x[~hold], y[~hold], neighbors=neighbors, smoothing=s)
        e = np.sqrt(np.mean((f(x[hold]) - y[hold]) ** 2))
        if best is None or e < best[0]:
            best = (e, s)
    t0 = time.perf_counter()
    f = RBFInterpolator(x, y, neighbors=neighbors, smoothing=best[1])
    G = np.meshgrid(glat, glon, indexing="ij")
    out = f(unit(G[0].ravel(), G[1].ravel())).reshape(G[0].shape)
    return out, time.perf_counter() - t0


def sphere_spline(lat, lon, y, glat, glon):
    from scipy.interpolate import SmoothSphereBivariateSpline
    t0 = time.perf_counter()
    th, ph = np.radians(90 - lat), np.radians(lon % 360)
    f = SmoothSphereBivariateSpline(th, ph, y, s=y.size * 0.1 ** 2 * 1.0)
    G = np.meshgrid(glat, glon % 360, indexing="ij")
    out = f.ev(np.radians(90 - G[0]).ravel(), np.radians(G[1]).ravel()).reshape(G[0].shape)
    return out, time.perf_counter() - t0


def global_cases():
    f = Field(seed=11, bumps=3000, widest=3000.0, narrowest=80.0)
    out = []
    rng = np.random.default_rng(5)
    lat, lon = random_places(rng, 20000)
    out.append(("random, 20000 points", lat, lon, f(lat, lon) + 0.1 * rng.standard_normal(lat.size), f, 90))
    lat, lon = tracks(rng, 20000, orbits=24)
    out.append(("24 ground tracks, 20000 points", lat, lon, f(lat, lon) + 0.1 * rng.standard_normal(lat.size), f, 66))
    return out


def global_(peers=True):
    print("| data | method | area RMS vs truth | ratio to best peer | seconds |")
    print("|---|---|---|---|---|")
    for name, lat, lon, y, f, top in global_cases():
        glat = np.arange(-top + 0.5, top, 1.0)
        glon = np.arange(-179.5, 180, 1.0)
        G = np.meshgrid(glat, glon, indexing="ij")
        truth = f(*G)
        rows = []
        for label, kw in (("sphkern fixed (levels=3, today's default)", {}),
                          ("sphkern resolution='data'", dict(resolution="data"))):
            t0 = time.perf_counter()
            m = sphkern.fit(lat, lon, y, threads=THREADS, **kw)
            g = m.grid(lat=glat, lon=glon).values
            secs = time.perf_counter() - t0
            if kw:
                label += f" ({m.settings['levels']} levels)"
            rows.append((label, area_rms(g, truth, G[0]), secs))
        peer_rows = []
        if peers:
            for label, fn in (("scipy RBFInterpolator, 50 neighbours", lambda: rbf(lat, lon, y, glat, glon, 50)),
                              ("scipy RBFInterpolator, 100 neighbours", lambda: rbf(lat, lon, y, glat, glon, 100)),
                              ("scipy SmoothSphereBivariateSpline", lambda: sphere_spline(lat, lon, y, glat, glon)),
                              ("GMT sphinterpolate", lambda: gmt_sphinterpolate(lat, lon, y, glat, glon))):
                try:
                    g, secs = fn()
                    peer_rows.append((label, area_rms(g, truth, G[0]), secs))
                except Exception as e:  # a peer that fails is reported, not fatal
                    peer_rows.append((label + f" (failed: {type(e).__name__})", math.nan, math.nan))
        best = min([r for _, r, _ in peer_rows if not math.isnan(r)] or [math.nan])
        for label, r, s in rows + peer_rows:
            print(f"| {name} | {label} | {r:.4g} | {r / best:.3f} | {s:.2f} |")
        sys.stdout.flush()


def levels():
    print("| data | level count | centers | GCV | area RMS vs truth | chosen |")
    print("|---|---|---|---|---|---|")
    for name, lat, lon, y, f, top in global_cases():
        glat = np.arange(-top + 0.5, top, 1.0)
        glon = np.arange(-179.5, 180, 1.0)
        G = np.meshgrid(glat, glon, indexing="ij")
        truth = f(*G)
        m = sphkern.fit(lat, lon, y, threads=THREADS, resolution="data")
        ch = m.level_choice
        for L in range(1, max(ch.tried) + 1):
            mL = sphkern.fit(lat, lon, y, threads=THREADS, resolution="data", levels=L)
            g = mL.grid(lat=glat, lon=glon).values
            gcv = dict(zip(ch.tried, ch.gcv)).get(L, math.nan)
            print(f"| {name} | {L} | {mL.p} | {gcv:.5g} | {area_rms(g, truth, G[0]):.4g} | "
                  f"{'<- chosen (' + ch.stopped + ')' if L == ch.levels else ''} |")
        sys.stdout.flush()


def tracks_growth():
    """Error against the true field along ground tracks as levels are
    added: every node claiming (today) against nodes claiming only where
    the data surround them (support 0.2)."""
    f = Field(seed=11, bumps=3000, widest=3000.0, narrowest=80.0)
    rng = np.random.default_rng(3)
    lat, lon = tracks(rng, 20000, orbits=24)
    y = f(lat, lon) + 0.05 * rng.standard_normal(lat.size)
    glat, glon = np.arange(-65.5, 66, 1.0), np.arange(-179.5, 180, 1.0)
    G = np.meshgrid(glat, glon, indexing="ij")
    truth = f(*G)
    print("| support | levels | centers per level | area RMS vs truth |")
    print("|---|---|---|---|")
    for support, counts in ((0.0, (2, 3, 4)), (0.2, (2, 3, 4, 5))):
        for L in counts:
            m = sphkern.fit(lat, lon, y, levels=L, support=support, threads=THREADS)
            g = m.grid(lat=glat, lon=glon).values
            print(f"| {support:g} | {L} | {tuple(m.centers_per_level)} | {area_rms(g, truth, G[0]):.4f} |")
            sys.stdout.flush()


if __name__ == "__main__":
    what = sys.argv[1:] or ["regional", "global", "levels"]
    if what[0] == "regional" and len(what) > 1:
        print("\n## regional\n")
        regional(("Tps", "gam_sos") + tuple(what[1:]))
    else:
        for w in what:
            print(f"\n## {w}\n")
            {"regional": regional, "global": global_, "levels": levels, "tracks": tracks_growth}[w]()
