"""The thread-pool helper: blocks cover the range, results come back in
order, errors surface after every block finished, and threads= is checked."""

import threading

import pytest

from sphkern import _parallel


@pytest.mark.parametrize("n, parts, minimum", [(10, 3, 1), (7, 7, 1), (5, 8, 1), (100, 4, 30),
                                               (1, 4, 1), (0, 3, 1)])
def test_split_range_covers_in_order_with_near_equal_blocks(n, parts, minimum):
    blocks = _parallel.split_range(n, parts, minimum)
    assert [k for a, b in blocks for k in range(a, b)] == list(range(n))
    assert len(blocks) <= parts
    if blocks:
        lengths = [b - a for a, b in blocks]
        assert max(lengths) - min(lengths) <= 1
        assert len(blocks) == 1 or min(lengths) >= minimum


def test_run_blocks_keeps_order_and_raises_the_first_failure_after_all_ran():
    assert _parallel.run_blocks(lambda k: k * k, range(20), threads=4) == [k * k for k in range(20)]
    finished = []
    lock = threading.Lock()

    def work(k):
        if k in (3, 5):
            raise RuntimeError(f"block {k}")
        with lock:
            finished.append(k)

    with pytest.raises(RuntimeError, match="block 3"):
        _parallel.run_blocks(work, range(8), threads=3)
    assert sorted(finished) == [0, 1, 2, 4, 6, 7]


@pytest.mark.parametrize("bad", [0, -2, 1.5, True, "4"])
def test_threads_must_be_a_positive_integer(bad):
    with pytest.raises(ValueError, match="threads"):
        _parallel.resolve_threads(bad)


def test_default_threads_is_all_cores_and_positive():
    assert _parallel.resolve_threads(None) == _parallel.default_threads() >= 1


def _evaluate(plan, leaf):
    # The plan's root by plain recursion, one call at a time.
    nodes = {i: leaf(i) for i in range(plan.leaves)}
    for k, (a, b) in enumerate(plan.merges):
        nodes[plan.leaves + k] = "(" + nodes[a] + nodes[b] + ")"
    return nodes[plan.root]


@pytest.mark.parametrize("blocks, round_blocks", [(1, 64), (2, 64), (5, 64), (49, 64), (130, 64),
                                                  (23, 5), (9, 2)])
def test_merge_tree_gives_the_plans_result_for_any_thread_count(blocks, round_blocks):
    # A non-associative, non-commutative merge shows any operand out of place.
    from sphkern._pipeline import merge_plan
    plan = merge_plan(blocks, round_blocks)
    assert len(plan.merges) == blocks - 1
    want = _evaluate(plan, str)
    seen = []

    def leaf(i):
        seen.append(i)
        return str(i)

    for threads in (1, 2, 3, 8):
        for most_held in (None, 3):
            seen.clear()
            got = _parallel.run_merge_tree(leaf, lambda a, b: "(" + a + b + ")", plan, threads,
                                           most_held=most_held)
            assert got == want and sorted(seen) == list(range(blocks))


def test_merge_tree_raises_a_failing_call_after_the_running_ones_end():
    from sphkern._pipeline import merge_plan
    running = []

    def leaf(i):
        running.append(i)
        if i == 3:
            raise RuntimeError("block 3 failed")
        return str(i)

    with pytest.raises(RuntimeError, match="block 3 failed"):
        _parallel.run_merge_tree(leaf, lambda a, b: a + b, merge_plan(20), threads=4)
    assert threading.active_count() == 1 or all(
        not t.name.startswith("sphkern-tree") for t in threading.enumerate())
