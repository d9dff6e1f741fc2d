#!/usr/bin/env python3
"""Strong scaling of the distributed fit and grid (opt-in benchmark).

The same problem on LocalClusters of 1, 2, 4, 8 and all cores as worker
processes (one thread each): by default 10^6 observations, 4 levels of
25 * 4^(l-1) nodes (about 2100 centers), lam by GCV, then the field on a
0.25-degree grid computed by tiles of 60 x 120 points.  Prints per worker count the wall time of
the fit (and of its steps), of the grid, the speed-up over one worker
(ratios within this run), and peak memory: the largest worker's, the
workers' total and the client's.  The client's solve runs on
--solve-threads BLAS threads (default 4: on this shared machine all cores'
worth of BLAS threads oversubscribe it and run slower).

usage: dask_scaling.py [--obs N] [--workers 1,2,4,8,15] [--grid-step 0.25] [--tile 60,120]
"""
import argparse
import os

import numpy as np

from dask_common import cluster, gb, observations, peaks, reset_peaks, sd, timed
from distributed import Client


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--obs", type=float, default=1e6)
    ap.add_argument("--workers", default=f"1,2,4,8,{os.cpu_count()}")
    ap.add_argument("--levels", type=int, default=4)
    ap.add_argument("--solve-threads", type=int, default=4,
                    help="BLAS threads of the client's solve (0: the BLAS's own setting)")
    ap.add_argument("--nodes", type=int, default=25)
    ap.add_argument("--grid-step", type=float, default=0.25)
    ap.add_argument("--tile", default="60,120", help="grid tile, latitudes,longitudes")
    ap.add_argument("--block-mb", type=float, default=128)
    ap.add_argument("--split-every", type=int, default=8, help="triangles merged per tree node")
    ap.add_argument("--grid-only", action="store_true",
                    help="fit once on the most workers, then time only the grid per worker count")
    args = ap.parse_args()
    n = int(args.obs)
    rows = []
    reference = None
    print(f"# {n} observations, levels={args.levels} nodes={args.nodes}, grid {args.grid_step} deg",
          flush=True)
    counts = [int(w) for w in args.workers.split(",")]
    if args.grid_only:
        return grid_scaling(args, n, counts)
    for workers in counts:
        with cluster(workers) as cl, Client(cl) as client:
            lat, lon, y = observations(n, 100_000)
            reset_peaks(client)
            model, t_fit = timed(lambda: sd.fit(lat, lon, y, levels=args.levels, nodes=args.nodes,
                                                block_bytes=args.block_mb * 1e6, solve_threads=args.solve_threads or None,
                                                split_every=args.split_every, client=client))
            fit_peak = peaks(client)
            t_copies = copies_at_once(client, model)
            reset_peaks(client)
            tile = tuple(int(v) for v in args.tile.split(","))
            grid, t_grid = timed(lambda: model.grid(args.grid_step, tile=tile).values)
            grid_peak = peaks(client)
            if reference is None:
                reference = (model.coef, grid)
            same = (np.max(np.abs(model.coef - reference[0])) / np.max(np.abs(reference[0])),
                    np.array_equal(grid, reference[1]))
            rows.append((workers, t_fit, model.timings, t_grid, fit_peak, grid_peak, same, model,
                         t_copies))
            r = rows[-1]
            print(f"workers={workers:3d} fit {t_fit:7.1f}s ({', '.join(f'{k} {v:.1f}' for k, v in model.timings.items())}) "
                  f"grid {t_grid:6.1f}s | fit peak worker {gb(fit_peak[0])} GB, workers {gb(fit_peak[1])} GB, "
                  f"client {gb(fit_peak[2])} GB | grid peak worker {gb(grid_peak[0])} GB | "
                  f"coef vs first run {same[0]:.1e}, grid bits equal {same[1]} | "
                  f"one chunk on every worker at once {t_copies:.1f}s", flush=True)
    base = rows[0]
    print(f"\n{rows[-1][7]!r}")
    print("| workers | fit s | speed-up | reduce s | speed-up | ceiling: a chunk on every worker "
          "at once | grid s | speed-up | peak/worker fit GB | peak/worker grid GB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for workers, t_fit, tim, t_grid, fp, gp, _, _, t_copies in rows:
        print(f"| {workers} | {t_fit:.1f} | {base[1] / t_fit:.2f} | {tim['reduce']:.1f} | "
              f"{base[2]['reduce'] / tim['reduce']:.2f} | {workers * base[8] / t_copies:.2f} | "
              f"{t_grid:.1f} | {base[3] / t_grid:.2f} | {gb(fp[0])} | {gb(gp[0])} |")
    print(f"(speed-ups against {base[0]} worker(s) in this run)")


def _one_chunk(centers, h, rows):
    # The reduction's unit of work, the fit's own leaf task: one chunk's
    # design and triangle, on seeded places (the values do not change the
    # work).
    rng = np.random.default_rng(rows)
    lat = np.arcsin(rng.uniform(-1.0, 1.0, rows))
    lon = rng.uniform(-np.pi, np.pi, rows)
    return sd._reduce_leaf(lat, lon, np.sin(lat), None, (centers, h), 0.0)[0, 0]


def copies_at_once(client, model):
    """Seconds for every worker to reduce one chunk at once (after one
    untimed round).  Independent copies share nothing but the machine, so
    ``workers * (1-worker time) / this`` is the most any split of the
    reduction over these workers can gain here."""
    workers = list(client.scheduler_info()["workers"])

    def round_():
        futures = [client.submit(_one_chunk, model._centers, model.h, model.chunk_rows,
                                 workers=[w], pure=False, allow_other_workers=False)
                   for w in workers]
        client.gather(futures)
    round_()
    return timed(round_)[1]


def grid_scaling(args, n, counts):
    """The grid alone: one fit, then its grid on a cluster of each size."""
    tile = tuple(int(v) for v in args.tile.split(","))
    with cluster(max(counts)) as cl, Client(cl) as client:
        lat, lon, y = observations(n, 100_000)
        model = sd.fit(lat, lon, y, levels=args.levels, nodes=args.nodes,
                       solve_threads=args.solve_threads or None, client=client)
    print(repr(model), flush=True)
    rows, reference = [], None
    for workers in counts:
        with cluster(workers) as cl, Client(cl) as client:
            grid = model.grid(args.grid_step, tile=tile)
            reset_peaks(client)
            values, t = timed(lambda: grid.values)
            peak = peaks(client)
        reference = values if reference is None else reference
        rows.append((workers, t, peak))
        print(f"workers={workers:3d} grid {grid.shape} of {model.p} centers in {t:.1f} s, "
              f"peak worker {gb(peak[0])} GB, bits equal to the first: "
              f"{np.array_equal(values, reference)}", flush=True)
    print("| workers | grid s | speed-up | peak/worker GB |\n|---|---|---|---|")
    for workers, t, peak in rows:
        print(f"| {workers} | {t:.1f} | {rows[0][1] / t:.2f} | {gb(peak[0])} |")
    print(f"(speed-ups against {rows[0][0]} worker(s) in this run)")


if __name__ == "__main__":
    main()
