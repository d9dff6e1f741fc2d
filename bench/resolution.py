"""Resolution benchmarks (opt-in, not part of the tests): the fixed and the
data-driven resolution of sphkern.fit against the peers a user would pick.

    /usr/bin/python3 bench/resolution.py regional [spatialProcess] [--sphkern-only]
                                                    # CV RMS and time vs R peers
    /usr/bin/python3 bench/resolution.py global     # true error vs scipy, GMT
    /usr/bin/python3 bench/resolution.py levels [CASE ...]  # chosen vs best level count
    /usr/bin/python3 bench/resolution.py tracks     # error as levels are added, tracks
    /usr/bin/python3 bench/resolution.py harmonics [N ...] [--big] [--sphkern-only]
                                                    # sums of harmonics, vs scipy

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
import json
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
from resolution_common import Field, Harmonics, area_rms, patch, random_places, tracks  # noqa: E402

THREADS = 4
# 8 GB of address space, or less where the caller has set less.
_cap = min([8 * 2**30] + [v for v in resource.getrlimit(resource.RLIMIT_AS)
                          if v != resource.RLIM_INFINITY])
resource.setrlimit(resource.RLIMIT_AS, (_cap, _cap))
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
    # A method that failed is named with R's reason.
    return {r["method"] + (f" (failed: {r['note'][:90]})" if r.get("note") else ""):
            (float(r["rms"]) if r["rms"] != "NA" else math.nan, float(r["seconds"]))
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


def regional(methods=("Tps", "gam_sos"), sphkern_only=False):
    """spatialProcess is left out by default: ten of its fits of 1500
    stations take more than ten minutes here (``regional spatialProcess``
    on the command line adds it, with up to an hour for each data set).
    Each data set's rows carry the one-minute load average before its
    sphkern runs and after its last peer."""
    print("| data | method | 10-fold CV RMS | ratio to best peer | seconds (10 fits) | "
          "peer time / default's | load before / after |")
    print("|---|---|---|---|---|---|---|")
    for name, lat, lon, y in regional_cases():
        fold = folds(y.size)
        load0 = os.getloadavg()[0]
        ours = {}
        rms, secs, m = cv_sphkern(lat, lon, y, fold)
        ours[f"sphkern default (resolution='data', {m.settings['levels']} levels)"] = (rms, secs)
        default_secs = secs
        ours["sphkern resolution='fixed' (the former default)"] = \
            cv_sphkern(lat, lon, y, fold, resolution="fixed")[:2]
        if sphkern_only:
            for k, (r, s) in ours.items():
                print(f"| {name} | {k} | {r:.4g} | | {s:.2f} | | {load0:.1f} |", flush=True)
            continue
        peers = {}
        for meth in methods:  # one R run each, so that a slow one times out alone
            peers.update(cv_r(lat, lon, y, fold, [meth],
                              timeout=3600 if meth == "spatialProcess" else 900))
        best = min(v[0] for v in peers.values() if not math.isnan(v[0]))
        load = f"{load0:.1f} / {os.getloadavg()[0]:.1f}"
        for k, (r, s) in list(ours.items()) + list(peers.items()):
            print(f"| {name} | {k} | {r:.4g} | {r / best:.3f} | {s:.2f} | "
                  f"{s / default_secs:.1f} | {load} |")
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


#: The data sets of :func:`levels`: name -> (field, places, size, noise).
LEVEL_CASES = {
    "random-1e4": ("Field", "random", 10_000, 0.1),
    "random-2e4": ("Field", "random", 20_000, 0.1),
    "random-1e5": ("Field", "random", 100_000, 0.1),
    "tracks-2e4": ("Field", "tracks", 20_000, 0.1),
    "harmonics30-1e5": ("Harmonics", "random", 100_000, 0.05),
}


def _level_case(case):
    """``(lat, lon, y, field, top)`` of a :data:`LEVEL_CASES` data set: the
    rough field of :func:`global_cases` (the same draws at 2 10^4, random and
    tracks), or the harmonics to degree 30 of :func:`harmonics`."""
    kind, places, n, noise = LEVEL_CASES[case]
    if kind == "Harmonics":
        f, lat, lon, y = _harmonic_data(n, 30)
        return lat, lon, y, f, 90
    f = Field(seed=11, bumps=3000, widest=3000.0, narrowest=80.0)
    rng = np.random.default_rng(5)
    if places == "tracks":  # after global_cases' random set, as there
        random_places(rng, n), rng.standard_normal(n)
        lat, lon = tracks(rng, n, orbits=24)
        top = 66
    else:
        lat, lon = random_places(rng, n)
        top = 90
    return lat, lon, f(lat, lon) + noise * rng.standard_normal(lat.size), f, top


def _level_fit(case, kw, threads, most_seconds, ref):
    """One fit and grid of a :data:`LEVEL_CASES` set (printed as JSON):
    with ``levels=L`` in ``kw``, first the centers, and the fit is not run
    when its time, predicted from ``ref`` (seconds and centers of the fit
    with one level fewer) by the ratio of the reduction's work, exceeds
    ``most_seconds``, or when the fit's own memory check refuses it."""
    from sphkern import pipeline as P
    from sphkern import _resolution as R
    lat, lon, y, f, top = _level_case(case)
    q = y.size
    if "levels" in kw and ref:
        plan = P.plan_levels(kw["levels"])
        p = P.choose_centers(lat, lon, plan, 0.2, threads).size
        fixed, per = P.reduction_elements(q, p, threads, 0.0)
        need = 8 * (fixed + threads * per)
        est = ref[0] * R.reduction_work(q, p) / R.reduction_work(q, ref[1])
        if est > most_seconds or need > MOST_BYTES:
            print(json.dumps({"skipped": f"not run: {p} centers, about {est:.0f} s predicted, "
                              f"{need / 2**30:.1f} GiB", "p": p}))
            return
    glat = np.arange(-top + 0.5, top, 1.0)
    glon = np.arange(-179.5, 180, 1.0)
    G = np.meshgrid(glat, glon, indexing="ij")
    truth = f(*G)  # before the fit, whose memory check sees what is left
    try:
        t0 = time.perf_counter()
        m = sphkern.fit(lat, lon, y, threads=threads, **kw)
        secs = time.perf_counter() - t0
        g = m.grid(lat=glat, lon=glon, threads=threads).values
    except Exception as e:  # refused by the memory check: said, not fatal
        print(json.dumps({"refused": " ".join(str(e).split())[:160]}))
        return
    from sphkern.pipeline import gcv_score
    out = dict(error=area_rms(g, truth, G[0]), seconds=secs, p=m.p,
               peak_gib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20,
               levels=m.settings["levels"], per_level=m.centers_per_level,
               gcv=gcv_score(m.q, m.edf, m.rss))
    ch = m.level_choice
    if ch is not None:
        out.update(tried=list(ch.tried), scores=list(ch.gcv), stopped=ch.stopped,
                   choice_seconds=ch.seconds)
    print(json.dumps(out))


