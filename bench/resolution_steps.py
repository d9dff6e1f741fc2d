"""Where the time of a resolution="data" fit goes (opt-in, not a test).

    /usr/bin/python3 bench/resolution_steps.py                  # this checkout
    /usr/bin/python3 bench/resolution_steps.py --against DIR    # and DIR's python/, interleaved

Times the fits of bench/resolution.py's regional cases (ten cross-validation
fits each, as its table does) and the global 20 000 random points (one fit),
4 threads, and splits each fit's wall time into its steps: the covered area,
the center walk (the levels' claims and thinning), the reduction, and the
solves (the rest of the level choice, almost all of it the candidates'
decompositions).  Thread-seconds of the decompositions (the spectral step:
SVD and U'z) and of the coefficients (the ridge triangle and its inverse)
are given as well; where candidates are solved at once these add up to more
than their wall time.  With ``--against`` the two checkouts run in turns,
in separate processes, ``--rounds`` times, and the faster round of each is
reported, so that both see the same load of the machine.  Every child runs
under a 5 GB address-space cap, so the default memory budget (a quarter of
what is available) stops the global case at 3 levels (840 centers);
``--memory-budget`` sets the fits' budget.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
THREADS = 4


def measure(case_index: int, memory_budget=None) -> dict:
    """Run in a child process: the steps of one case's fits."""
    import resource
    import warnings

    import numpy as np
    import sphkern  # the one on PYTHONPATH, before bench/resolution.py puts this checkout's first
    from sphkern import _resolution as R, pipeline as P
    name, lat, lon, y = cases()[case_index]
    resource.setrlimit(resource.RLIMIT_AS, (5 * 2**30, 5 * 2**30))
    warnings.simplefilter("ignore", sphkern.DataWarning)
    wall = {}
    busy = {}
    lock = __import__("threading").Lock()

    def timed(owner, attr, key, table):
        f = getattr(owner, attr)

        def g(*a, **k):
            t0 = time.perf_counter()
            try:
                return f(*a, **k)
            finally:
                with lock:
                    table[key] = table.get(key, 0.0) + time.perf_counter() - t0
        setattr(owner, attr, g)

    timed(R, "covered_fraction", "covered area", wall)
    timed(P.CenterWalk, "add", "center walk", wall)
    timed(P, "reduce_observations", "reduction", wall)
    timed(R, "choose_levels", "level choice", wall)
    # The decomposition of a candidate (SVD and U'z; the energy penalty's
    # eigenbasis), under its name of the day.
    timed(P, "_spectral_of" if hasattr(P, "_spectral_of") else "_spectral", "decompositions", busy)
    timed(P, "_ridge_solution", "coefficients", busy)
    fold = np.random.default_rng(1).permutation(y.size) % 10
    fits = 10 if y.size < 10000 else 1
    t0 = time.perf_counter()
    for k in range(fits):
        tr = fold != k
        m = sphkern.fit(lat[tr], lon[tr], y[tr], threads=THREADS, resolution="data",
                        **({} if memory_budget is None else dict(memory_budget=memory_budget)))
    total = (time.perf_counter() - t0) / fits
    out = {k: v / fits for k, v in wall.items()}
    # The choice's own time beyond its walk and reduction is its solves.
    out["solves"] = out.pop("level choice") - out.get("center walk", 0) - out.get("reduction", 0)
    out["other"] = total - out["solves"] - sum(out.get(k, 0) for k in
                                               ("covered area", "center walk", "reduction"))
    return dict(name=name, seconds=total, steps=out, busy={k: v / fits for k, v in busy.items()},
                levels=m.settings["levels"], centers=m.p)


def cases():
    sys.path.insert(0, str(HERE))
    from resolution import global_cases, regional_cases
    out = list(regional_cases())
    g = global_cases()[0]
    return out + [g[:4]]


def run(python_dir: Path, case_index: int, memory_budget=None) -> dict:
    env = dict(os.environ, PYTHONPATH=str(python_dir), OPENBLAS_NUM_THREADS=str(THREADS),
               OMP_NUM_THREADS=str(THREADS))
    build = python_dir.parent / "build" / "default"
    if not build.is_dir():  # a copy of a checkout's python/ alone: this checkout's library
        build = HERE.parent / "build" / "default"
    env.setdefault("SPHKERN_LIBRARY", str(build / "libsphkern.so.0"))
    more = [] if memory_budget is None else ["--memory-budget", str(memory_budget)]
    res = subprocess.run([sys.executable, __file__, "--child", str(case_index)] + more, env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


STEPS = ("covered area", "center walk", "reduction", "solves", "other")


def row(label, r):
    s = r["steps"]
    shares = " | ".join(f"{100 * s.get(k, 0) / r['seconds']:.0f} %" for k in STEPS)
    busy = r["busy"]
    return (f"| {r['name']} | {label} | {r['levels']} / {r['centers']} | {r['seconds']:.3f} | "
            f"{shares} | {busy.get('decompositions', 0):.3f} / {busy.get('coefficients', 0):.3f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", type=int)
    ap.add_argument("--against", type=Path, help="another checkout to time in turns with this one")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--cases", default="0,1,2,3,4")
    ap.add_argument("--memory-budget", type=int, help="the fits' memory_budget= (bytes); default "
                    "a quarter of what is available under the 5 GB cap")
    a = ap.parse_args()
    if a.child is not None:
        print(json.dumps(measure(a.child, a.memory_budget)))
        return
    mine = HERE.parent / "python"
    trees = [("this checkout", mine)]
    if a.against:
        trees.insert(0, ("against", a.against.resolve() / "python"))
    print("| data | code | levels / centers | seconds per fit | " + " | ".join(STEPS) +
          " | thread-s decompositions / coefficients |")
    print("|---|---|---|---|" + "---|" * len(STEPS) + "---|")
    for ci in (int(v) for v in a.cases.split(",")):
        best = {}
        for _ in range(a.rounds):
            for label, tree in trees:
                r = run(tree, ci, a.memory_budget)
                if label not in best or r["seconds"] < best[label]["seconds"]:
                    best[label] = r
        for label, _ in trees:
            print(row(label, best[label]))
        if len(trees) == 2:
            old, new = best["against"]["seconds"], best["this checkout"]["seconds"]
            print(f"| | speed-up | | {old / new:.2f}x | | | | | | |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
