#!/usr/bin/env python3
"""The demo's default resolution (from the data) against the Python fit's
choices on the shared fixture (tests/fixtures/resolution_data.csv and
resolution_expected.csv, see tests/fixtures/README.md):

  * the same centers, bit for bit, in the same order;
  * the same level counts tried, with the same centers each, and their GCV
    scores to rounding (the demo's reduction folds its blocks in another
    order than the Python one);
  * the same chosen count and the same reason to stop;
  * the ridge weight of the chosen fit to the width of the GCV search;
  * the same covered fraction and default coverage radius, bit for bit,
    and the distance to the nearest observation at the expected places
    that lie on the demo's one-degree grid.

With the energy penalty (--gram 1 on tests/fixtures/fit_small.csv) the
default level choice scores each count with the penalty: its GCV scores are
those of the Python pipeline's solve of each level prefix, computed here
from the leading blocks of one reduced triangle and of one energy matrix
(needs the checkout's python/sphkern and SPHKERN_LIBRARY), and its choice
is the committed fit_small_demo_gram_{levels,choice}.csv the R fit is
compared with.

usage: check_demo_resolution.py DEMO WORKDIR DATA EXPECTED [PYTHON_PACKAGE_DIR]
"""
import csv
import math
import os
import shutil
import subprocess
import sys


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def run_demo(demo, out, args):
    shutil.rmtree(out, ignore_errors=True)
    p = subprocess.run([demo, "--out", out] + args, capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        sys.exit("demo exited with %d:\n%s%s" % (p.returncode, p.stdout, p.stderr))
    return p


def energy_choice(demo, workdir, fixtures, package_dir, check):
    import numpy as np
    sys.path.insert(0, package_dir)
    from sphkern import pipeline as P, _resolution as R
    data = os.path.join(fixtures, "fit_small.csv")
    gram = 1.0
    out = os.path.join(workdir, "gram")
    run_demo(demo, out, ["--data", data, "--nodes", "12", "--gram", "1"])
    tried = rows(os.path.join(out, "levels.csv"))
    got = [(int(r["levels"]), int(r["centers"]), r["chosen"]) for r in tried]
    gcv = [float(r["gcv"]) for r in tried]
    want_rows = rows(os.path.join(fixtures, "fit_small_demo_gram_levels.csv"))
    want = [(int(r["levels"]), int(r["centers"]), r["chosen"]) for r in want_rows]
    check("--gram 1: levels tried", got == want, "%s, expected %s" % (got, want))
    for g, r in zip(gcv, want_rows):
        check("--gram 1: GCV of %s levels" % r["levels"], abs(g - float(r["gcv"])) <= 1e-9 * g,
              "%.17g, expected %s" % (g, r["gcv"]))
    place = lambda r: (r["lat_deg"], r["lon_deg"], r["level"])
    chosen = [place(r) for r in rows(os.path.join(out, "centers.csv"))]
    check("--gram 1: centers", chosen == [place(r) for r in rows(os.path.join(fixtures, "fit_small_demo_gram_choice.csv"))],
          "differ from fit_small_demo_gram_choice.csv")
    # By hand: the centers of the most levels tried (the walk gives every
    # prefix's centers as the first of them), one reduced triangle and one
    # energy matrix, each count solved from their leading blocks.
    most = max(k for k, _, _ in got)
    run_demo(demo, os.path.join(workdir, "gram-all"), ["--data", data, "--nodes", "12", "--gram", "1", "--levels", str(most)])
    ctr = rows(os.path.join(workdir, "gram-all", "centers.csv"))
    h = np.array(sorted({float(r["h"]) for r in ctr}))
    cs = P.explicit_centers([float(r["lat_deg"]) for r in ctr], [float(r["lon_deg"]) for r in ctr],
                            [int(r["level"]) for r in ctr], len(h))
    obs = rows(data)
    lat = np.array([float(r["lat_deg"]) for r in obs])
    lon = np.array([float(r["lon_deg"]) for r in obs])
    y = np.array([float(r["value"]) for r in obs])
    q = y.size
    R_aug = P.reduce_observations(lat * P.RADIANS_PER_DEGREE, lon * P.RADIANS_PER_DEGREE, y - y.mean(), None, cs, h)
    K = P.energy_matrix(cs, h)
    for (k, pk, _), g in zip(got, gcv):
        sol = P.solve_by_level(R.prefix_triangle(R_aug, pk), q, cs.level[:pk], lam="gcv", G=gram,
                               K=K[:pk, :pk])
        mine = P.gcv_score(q, sol.edf, sol.rss)
        check("--gram 1: GCV of %d levels by hand" % k, abs(g - mine) <= 1e-9 * mine,
              "%.17g, the pipeline's solve of the prefix %.17g" % (g, mine))
    return got


def main(demo, workdir, data, expected_path, package_dir=None):
    out = os.path.join(workdir, "resolution")
    # The default resolution; no time budget to speak of: the fixture was
    # made with none, so that only the data decide.
    p = run_demo(demo, out, ["--data", data, "--time-budget", "1e6"])
    expected = rows(expected_path)
    failures = []

    def check(what, ok, detail):
        if not ok:
            failures.append("%s: %s" % (what, detail))

    def one(kind):
        return [r for r in expected if r["kind"] == kind][0]["value"]

    # Centers: place and level, every bit, in order.
    want = [(float(r["lat_deg"]), float(r["lon_deg"]), int(r["level"])) for r in expected if r["kind"] == "center"]
    got = [(float(r["lat_deg"]), float(r["lon_deg"]), int(r["level"]))
           for r in rows(os.path.join(out, "centers.csv"))]
    check("centers", got == want,
          "%d centers, expected %d; first difference at %s" % (
              len(got), len(want), next((k for k, (a, b) in enumerate(zip(got, want)) if a != b), "the end")))

    # The level choice.
    tried = rows(os.path.join(out, "levels.csv"))
    want_gcv = {int(r["level"]): float(r["value"]) for r in expected if r["kind"] == "gcv"}
    want_centers = {int(r["level"]): int(r["value"]) for r in expected if r["kind"] == "candidate_centers"}
    check("levels tried", [int(r["levels"]) for r in tried] == sorted(want_gcv),
          "%s, expected %s" % ([r["levels"] for r in tried], sorted(want_gcv)))
    for r in tried:
        k = int(r["levels"])
        if k not in want_gcv:
            continue
        check("centers of %d levels" % k, int(r["centers"]) == want_centers[k],
              "%s, expected %d" % (r["centers"], want_centers[k]))
        rel = abs(float(r["gcv"]) - want_gcv[k]) / want_gcv[k]
        check("GCV of %d levels" % k, rel <= 1e-9, "%s, expected %.17g (relative %.2g)" % (r["gcv"], want_gcv[k], rel))
    chosen = [int(r["levels"]) for r in tried if r["chosen"] == "1"]
    check("chosen levels", chosen == [int(one("levels"))], "%s, expected %s" % (chosen, one("levels")))
    mine = {r["name"]: r["value"] for r in rows(os.path.join(out, "resolution.csv"))}
    check("stopped", mine["stopped"] == one("stopped"), "%s, expected %s" % (mine["stopped"], one("stopped")))

    # The ridge weight: the golden-section search ends within 1e-6 in
    # log10(lambda), so rounding moves it by about that much.
    printed = [l for l in p.stdout.splitlines() if "chosen by GCV; largest singular value" in l]
    lam = float(printed[0].split()[1])
    check("lambda", abs(math.log10(lam / float(one("lam")))) <= 1e-5, "%.9g, expected %s" % (lam, one("lam")))

    # Coverage.
    for name in ("covered_fraction", "coverage_radius_deg"):
        check(name, float(mine[name]) == float(one(name)), "%s, expected %s" % (mine[name], one(name)))
    distance = {}
    with open(os.path.join(out, "grid.csv"), newline="") as f:
        for r in csv.DictReader(f):
            distance[(float(r["lat_deg"]), float(r["lon_deg"]))] = float(r["distance_deg"])
    on_grid = 0
    for r in expected:
        if r["kind"] != "distance_deg":
            continue
        place = (float(r["lat_deg"]), float(r["lon_deg"]))
        if place not in distance:
            continue  # between the demo's grid points
        on_grid += 1
        check("distance at %s" % (place,), abs(distance[place] - float(r["value"])) <= 1e-12,
              "%.17g, expected %s" % (distance[place], r["value"]))
    check("distances", on_grid > 0, "no expected place lies on the demo's grid")
    energy = energy_choice(demo, workdir, os.path.dirname(data), package_dir, check) if package_dir else None

    if failures:
        sys.exit("the demo's default resolution differs from the expected choices:\n  " + "\n  ".join(failures))
    print("same centers (%d), levels tried %s, chosen %s, coverage radius %s degrees" % (
        len(got), [int(r["levels"]) for r in tried], chosen[0], mine["coverage_radius_deg"]))
    if energy:
        print("--gram 1: levels tried %s, the pipeline's prefix solves' GCV" % [k for k, _, _ in energy])


if __name__ == "__main__":
    main(*(os.path.abspath(a) for a in sys.argv[1:6]))