#: The fits of :func:`levels` are kept within 5 GB of memory (the fit's own
#: estimate, and their resident peak is reported).  The address-space cap
#: stays at 8 GB: OpenBLAS reserves a 128 MB buffer for every thread that
#: calls it, and when that reservation fails it retries without end, so a
#: tighter address-space cap stalls a fit whose memory fits well within it.
MOST_BYTES = 5 * 10**9


def _fresh(args, timeout=1200):
    try:
        r = subprocess.run([sys.executable, __file__] + [str(a) for a in args],
                           capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"refused": f"not finished in {timeout} s"}
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"refused": "failed: " + " ".join(r.stderr.split())[-160:]}


def levels(cases=tuple(LEVEL_CASES), most=5, most_seconds=600.0):
    """The level count the default chooses against the count that
    minimises the true error.  Each fit in a fresh process (its memory its
    own, under this process's address-space cap): ``levels=L`` for
    ``L = 1 .. most`` (the finest only where predicted to take at most
    ``most_seconds``), then the default.  "GCV alone" is the choice's rule
    (keep a count while it lowers GCV by more than 0.5 %) applied to the
    GCV of the fits of every count, the budgets aside."""
    from sphkern._resolution import GCV_GAIN
    print(f"sphkern on {THREADS} threads; address space cap "
          f"{resource.getrlimit(resource.RLIMIT_AS)[0] / 2**30:.1f} GiB; load before "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
    rows = []
    for case in cases:
        fits, ref = {}, None
        for L in range(1, most + 1):
            out = _fresh(["level-fit", case, json.dumps({"levels": L}), THREADS, most_seconds,
                          json.dumps(ref)])
            fits[L] = out
            print("   ", case, L, out, flush=True)
            if "error" not in out:
                break
            ref = (out["seconds"], out["p"])
        d = _fresh(["level-fit", case, "{}", THREADS, most_seconds, "null"])
        print("   ", case, "default", d, flush=True)
        ok = {L: o for L, o in fits.items() if "error" in o}
        best = min(ok, key=lambda L: ok[L]["error"])
        gcv_alone = 1
        for L in sorted(ok)[1:]:
            if ok[L]["gcv"] < (1.0 - GCV_GAIN) * ok[gcv_alone]["gcv"] and L == gcv_alone + 1:
                gcv_alone = L
            else:
                break
        rows.append((case, fits, d, best, gcv_alone))
    print(f"(load after {' '.join(f'{v:.1f}' for v in os.getloadavg())})")
    print()
    _levels_table(rows, most)


def _levels_table(rows, most):
    """The table of :func:`levels`: ``rows`` of (case, {L: fit}, default
    fit, best count, GCV alone), each fit the JSON of :func:`_level_fit`."""
    print("| data | " + " | ".join(f"{L} level{'s' if L > 1 else ''}" for L in range(1, most + 1))
          + " | best count | default's choice (stopped by; seconds) | GCV alone | default / best |")
    print("|---|" + "---|" * most + "---|---|---|---|")
    for case, fits, d, best, gcv_alone in rows:
        kind, places, n, noise = LEVEL_CASES[case]
        cells = []
        for L in range(1, most + 1):
            o = fits.get(L)
            if o is None:
                cells.append("")
            elif "error" in o:
                cells.append(f"{o['error']:.4g} ({o['p']}; {o['seconds']:.1f} s)")
            else:
                cells.append(o.get("skipped") or o.get("refused"))
        run = max(L for L, o in fits.items() if "error" in o)
        mark = f" (of 1..{run})" if run < most else ""
        if "error" in d:
            ch = f"{d['levels']} ({d['stopped']}; {d['seconds']:.1f} s)"
            ratio = f"{d['error'] / fits[best]['error']:.3f}"
        else:
            ch, ratio = d.get("refused", "?"), ""
        name = (f"harmonics to degree 30, {places}, {n} points" if kind == "Harmonics"
                else f"rough field, {'24 ground tracks' if places == 'tracks' else places}, "
                     f"{n} points")
        print(f"| {name} | " + " | ".join(cells) +
              f" | {best}{mark} | {ch} | {gcv_alone}{mark} | {ratio} |")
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


def _timed_child(fn, timeout):
    """``fn()`` in a forked child, ended (by its own pid) after ``timeout``
    seconds: its result, or None when it ran out of time or failed."""
    import multiprocessing as mp
    ctx = mp.get_context("fork")
    q = ctx.Queue()
    def child():
        try:
            q.put(fn())
        except Exception as e:  # said in the table, not fatal
            q.put(f"failed: {type(e).__name__}: {' '.join(str(e).split())[:80]}")
    proc = ctx.Process(target=child)
    proc.start()
    try:
        out = q.get(timeout=timeout)
        proc.join()
        return out
    except Exception:  # queue.Empty: out of time
        pass
    if proc.is_alive():
        proc.terminate()
        proc.join()
        return None
    return q.get() if not q.empty() else None


def rbf_tuned(lat, lon, y, glat, glon, neighbors, held=3000):
    """scipy's RBFInterpolator (thin-plate spline on the unit vectors,
    ``neighbors`` nearest) with its smoothing chosen on ``held`` held-out
    observations: the grid, the fit-and-grid seconds at the chosen
    smoothing, and the tuning seconds (counted apart)."""
    from scipy.interpolate import RBFInterpolator
    from resolution_common import unit
    x = unit(lat, lon)
    rng = np.random.default_rng(0)
    hold = np.zeros(y.size, bool)
    hold[rng.choice(y.size, min(held, y.size // 10), replace=False)] = True
    t0 = time.perf_counter()
    best = None
    for s in (1e-4, 1e-3, 1e-2, 1e-1):
        f = RBFInterpolator(x[~hold], y[~hold], neighbors=neighbors, smoothing=s)
        e = np.sqrt(np.mean((f(x[hold]) - y[hold]) ** 2))
        if best is None or e < best[0]:
            best = (e, s)
    tuning = time.perf_counter() - t0
    t0 = time.perf_counter()
    f = RBFInterpolator(x, y, neighbors=neighbors, smoothing=best[1])
    G = np.meshgrid(glat, glon, indexing="ij")
    out = f(unit(G[0].ravel(), G[1].ravel())).reshape(G[0].shape)
    return out, time.perf_counter() - t0, tuning, best[1]


def _harmonic_data(n, degree):
    f = Harmonics(degree)
    rng = np.random.default_rng(degree + n)
    lat, lon = random_places(rng, n)
    return f, lat, lon, f(lat, lon) + 0.05 * rng.standard_normal(n)


def _harmonic_fit_fresh(n, degree, kw, threads):
    """One sphkern fit and grid of :func:`harmonics`' data in a fresh
    process (its memory its own, checked by the fit against what is left):
    ``(error, seconds, "", note)``."""
    r = subprocess.run([sys.executable, __file__, "harmonic-fit", str(n), str(degree),
                        json.dumps(kw), str(threads)], capture_output=True, text=True)
    try:
        out = json.loads(r.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return math.nan, math.nan, "", "failed: " + " ".join(r.stderr.split())[-120:]
    if "refused" in out:
        return math.nan, math.nan, "", "refused: " + out["refused"][:100]
    return out["error"], out["seconds"], "", f"{out['levels']} levels, {out['p']} centers"


def _harmonic_fit(n, degree, kw, threads):
    f, lat, lon, y = _harmonic_data(n, degree)
    glat, glon = np.arange(-89.5, 90, 1.0), np.arange(-179.5, 180, 1.0)
    G = np.meshgrid(glat, glon, indexing="ij")
    try:
        t0 = time.perf_counter()
        m = sphkern.fit(lat, lon, y, threads=threads, **kw)
        g = m.grid(lat=glat, lon=glon, threads=threads).values
        secs = time.perf_counter() - t0
    except Exception as e:  # too large for the memory: said, not fatal
        print(json.dumps({"refused": " ".join(str(e).split())}))
        return
    print(json.dumps(dict(error=area_rms(g, f(*G), G[0]), seconds=secs,
                          levels=m.settings["levels"], p=m.p)))


def harmonics(sizes=(100_000, 1_000_000), threads=15, big=False, sphkern_only=False):
    """Fields that are sums of spherical harmonics up to degree 30 and 60
    (white spectra from degree 2, RMS 1) plus noise 0.05 at random places:
    area-weighted RMS error against the true field on the one-degree grid
    and seconds (fit and grid) of sphkern (the data's resolution, levels 4
    and, with ``big`` at 10^5, 5) on ``threads`` threads, scipy's
    RBFInterpolator with 30, 50 and 100 neighbours (smoothing tuned on
    held-out points, its time apart) and SmoothSphereBivariateSpline
    (ended after 100 s, and not tried on more observations then); then sphkern's cheapest run at or below each
    RBF's error."""
    from threadpoolctl import threadpool_info
    kern = [d.get("architecture") for d in threadpool_info() if d.get("user_api") == "blas"]
    glat, glon = np.arange(-89.5, 90, 1.0), np.arange(-179.5, 180, 1.0)
    G = np.meshgrid(glat, glon, indexing="ij")
    print(f"BLAS kernel {kern}; sphkern on {threads} threads; load before "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print("| field | observations | method | area RMS vs truth | / best RBF | seconds (fit + grid) "
          "| tuning s | notes |")
    print("|---|---|---|---|---|---|---|---|")
    spline_ok = {}
    fields = {d: Harmonics(d) for d in (30, 60)}
    truths = {d: f(*G) for d, f in fields.items()}
    for n in sizes:
        for degree in (30, 60):
            truth = truths[degree]
            f, lat, lon, y = _harmonic_data(n, degree)
            ours, peers = [], []
            runs = [("sphkern resolution='data'", dict(resolution="data")),
                    ("sphkern levels=4", dict(levels=4))]
            if big and n <= 100_000:
                runs.append(("sphkern levels=5", dict(levels=5)))
            for label, kw in runs:
                ours.append((label,) + _harmonic_fit_fresh(n, degree, kw, threads))
                print("   ", ours[-1], flush=True)
            if sphkern_only:
                for row in ours:
                    print(f"| degree <= {degree} | {n} | {row[0]} | {row[1]:.4g} | | {row[2]:.1f} "
                          f"| | {row[4]} |", flush=True)
                continue
            for k in (30, 50, 100):
                g, secs, tune, s = rbf_tuned(lat, lon, y, glat, glon, k)
                peers.append((f"RBFInterpolator, {k} neighbours", area_rms(g, truth, G[0]), secs,
                              f"{tune:.1f}", f"smoothing {s:g}"))
                print("   ", peers[-1], flush=True)
            if spline_ok.get(degree, True):
                t0 = time.perf_counter()
                g = _timed_child(lambda: sphere_spline_at(lat, lon, y, glat, glon, 0.05), 100)
                secs = time.perf_counter() - t0
                spline_ok[degree] = isinstance(g, tuple)
                if g is None:
                    peers.append(("SmoothSphereBivariateSpline", math.nan, math.nan, "",
                                  "did not finish in 100 s"))
                elif isinstance(g, str):
                    peers.append(("SmoothSphereBivariateSpline", math.nan, secs, "", g))
                else:
                    peers.append(("SmoothSphereBivariateSpline", area_rms(g[0], truth, G[0]), secs,
                                  "", f"s = {g[1]:g} n 0.05^2"))
            else:
                peers.append(("SmoothSphereBivariateSpline", math.nan, math.nan, "",
                              "not run: did not finish at fewer observations"))
            best = min(p[1] for p in peers if "RBF" in p[0] and not math.isnan(p[1]))
            for label, r, secs, tune, note in ours + peers:
                print(f"| degree <= {degree} | {n} | {label} | {r:.4g} | {r / best:.2f} | "
                      f"{secs:.1f} | {tune} | {note} |", flush=True)
            for label, r, secs, *_ in peers:
                if "RBF" not in label:
                    continue
                fits = [(s, l) for l, e, s, *_ in ours if not math.isnan(e) and e <= r]
                at = (f"{min(fits)[0]:.1f} s ({min(fits)[1]}), {min(fits)[0] / secs:.2f}x its time"
                      if fits else "none of sphkern's runs reaches it")
                print(f"    at the error of {label} ({r:.4g}, {secs:.1f} s): sphkern {at}")
    print(f"(load after {' '.join(f'{v:.1f}' for v in os.getloadavg())})")


def sphere_spline_at(lat, lon, y, glat, glon, noise):
    """SmoothSphereBivariateSpline with its smoothing the noise's expected
    residual sum of squares (n noise^2), or 4, 16, 64 times that where it
    runs out of knots: ``(grid, factor)``, or the error's first line."""
    from scipy.interpolate import SmoothSphereBivariateSpline
    th, ph = np.radians(90 - lat), np.radians(lon % 360)
    for factor in (1, 4, 16, 64):
        try:
            f = SmoothSphereBivariateSpline(th, ph, y, s=factor * y.size * noise ** 2)
            break
        except ValueError as e:
            msg = " ".join(str(e).split())[:90]
    else:
        return f"fails at s up to 64 n 0.05^2: {msg}"
    G = np.meshgrid(glat, glon % 360, indexing="ij")
    return (f.ev(np.radians(90 - G[0]).ravel(), np.radians(G[1]).ravel()).reshape(G[0].shape),
            factor)


if __name__ == "__main__":
    what = sys.argv[1:] or ["regional", "global", "levels"]
    if what[0] == "harmonic-fit":  # one fit of harmonics(), in its own process
        _harmonic_fit(int(what[1]), int(what[2]), json.loads(what[3]), int(what[4]))
    elif what[0] == "level-fit":  # one fit of levels(), in its own process
        _level_fit(what[1], json.loads(what[2]), int(what[3]), float(what[4]), json.loads(what[5]))
    elif what[0] == "levels" and len(what) > 1:
        print("\n## levels\n")
        levels(tuple(what[1:]))
    elif what[0] == "harmonics":
        print("\n## harmonics\n")
        args = [a for a in what[1:] if not a.startswith("--")]
        harmonics(tuple(int(float(a)) for a in args) or (100_000, 1_000_000), big="--big" in what,
                  sphkern_only="--sphkern-only" in what)
    elif what[0] == "regional" and len(what) > 1:
        print("\n## regional\n")
        regional(("Tps", "gam_sos") + tuple(a for a in what[1:] if not a.startswith("--")),
                 sphkern_only="--sphkern-only" in what)
    else:
        for w in what:
            print(f"\n## {w}\n")
            {"regional": regional, "global": global_, "levels": levels, "tracks": tracks_growth}[w]()
