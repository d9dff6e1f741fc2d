"""Shared pieces of the Dask benchmarks (bench/dask_*.py): synthetic
observations made on the workers, fresh LocalClusters bound to 127.0.0.1,
and peak memory from the kernel's high-water marks.

Peak memory is each process's VmHWM (the most resident memory it ever had),
reset with /proc/self/clear_refs before each measured step, so a step's
figure is its own.
"""
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import dask.array as da  # noqa: E402
import numpy as np  # noqa: E402

import sphkern.dask as sd  # noqa: E402

GB = 1024.0 ** 3


def observations(n, chunk, seed=16):
    """n uniform places on the sphere and a smooth field with noise, made
    chunk by chunk where they are needed (degrees, Dask arrays)."""
    rs = da.random.RandomState(seed)
    z = rs.uniform(-1.0, 1.0, n, chunks=chunk)
    lat = da.degrees(da.arcsin(z))
    lon = rs.uniform(-180.0, 180.0, n, chunks=chunk)
    phi, lam = da.radians(lat), da.radians(lon)
    y = (3.0 * da.sin(phi) + da.cos(phi) * da.cos(2 * lam) + 0.5 * da.sin(3 * phi) * da.sin(lam)
         + 0.1 * rs.standard_normal(n, chunks=chunk))
    return lat, lon, y


def _hwm_and_reset(reset=True):
    with open("/proc/self/status") as f:
        hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) * 1024
    if reset:
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
    return hwm


def reset_peaks(client):
    client.run(_hwm_and_reset)
    _hwm_and_reset()


def peaks(client):
    """(largest worker peak, sum of worker peaks, client peak) in bytes since the last reset."""
    worker = list(client.run(_hwm_and_reset, False).values())
    return max(worker), sum(worker), _hwm_and_reset(False)


def cluster(n_workers):
    # No memory limit: the benchmark measures the peaks instead of capping them.
    return sd.local_cluster(n_workers, 1, memory_limit=0)


def timed(step):
    t = time.perf_counter()
    value = step()
    return value, time.perf_counter() - t


def gb(b):
    return f"{b / GB:.2f}"
