#!/usr/bin/env python3
"""A fine global grid written by tiles (opt-in benchmark): a fit with about
10^4 centers (5 levels, node counts 40, 160, 640, 2560, 6600), then its
field on a 0.1-degree global grid (3600 x 1800 cell centers) computed
tile by tile on a LocalCluster of all cores and streamed to zarr (or
netCDF with --netcdf).  Prints the time of the fit and of the write, and
peak memory (largest worker, all workers, client) of the write, beside the
grid's own size.

The fit's triangles are 10^4 wide: its reduction runs on one worker process
with --fit-blas threads, the grid on all cores.

usage: dask_grid.py [--out PATH] [--step 0.1] [--obs N] [--netcdf]
"""
import argparse
import os
import shutil

from dask_common import GB, cluster, gb, observations, peaks, reset_peaks, sd, timed
from distributed import Client


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="/tmp/sphkern-dask-grid")
    ap.add_argument("--step", type=float, default=0.1)
    ap.add_argument("--obs", type=float, default=3e4)
    ap.add_argument("--nodes", default="40,160,640,2560,6600")
    ap.add_argument("--workers", type=int, default=os.cpu_count())
    ap.add_argument("--fit-blas", type=int, default=8)
    ap.add_argument("--lam", type=float, default=1.0)
    ap.add_argument("--solve-threads", type=int, default=8)
    ap.add_argument("--netcdf", action="store_true")
    args = ap.parse_args()
    nodes = [int(v) for v in args.nodes.split(",")]
    n = int(args.obs)
    with cluster(1) as cl, Client(cl) as client:
        lat, lon, y = observations(n, 100_000)
        model, t_fit = timed(lambda: sd.fit(lat, lon, y, levels=len(nodes), nodes=nodes,
                                            lam=args.lam, blas_threads=args.fit_blas,
                                            solve_threads=args.solve_threads,
                                            client=client))
    print(repr(model))
    print(f"fit {t_fit:.1f} s ({', '.join(f'{k} {v:.1f}' for k, v in model.timings.items())})",
          flush=True)
    path = args.out + (".nc" if args.netcdf else ".zarr")
    shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(path):
        os.remove(path)
    with cluster(args.workers) as cl, Client(cl) as client:
        grid = model.grid(args.step, tile=(180, 360)).to_dataset()
        cells = grid[model.name].size
        reset_peaks(client)
        if args.netcdf:
            _, t = timed(lambda: grid.to_netcdf(path))
        else:
            _, t = timed(lambda: grid.to_zarr(path))
        worker, workers, here = peaks(client)
    print(f"grid {grid.sizes['lat']} x {grid.sizes['lon']} ({cells * 8 / GB:.2f} GiB of doubles), "
          f"{model.p} centers: written to {path} by tiles of 180 x 360 in {t:.1f} s on "
          f"{args.workers} workers ({cells * model.p / t / 1e9:.2f} G kernel sums/s)")
    print(f"peak memory of the write: largest worker {gb(worker)} GiB, all workers {gb(workers)} GiB,"
          f" client {gb(here)} GiB")


if __name__ == "__main__":
    main()
