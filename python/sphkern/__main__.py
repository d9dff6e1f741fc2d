"""Command line: ``python3 -m sphkern fit data.csv --out DIR``.

Fits the multi-resolution kernel model to the observations in a CSV or
netCDF file and writes, into DIR, the field, its level bands and standard
errors on a grid (``fit.nc``), the grid and the centers as CSV
(``grid.csv``, ``centers.csv``), maps (``field.png``, ``bands.png`` and,
with the standard errors, ``se.png``) and the summary (``summary.txt``).
Progress goes to stderr.  Every input and option is checked, and the fit
done, before anything is written.

The files are written as one set: into a hidden staging folder beside DIR,
then moved into DIR (a new DIR is the staging folder renamed; into an
existing one the files are moved under a lock on the folder, so two
runs into one DIR install one after the other and DIR holds one run's
complete set).  Nothing else in DIR is touched.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time
import warnings

import numpy as np

from . import pipeline as P
from ._io import atomic_path, install_outputs, read_observations, staging_folder, write_csv
from ._model import fit
from ._resolution import DataWarning


def _parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="python3 -m sphkern",
        description="Kernel modelling of data on the sphere (sphkern).")
    sub = top.add_subparsers(dest="command", metavar="COMMAND")
    p = sub.add_parser(
        "fit", help="fit a multi-resolution kernel model to scattered observations",
        description="Fit a multi-resolution kernel model to scattered observations on the "
                    "sphere and write the fitted field, its level bands and standard errors "
                    "(netCDF, CSV) and maps (PNG) into a folder.",
        epilog="Input: a CSV with a header naming lat, lon and value columns (optionally "
               "weight), or three bare columns latitude, longitude, value in degrees; or a "
               "netCDF file with lat, lon and a value variable.  Outputs in DIR: fit.nc, "
               "grid.csv, centers.csv, field.png, bands.png, se.png (unless --no-se), "
               "summary.txt.")
    p.add_argument("data", help="observations: CSV or netCDF file")
    p.add_argument("--out", required=True, metavar="DIR", help="output folder (created)")
    p.add_argument("--levels", type=int, default=None,
                   help="resolution levels (default: chosen by GCV; 3 with --resolution fixed)")
    p.add_argument("--resolution", choices=("fixed", "data"), default="data",
                   help="data (default): nodes claim only where the data surround them, levels "
                        "added while GCV improves; fixed: the level table and node sets as they "
                        "are, the same for any data")
    p.add_argument("--support", type=float, default=None,
                   help="spread, in node spacings, the data near a node need before it may "
                        "claim (default 0.2; 0 with --resolution fixed)")
    p.add_argument("--time-budget", type=float, default=60.0, metavar="SECONDS",
                   help="seconds the level choice may plan for, counted as its work "
                        "at a fixed rate, not by the clock (default 60)")
    p.add_argument("--coverage", type=float, default=None, metavar="DEGREES",
                   help="radius beyond which grid cells count as outside the data (default: "
                        "four typical data spacings)")
    p.add_argument("--nodes", type=int, default=40,
                   help="nodes of level 1, four times more per level (default 40)")
    p.add_argument("--thin", type=float, default=0.35,
                   help="minimum center separation in node spacings (default 0.35)")
    p.add_argument("--h", type=str, default=None, metavar="H1,H2,..",
                   help="explicit level table of kernel parameters, overriding --levels")
    p.add_argument("--lam", default="gcv",
                   help="ridge weight (penalty lam^2 |c|^2), or 'gcv' to choose it (default)")
    p.add_argument("--gram", type=float, default=0.0, metavar="G",
                   help="weight of the field-energy penalty G c'Kc (default 0)")
    p.add_argument("--step", type=float, default=1.0, help="grid spacing in degrees (default 1)")
    p.add_argument("--no-se", action="store_true", help="skip the standard errors on the grid")
    p.add_argument("--dropna", action="store_true",
                   help="drop rows with non-finite entries instead of refusing them")
    p.add_argument("--lat", dest="lat_col", help="latitude column/variable name")
    p.add_argument("--lon", dest="lon_col", help="longitude column/variable name")
    p.add_argument("--value", dest="value_col", help="value column/variable name")
    p.add_argument("--weight", dest="weight_col", help="weight column/variable name")
    p.add_argument("--name", default=None, help="name of the values (default: the column's)")
    p.add_argument("--units", default="1", help="units of the values (default 1)")
    p.add_argument("--threads", type=int, default=None, help="threads (default: all cores)")
    p.add_argument("--cell", type=float, default=None, metavar="DEG",
                   help="average the observations within cells about DEG degrees wide before "
                        "the fit (for very many observations; off by default)")
    p.add_argument("--quiet", action="store_true", help="no progress on stderr")
    return top


#: The files a run writes into --out, as one set.
OUTPUTS = ("fit.nc", "grid.csv", "centers.csv", "field.png", "bands.png", "summary.txt")


def _run_fit(args) -> int:
    say = logging.getLogger("sphkern").info
    t0 = time.perf_counter()
    lam = args.lam
    if lam != "gcv":
        try:
            lam = float(lam)
        except ValueError:
            raise ValueError(f"--lam {args.lam!r}: expected a number or 'gcv'") from None
    h = None
    if args.h:
        try:
            h = [float(v) for v in args.h.split(",")]
        except ValueError:
            raise ValueError(f"--h {args.h!r}: expected numbers separated by commas") from None
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise ValueError(f"--out {args.out}: exists and is not a folder")
    parent = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(parent):
        raise ValueError(f"--out {args.out}: the folder {parent} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK) or (
            os.path.isdir(args.out) and not os.access(args.out, os.W_OK | os.X_OK)):
        raise ValueError(f"--out {args.out}: the folder is not writable")
    # The options that size the outputs, checked before the fit: the grid's
    # step and the memory of its files (the fit's own is checked in fit()).
    try:
        nlat, nlon = P.grid_size(args.step)
    except ValueError as failure:
        raise ValueError(f"--step: {failure}") from None
    # (the level choice of --resolution data rarely goes past 8 levels)
    levels = len(h) if h else args.levels or (8 if args.resolution == "data" else 3)
    per_point = 2 * (P.GRID_POINT + P.BAND_POINT * levels + 4
                     + (0 if args.no_se else P.SE_POINT))
    try:
        P.room_for_grid("writing the grid files", nlat, nlon, per_point)
    except ValueError as failure:
        raise ValueError(f"--step {args.step:g}: {failure}") from None
    say(f"reading {args.data}")
    obs = read_observations(args.data, args.lat_col, args.lon_col, args.value_col, args.weight_col)
    # The observations checked in the file's terms (its lines, the --dropna
    # flag) by the fit's own checks, before the fit repeats them.
    if "lines" in obs:
        lines = obs["lines"]
        where = lambda k: f"at {args.data}:{int(lines[k])}"  # noqa: E731
    else:
        where = lambda k: f"observation {k + 1} of {args.data}"  # noqa: E731
    P.observations(obs["lat"], obs["lon"], obs["value"], obs.get("weight"), True,
                   args.dropna, where=where, flag="--dropna")
    name = args.name or obs["name"]
    if "used" in obs:
        say("columns: " + ", ".join(obs["used"]) + " (latitude, longitude, value"
            + (", weight)" if len(obs["used"]) == 4 else ")")
            + ("; not used: " + ", ".join(obs["unused"]) if obs["unused"] else ""))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DataWarning)
        try:
            model = fit(obs["lat"], obs["lon"], obs["value"], weights=obs.get("weight"),
                        levels=args.levels, nodes=args.nodes, thin=args.thin, h=h, lam=lam,
                        G=args.gram, dropna=args.dropna, threads=args.threads, name=name,
                        units=args.units, progress=not args.quiet,
                        resolution=args.resolution, support=args.support,
                        time_budget=args.time_budget, coverage=args.coverage, cell=args.cell)
        except ValueError as failure:
            # The fit's options in this command's words.
            text = str(failure).replace("; threads=", "; --threads ").replace("dropna=True", "--dropna").replace("cell=", "--cell ")
            raise ValueError(text) from None
        say("fitted: " + repr(model))
        say(f"grids at {args.step:g} degrees" + ("" if args.no_se else ", with standard errors"))
        ds = model.dataset(args.step, se=not args.no_se)
    for w in caught:
        if issubclass(w.category, DataWarning):
            print(f"sphkern: warning: {w.message}", file=sys.stderr, flush=True)
        else:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
    # Everything is computed; only now is anything written: the run's files
    # into a staging folder beside --out, then installed there as one set.
    with staging_folder(args.out) as stage:
        summary = _write_outputs(args, model, ds, stage, say)
        names = OUTPUTS if args.no_se else OUTPUTS + ("se.png",)
        install_outputs(stage, args.out, names)
    print(summary)
    say(f"wrote {', '.join(names)} in {args.out} ({time.perf_counter() - t0:.1f} s)")
    return 0


def _write_outputs(args, model, ds, folder, say) -> str:
    """The run's files, written into ``folder``; returns the summary."""
    out = lambda f: os.path.join(folder, f)  # noqa: E731
    with atomic_path(out("fit.nc")) as tmp:
        ds.to_netcdf(tmp)
    LAT, LON = np.meshgrid(ds["lat"].values, ds["lon"].values, indexing="ij")
    cols = {"lat": LAT, "lon": LON, "field": ds[model.name].values}
    if "distance" in ds[model.name].coords:
        cols["distance"] = ds[model.name]["distance"].values
    if not args.no_se:
        cols["se"] = ds[f"{model.name}_se"].values
    for lp in model.plan:
        cols[f"level_{lp.level}"] = ds[f"level_{lp.level}"].values
    write_csv(out("grid.csv"), cols, fmt="%.9g")
    c = model.centers
    write_csv(out("centers.csv"), {k: c[k].to_numpy() for k in ("lat", "lon", "level", "h", "coef")})
    say("drawing maps")
    maps = [("field.png", lambda: model.plot(args.step, observations=True, centers=True)),
            ("bands.png", lambda: model.plot_bands(max(args.step, 2.0)))]
    if not args.no_se:
        maps.append(("se.png", lambda: model.plot(args.step, se=True, observations=True)))
    for fname, draw in maps:
        with atomic_path(out(fname)) as tmp:
            draw().savefig(tmp, dpi=100, format="png")
    summary = model.summary()
    with atomic_path(out("summary.txt")) as tmp:
        with open(tmp, "w") as f:
            f.write(summary + "\n")
    return summary


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 2
    # The progress of the command and of the fit: the package's logger,
    # shown on stderr unless --quiet.
    log = logging.getLogger("sphkern")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("sphkern: %(message)s"))
    saved = log.level
    log.setLevel(logging.WARNING if args.quiet else logging.INFO)
    log.addHandler(handler)
    try:
        return _run_fit(args)
    except ValueError as failure:
        print(f"sphkern fit: error: {failure}", file=sys.stderr)
        return 1
    except MemoryError:
        print("sphkern fit: error: out of memory (a larger --step, fewer --nodes or "
              "--threads need less)", file=sys.stderr)
        return 1
    except OSError as failure:
        print(f"sphkern fit: error: {failure}", file=sys.stderr)
        return 1
    finally:
        log.removeHandler(handler)
        log.setLevel(saved)


if __name__ == "__main__":
    sys.exit(main())
