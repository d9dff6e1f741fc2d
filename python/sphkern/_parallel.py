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
- :func:`run_merge_tree`  leaves and the merges of a fixed tree over them,
                          each as soon as its inputs exist
"""

from __future__ import annotations

import heapq
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Iterable, List, NamedTuple, Optional, Sequence, Tuple, TypeVar

__all__ = ["default_threads", "resolve_threads", "split_range", "run_blocks", "MergePlan",
           "run_merge_tree"]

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


class MergePlan(NamedTuple):
    """A fixed binary merge tree over ``leaves`` leaves.

    Node ids ``0 .. leaves-1`` are the leaves; merge ``k`` makes node
    ``leaves + k`` from ``merges[k] = (left, right)``, left before right.
    ``root`` is the id of the whole.  The plan, not the schedule, fixes
    every operand of every merge, so the result is the same whatever order
    the merges happen to run in.
    """
    leaves: int
    merges: Tuple[Tuple[int, int], ...]
    root: int


def run_merge_tree(leaf: Callable[[int], Result], merge: Callable[[Result, Result], Result],
                   plan: MergePlan, threads: int = 1, most_held: Optional[int] = None,
                   progress: Optional[Callable[[int], None]] = None) -> Result:
    """Compute ``plan``'s root: every leaf ``leaf(i)`` and every merge
    ``merge(left, right)`` once, on up to ``threads`` threads.

    Work is taken as soon as its inputs exist, merges before leaves and
    each in plan order, so the threads never wait for a whole layer of the
    tree: the last leaves overlap the merges of the first.  At most
    ``most_held`` results are held or being made at once (leaves wait
    otherwise); it bounds the memory whatever the number of leaves.
    ``progress(leaves_merged)`` is called from the calling thread whenever
    more leaves have gone into merges.

    Raises the first exception any call raised (in the order they were
    caught), after every running call has finished.
    """
    if plan.leaves == 0:
        raise ValueError("a merge tree needs at least one leaf")
    workers = max(1, min(int(threads), plan.leaves))
    held_cap = max(3, most_held if most_held is not None else plan.leaves + len(plan.merges))
    # What each node feeds, and which node of a merge is its other input.
    parent = {}
    for k, (a, b) in enumerate(plan.merges):
        parent[a] = parent[b] = plan.leaves + k
    results = {}
    span = {i: 1 for i in range(plan.leaves)}  # leaves under each finished node
    ready: List[Tuple[int, int]] = []  # heap of (priority, node): merges first
    for i in range(plan.leaves):
        heapq.heappush(ready, (len(plan.merges) + i, i))
    state = {"held": 0, "running": 0, "merged": 0, "error": None, "done": False}
    lock = threading.Condition()

    def take():
        # Called with the lock held: the next runnable node, or None.
        if not ready:
            return None
        priority, node = ready[0]
        # A leaf waits while the results held are at the cap, but only while
        # another call runs (whose end may make a merge ready): the tree
        # never stalls, whatever the cap.
        if node < plan.leaves and state["held"] >= held_cap and state["running"] > 0:
            return None
        heapq.heappop(ready)
        if node < plan.leaves:
            state["held"] += 1
        return node

    def finish(node, value):
        # Called with the lock held.
        results[node] = value
        if node == plan.root:
            state["done"] = True
            return
        up = parent[node]
        a, b = plan.merges[up - plan.leaves]
        if a in results and b in results:
            heapq.heappush(ready, (up - plan.leaves, up))

    def work():
        while True:
            with lock:
                while True:
                    if state["error"] is not None or state["done"]:
                        return
                    node = take()
                    if node is not None:
                        break
                    if not ready and state["running"] == 0:
                        return  # pragma: no cover - a plan that never reaches its root
                    lock.wait()
                state["running"] += 1
                if node >= plan.leaves:
                    a, b = plan.merges[node - plan.leaves]
                    left, right = results.pop(a), results.pop(b)
            try:
                value = leaf(node) if node < plan.leaves else merge(left, right)
                left = right = None
            except BaseException as exc:  # handed to the caller below
                with lock:
                    state["running"] -= 1
                    if state["error"] is None:
                        state["error"] = exc
                    lock.notify_all()
                return
            with lock:
                state["running"] -= 1
                if node >= plan.leaves:
                    state["held"] -= 1  # two results in, one out
                    a, b = plan.merges[node - plan.leaves]
                    span[node] = span.pop(a) + span.pop(b)
                    state["merged"] = max(state["merged"], span[node])
                finish(node, value)
                lock.notify_all()

    def finished():
        # Called with the lock held: the root is made, or a call failed, and
        # no call is still running.
        return (state["done"] or state["error"] is not None) and state["running"] == 0

    pool = [threading.Thread(target=work, name=f"sphkern-tree-{k}", daemon=True)
            for k in range(workers)]
    for t in pool:
        t.start()
    reported = 0
    while True:
        with lock:
            while not finished() and (progress is None or state["merged"] <= reported):
                lock.wait()
            if finished():
                break
            reported = state["merged"]
        progress(reported)
    for t in pool:
        t.join()
    if state["error"] is not None:
        raise state["error"]
    if progress is not None:
        progress(plan.leaves)
    return results[plan.root]
