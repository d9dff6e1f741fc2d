"""Running one routine on disjoint blocks of its output, on several threads.

The routines keep nothing between calls and write only into the arrays
they are given, and ctypes releases the interpreter lock for the length of
a foreign call.  So a large call can be split into blocks, each a call of
the same routine on its own slice of the inputs writing its own slice of
the output, and the blocks run on a pool of threads at once.  Every output
element is then computed by exactly the arithmetic of the single call, in
the same order, so the result is the same bit for bit whatever the number
of threads or the way the work was split.

The interface used by the rest of the package:

- :func:`default_threads` the cores this process may run on
- :func:`resolve_threads` a checked ``threads=`` argument (None: all cores)
- :func:`split_range`     contiguous ``(start, stop)`` blocks of ``range(n)``
- :func:`run_blocks`      call ``func(block)`` for every block, in a pool
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Iterable, List, Optional, Sequence, Tuple, TypeVar

__all__ = ["default_threads", "resolve_threads", "split_range", "run_blocks"]

Block = TypeVar("Block")
Result = TypeVar("Result")


def default_threads() -> int:
    """The number of cores this process may run on.

    Returns
    -------
    int
        ``len(os.sched_getaffinity(0))`` where the platform has it (it
        honours ``taskset`` and container CPU sets), else ``os.cpu_count()``,
        and at least 1.
    """
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def resolve_threads(threads: Optional[int]) -> int:
    """A checked thread count.

    Parameters
    ----------
    threads : int or None
        None for :func:`default_threads`, otherwise an integer >= 1.

    Returns
    -------
    int

    Raises
    ------
    ValueError
        When ``threads`` is not None and not an integer >= 1 (bool refused).
    """
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not hasattr(threads, "__index__"):
        raise ValueError(f"threads must be None or an integer >= 1, got {threads!r}")
    value = threads.__index__()
    if value < 1:
        raise ValueError(f"threads={value} must be >= 1 (None uses every core)")
    return value


def split_range(n: int, parts: int, minimum: int = 1) -> List[Tuple[int, int]]:
    """Split ``range(n)`` into at most ``parts`` contiguous blocks.

    Parameters
    ----------
    n : int
        Length of the range (<= 0 gives no blocks).
    parts : int
        Largest number of blocks wanted (>= 1).
    minimum : int, optional
        Smallest block length worth a call of its own; fewer, longer blocks
        are made when ``n / parts`` would fall below it.

    Returns
    -------
    list of (int, int)
        ``(start, stop)`` pairs covering ``0..n`` in order, lengths
        differing by at most one (the first blocks are the longer ones).
    """
    if n <= 0:
        return []
    count = max(1, min(parts, n // max(minimum, 1) or 1))
    base, extra = divmod(n, count)
    blocks, start = [], 0
    for k in range(count):
        stop = start + base + (1 if k < extra else 0)
        blocks.append((start, stop))
        start = stop
    return blocks


def run_blocks(func: Callable[[Block], Result], blocks: Iterable[Block],
               threads: Optional[int] = None) -> List[Result]:
    """Call ``func(block)`` for every block, on up to ``threads`` threads.

    Parameters
    ----------
    func : callable
        Called once per block.  Calls run concurrently, so each must write
        only into memory no other block writes.
    blocks : iterable
        The blocks, in order.
    threads : int or None, optional
        Largest number of threads (None: :func:`default_threads`).  With
        one thread, or one block, the calls run in the calling thread.

    Returns
    -------
    list
        ``func``'s results in the order of ``blocks``.

    Raises
    ------
    Exception
        The first block's exception (in block order), after every block
        has finished: no call is still running when this returns or raises.
    """
    items: Sequence[Block] = list(blocks)
    workers = min(resolve_threads(threads), len(items))
    if workers <= 1:
        return [func(item) for item in items]
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="sphkern") as pool:
        futures = [pool.submit(func, item) for item in items]
    # Leaving the with-block waited for every call; now collect in order,
    # so the first failing block's exception is the one raised.
    return [future.result() for future in futures]
