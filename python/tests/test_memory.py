# The memory check: every path that allocates in proportion to a caller's
# numbers estimates the whole allocation and refuses, before allocating,
# what the memory available now cannot hold, naming the size and a setting
# that fits.  The available memory is faked small, so nothing large is ever
# allocated here; a refusal that came after the allocation would show as a
# MemoryError or a slow test.
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sphkern
from sphkern import _checks, _model, pipeline

pytestmark = pytest.mark.pipeline

REPO = Path(__file__).resolve().parents[2]
MiB = 2**20


@pytest.fixture
def memory(monkeypatch):
    """Set the available memory the checks see, in bytes."""
    def set_to(nbytes):
        monkeypatch.setattr(_checks, "available_memory", lambda: int(nbytes))
    return set_to


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(5)
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 3000)))
    lon = rng.uniform(-180, 180, 3000)
    y = np.sin(np.radians(lat)) + 0.1 * rng.standard_normal(3000)
    return lat, lon, y, sphkern.fit(lat, lon, y, levels=2, nodes=20, threads=2)


def test_the_available_memory_is_what_the_system_and_the_address_space_limit_allow():
    # RLIMIT_AS (ulimit -v) caps it below MemAvailable: measured in a child
    # whose limit is set, so this process keeps its own.
    code = ("import resource, sys; sys.path.insert(0, %r)\n"
            "from sphkern import _checks\n"
            "before = _checks.available_memory()\n"
            "resource.setrlimit(resource.RLIMIT_AS, (6 * 2**30, resource.RLIM_INFINITY))\n"
            "print(before, _checks.available_memory())" % str(REPO / "python"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    before, after = map(int, out.stdout.split())
    # The threads a fit may start map their arenas, stacks and BLAS buffers
    # under the limit too (a fit that counted only its arrays stalled in the
    # BLAS library's allocation retries under ulimit -v).
    reserve = _checks.THREAD_ADDRESS_SPACE * len(os.sched_getaffinity(0))
    assert 0 < after < 6 * 2**30 - reserve and after <= before
    assert before <= _checks.physical_memory()


def _threads_that_fit(q, p, G=0.0):
    fixed, per_thread = pipeline.reduction_elements(q, p, 1, G)
    return fixed, per_thread


def test_the_fit_counts_every_thread_and_names_the_thread_count_that_fits(memory):
    # Enough observations for many leaves of the reduction (each of at
    # least 4 (p+1) rows), so that more threads hold more of them at once.
    rng = np.random.default_rng(5)
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 30000)))
    lon = rng.uniform(-180, 180, 30000)
    y = np.sin(np.radians(lat)) + 0.1 * rng.standard_normal(30000)
    centers = (lat[:300], lon[:300], np.ones(300, dtype=int))
    fixed, per_thread = pipeline.reduction_elements(30000, 300, 1, 0.0)
    memory(8 * (fixed + 2.5 * per_thread))  # two threads fit, eight do not
    with pytest.raises(ValueError, match=r"the fit needs \d+ bytes .* for observations=30000, "
                                         r"centers=300, threads=8, more than the \d+ bytes "
                                         r".* available; threads=2 fits"):
        sphkern.fit(lat, lon, y, centers=centers, threads=8, lam=0.1)
    assert sphkern.fit(lat, lon, y, centers=centers, threads=2, lam=0.1).p == 300
    memory(8 * fixed)  # not even one thread
    with pytest.raises(ValueError, match=r"not even on one thread: ask for fewer centers"):
        sphkern.fit(lat, lon, y, centers=centers, threads=1, lam=0.1)


def test_explicit_centers_by_the_hundred_thousand_are_refused_before_the_design(memory):
    # 10^5 centers: a triangle alone is 80 GB; refused from the counts.
    memory(4 * 2**30)
    n = 100_001
    lat = np.linspace(-80, 80, n + 1)
    centers = (lat[:n - 1], np.zeros(n - 1), np.ones(n - 1, dtype=int))
    with pytest.raises(ValueError, match=r"the fit needs .* centers=100000"):
        sphkern.fit(lat, np.zeros(n + 1), np.ones(n + 1), centers=centers, lam=0.1, threads=1)


def test_a_billion_nodes_are_refused_before_the_lattice(small, memory):
    lat, lon, y, _ = small
    memory(512 * MiB)
    with pytest.raises(ValueError, match=r"choosing the centers needs .* nodes of the largest "
                                         r"level=100000000.* at most \d+ nodes a level fit"):
        sphkern.fit(lat, lon, y, levels=1, nodes=10**9)


@pytest.mark.parametrize("call, what", [
    (lambda m: m.grid(step=1e-6), "grid"),
    (lambda m: m.grid(step=0.007), "grid"),
    (lambda m: m.grid_se(step=0.05), "grid_se"),
    (lambda m: m.bands(step=0.05), "bands"),
    (lambda m: m.dataset(step=0.05, se=True), "dataset"),
    (lambda m: m.to_netcdf("never-written.nc", step=0.05), "dataset"),
])
def test_grids_are_refused_before_their_axes_naming_a_step_that_fits(small, memory, call, what,
                                                                     monkeypatch):
    *_, m = small
    memory(256 * MiB)
    # The axes are never built: np.arange would be the first allocation.
    monkeypatch.setattr(_model.np, "arange", lambda *a, **k: pytest.fail("axes were built"))
    with pytest.raises(ValueError, match=rf"^{what} needs \d+ bytes .* for nlat=\d+, nlon=\d+, "
                                         r"more than the 268435456 bytes \(0.2 GiB\) available; "
                                         r"step >= [0-9.]+ degrees fits") as refused:
        call(m)
    monkeypatch.undo()
    memory(256 * MiB)
    step = float(re.search(r"step >= ([0-9.]+)", str(refused.value)).group(1))
    if what == "grid":
        assert m.grid(step=step).size > 0  # the step proposed does fit
    assert not os.path.exists("never-written.nc")


def test_predict_counts_its_points_and_threads(small, memory):
    *_, m = small
    memory(64 * MiB)
    points = np.zeros(2_000_000)
    with pytest.raises(ValueError, match=r"predict needs .* points=2000000, centers=\d+, "
                                         r"threads=2, more than .* available; predict fewer"):
        m.predict(points, points)


def test_a_level_choice_within_its_budget_is_not_refused_after_it_is_done(memory):
    # The choice checks each round before it reduces; the count it keeps is
    # reduced and solved already, so the fit must not check it again on all
    # its threads (with the choice's arrays held) and refuse work it has done.
    rng = np.random.default_rng(8)
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 20000)))
    lon = rng.uniform(-180, 180, 20000)
    la, lo = np.radians(lat), np.radians(lon)
    y = np.sin(3 * la) * np.cos(2 * lo) + np.cos(7 * la) + 0.05 * rng.standard_normal(20000)
    memory(2 * 10**8)  # the 840 centers' fit on 8 threads would need 0.3 GB
    m = sphkern.fit(lat, lon, y, threads=8, memory_budget=15 * 10**7, warn=False)
    assert m.level_choice.stopped == "memory" and m.level_choice.levels == 3
