#!/usr/bin/env python3
"""The demo's --resolution data against the Python fit's choices on the
shared fixture (tests/fixtures/resolution_data.csv and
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

usage: check_demo_resolution.py DEMO WORKDIR DATA EXPECTED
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


def main(demo, workdir, data, expected_path):
    out = os.path.join(workdir, "resolution")
    shutil.rmtree(out, ignore_errors=True)
    # No time budget to speak of: the fixture was made with none, so that
    # only the data decide.
    p = subprocess.run([demo, "--data", data, "--resolution", "data", "--time-budget", "1e6", "--out", out],
                       capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        sys.exit("demo exited with %d:\n%s%s" % (p.returncode, p.stdout, p.stderr))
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

    if failures:
        sys.exit("the demo's --resolution data differs from the expected choices:\n  " + "\n  ".join(failures))
    print("same centers (%d), levels tried %s, chosen %s, coverage radius %s degrees" % (
        len(got), [int(r["levels"]) for r in tried], chosen[0], mine["coverage_radius_deg"]))


if __name__ == "__main__":
    main(*(os.path.abspath(a) for a in sys.argv[1:5]))
