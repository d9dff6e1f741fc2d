#!/usr/bin/env python3
"""Runs the benchmark executables and prints, per routine and size, the
ratios measured in that one run: fast / floor (the unavoidable math-library
calls) and reference / fast (the literal evaluation).

Benchmarks are named BM_<routine>_<kind>/<size...>, kind being one of
floor, fast, reference (other kinds are listed with their times).

usage: ratios.py BENCH_EXE [BENCH_EXE ...] [-- extra benchmark flags]
"""
import json
import re
import subprocess
import sys
from collections import defaultdict


def run(exe, extra):
    out = subprocess.run([exe, "--benchmark_format=json", *extra],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"]


def main(argv):
    if "--" in argv:
        cut = argv.index("--")
        exes, extra = argv[:cut], argv[cut + 1:]
    else:
        exes, extra = argv, []
    times = defaultdict(dict)
    for exe in exes:
        for b in run(exe, extra):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"])
            # Fixed iteration counts and time units are not part of the size.
            name = re.sub(r"/(iterations|repeats|min_time|real_time|manual_time)(:[^/]*)?", "", name)
            m = re.match(r"BM_(\w+?)_(floor|fast|reference|[a-z]+)(/.*)?$", name)
            if not m:
                continue
            routine, kind, size = m.group(1), m.group(2), (m.group(3) or "")
            times[(routine, size)][kind] = b["real_time"]
    print(f"{'routine':<14}{'size':<18}{'fast/floor':>12}{'ref/fast':>12}")
    for (routine, size), kinds in sorted(times.items()):
        fast = kinds.get("fast")
        floor = kinds.get("floor")
        ref = kinds.get("reference")
        r1 = f"{fast / floor:.3f}" if fast and floor else "-"
        r2 = f"{ref / fast:.2f}" if fast and ref else "-"
        others = " ".join(f"{k}={v:.4g}" for k, v in kinds.items()
                          if k not in ("fast", "floor", "reference"))
        print(f"{routine:<14}{size:<18}{r1:>12}{r2:>12}  {others}")


if __name__ == "__main__":
    main(sys.argv[1:])
