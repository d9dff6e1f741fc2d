#!/usr/bin/env python3
"""Out of core (opt-in benchmark): a distributed fit whose design matrix is
larger than this machine's memory, by default 2*10^6 observations by about
2100 centers (34 GB of doubles), on a LocalCluster of all cores as worker
processes.  The design exists only one chunk at a time on each worker; the
run prints the design's size beside the machine's memory, the wall time of
each step, and peak memory (largest worker, the workers' total, the client).

usage: dask_out_of_core.py [--obs N] [--workers W]
"""
import argparse
import os

import psutil

from dask_common import GB, cluster, gb, observations, peaks, reset_peaks, sd, timed
from distributed import Client


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--obs", type=float, default=2e6)
    ap.add_argument("--workers", type=int, default=os.cpu_count())
    ap.add_argument("--levels", type=int, default=4)
    ap.add_argument("--solve-threads", type=int, default=4,
                    help="BLAS threads of the client's solve (0: the BLAS's own setting)")
    ap.add_argument("--nodes", type=int, default=25)
    args = ap.parse_args()
    n = int(args.obs)
    with cluster(args.workers) as cl, Client(cl) as client:
        lat, lon, y = observations(n, 250_000)
        reset_peaks(client)
        model, t = timed(lambda: sd.fit(lat, lon, y, levels=args.levels, nodes=args.nodes,
                                        solve_threads=args.solve_threads or None, client=client))
        worker, workers, here = peaks(client)
    design = 8.0 * n * model.p
    print(repr(model))
    print(f"design matrix {n} x {model.p} = {design / GB:.1f} GiB; machine memory "
          f"{psutil.virtual_memory().total / GB:.1f} GiB; chunks of {model.chunk_rows} rows "
          f"({8.0 * model.chunk_rows * model.p / GB:.2f} GiB of design each)")
    print(f"fit {t:.1f} s ({', '.join(f'{k} {v:.1f} s' for k, v in model.timings.items())}) on "
          f"{args.workers} workers")
    print(f"peak memory: largest worker {gb(worker)} GiB, all workers {gb(workers)} GiB, "
          f"client {gb(here)} GiB")


if __name__ == "__main__":
    main()
