"""The Dask workers of :mod:`sphkern.dask`: a local cluster, and libsphkern on every worker.

Every worker loads libsphkern the way the package does (the package's own
copy, the setting ``SPHKERN_LIBRARY``, the system loader, a checkout's build
folders; see :mod:`sphkern._loader`).  :func:`check_workers` asks every
worker; a task whose worker cannot load it (:func:`task`) fails with a
:class:`WorkerLibraryError` naming the worker and the places it tried.
Importing this module needs Dask only when a cluster is asked for.
"""

from __future__ import annotations

import functools
import os
from typing import Dict, Tuple

from ._loader import LibraryNotFoundError, library_path

__all__ = ["WorkerLibraryError", "local_cluster", "check_workers", "task", "current_client"]


class WorkerLibraryError(RuntimeError):
    """One or more Dask workers cannot load libsphkern."""


def _library_status() -> Tuple[bool, str]:
    """Run on a worker: (True, path) when the library loads, else (False, why)."""
    try:
        return True, library_path()
    except LibraryNotFoundError as failure:
        return False, str(failure)


_ADVICE = ("Install sphkern with its library on every worker node (cmake --install), "
           "or start the workers with SPHKERN_LIBRARY set to the library's path there.")


def _worker_name() -> str:
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return "in this process"


def task(function):
    """A function that runs as a Dask task: a library that does not load
    there becomes a WorkerLibraryError naming the worker (a plain
    RuntimeError, which travels back to the client as it is)."""
    @functools.wraps(function)
    def run(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except LibraryNotFoundError as failure:
            raise WorkerLibraryError(
                f"sphkern.dask: the Dask worker {_worker_name()} cannot load libsphkern, so "
                f"its task {function.__name__} failed:\n{failure}\n{_ADVICE}") from None
    return run


def current_client(client=None):
    """The given client, else the current distributed client, else None
    (then Dask's default scheduler runs everything in this process)."""
    if client is not None:
        return client
    try:
        from distributed import get_client
        return get_client()
    except (ImportError, ValueError):
        return None


def local_cluster(n_workers: int = 2, threads_per_worker: int = 1, **kwargs):
    """A ``distributed.LocalCluster`` of worker processes whose every socket
    (scheduler, workers, nannies, dashboards) listens on 127.0.0.1 only.
    Use it as a context manager; other keyword arguments go to LocalCluster
    (the addresses are fixed: start a LocalCluster yourself to listen
    elsewhere)."""
    from distributed import LocalCluster
    for name in ("host", "dashboard_address", "worker_dashboard_address"):
        if name in kwargs:
            raise ValueError(f"local_cluster: {name}={kwargs[name]!r}: its sockets listen on "
                             "127.0.0.1 only; start a LocalCluster yourself to listen elsewhere")
    kwargs.setdefault("processes", True)
    # A nanny writes its workers' settings (OPENBLAS_NUM_THREADS=1 and the
    # like) into this process's environment before it starts them; put the
    # caller's environment back, or every later subprocess (and BLAS
    # started after) would run single-threaded.
    saved = dict(os.environ)
    try:
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                            host="127.0.0.1", dashboard_address="127.0.0.1:0",
                            worker_dashboard_address="127.0.0.1:0", **kwargs)
    finally:
        os.environ.clear()
        os.environ.update(saved)


def check_workers(client=None) -> Dict[str, str]:
    """Ask every worker of ``client`` (default: the current client) to load
    libsphkern; return {worker address: library path}.

    Raises :class:`WorkerLibraryError` naming each worker that cannot, with
    the places it looked in.  Without a distributed client the library is
    loaded in this process (and :class:`sphkern.LibraryNotFoundError`
    raised as usual).
    """
    client = current_client(client)
    if client is None:
        return {"local": library_path()}
    status = client.run(_library_status, on_error="return")
    failed = {}
    for worker, answer in status.items():
        if isinstance(answer, BaseException):
            # The worker could not even run the check: most often the
            # package itself is not importable by the worker's Python.
            failed[worker] = (f"cannot run sphkern there ({type(answer).__name__}: {answer}); "
                              "is the sphkern package installed for the worker's Python?")
        elif not answer[0]:
            failed[worker] = answer[1]
    if failed:
        lines = [f"sphkern.dask: {len(failed)} of {len(status)} Dask workers cannot load "
                 "libsphkern, so no sphkern task can run there:"]
        for worker, why in sorted(failed.items()):
            lines.append(f"worker {worker}:")
            lines += ["    " + line for line in why.splitlines()]
        lines.append(_ADVICE)
        raise WorkerLibraryError("\n".join(lines))
    return {worker: answer[1] for worker, answer in status.items()}
