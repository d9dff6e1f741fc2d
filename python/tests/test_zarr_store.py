# DaskFit.to_zarr: what it may replace (only its own stores) and how (the
# old store whole until the new one is complete).  Each step of a
# replacement is interrupted by kill -9 of a child process, stopped there
# deterministically through the module's step hook.
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

dask = pytest.importorskip("dask", reason="python3-dask is not installed")
xr = pytest.importorskip("xarray", reason="python3-xarray is not installed")
pytest.importorskip("zarr", reason="python3-zarr is not installed")
import sphkern.dask as sd  # noqa: E402

pytestmark = pytest.mark.pipeline

PYTHON_DIR = str(Path(__file__).resolve().parents[1])

# The child's fit: the same data and chunks as fitted() below, so the same bits.
FIT = """
import numpy as np, sphkern.dask as sd
rng = np.random.default_rng(3)
lat = np.degrees(np.arcsin(rng.uniform(-1, 1, 600)))
lon = rng.uniform(-180, 180, 600)
y = np.sin(np.radians(lat)) + 0.1 * rng.standard_normal(600)
model = sd.fit(lat, lon, y, levels=1, nodes=12, chunk_rows=200, lam=0.5)
"""
OLD_STEP, NEW_STEP = 30.0, 20.0


@pytest.fixture(scope="module")
def fitted():
    space = {}
    exec(FIT, space)
    return space["model"]


def _child(path, stop, exchange=True):
    """to_zarr(path, NEW_STEP) in a child that kills itself with SIGKILL at
    the step ``stop``."""
    code = (f"import os, signal, sys\nsys.path.insert(0, {PYTHON_DIR!r})\n{FIT}\n"
            f"def stop(step):\n    if step == {stop!r}:\n        os.kill(os.getpid(), signal.SIGKILL)\n"
            f"from sphkern import _io\n_io._zarr_step = stop\n"
            + ("" if exchange else "_io._exchange = lambda a, b: False\n")
            + f"model.to_zarr({str(path)!r}, {NEW_STEP})\n")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)


def _whole(path, model):
    """The step of the store at path, after checking every value it holds
    against the model's own grid of that step."""
    with xr.open_zarr(path) as back:
        step = float(back["lat"].values[1] - back["lat"].values[0])
        assert np.array_equal(back[model.name].values, model.grid(step).values)
        assert np.array_equal(back["center_coef"].values, model.coef)
    return step


def test_a_path_this_package_did_not_write_is_never_replaced(fitted, tmp_path):
    folder = tmp_path / "results"
    folder.mkdir()
    (folder / "notes.txt").write_text("my notes")
    empty = tmp_path / "empty"
    empty.mkdir()
    plain = tmp_path / "data.zarr"
    plain.write_text("a file")
    foreign = tmp_path / "foreign.zarr"  # a zarr store, but not one of ours
    xr.Dataset({"a": ("x", np.arange(3.0))}).to_zarr(foreign)
    for path, what in ((folder, "folder"), (empty, "folder"), (plain, "file"),
                       (foreign, "folder")):
        with pytest.raises(ValueError, match=rf"{path} exists and is a {what} this package did "
                                             "not write .* never replaced or deleted"):
            fitted.to_zarr(path, OLD_STEP)
    assert (folder / "notes.txt").read_text() == "my notes" and not any(empty.iterdir())
    assert plain.read_text() == "a file" and xr.open_zarr(foreign)["a"].size == 3
    # Its own store it replaces, and it is marked as its own.
    store = tmp_path / "fit.zarr"
    fitted.to_zarr(store, OLD_STEP)
    fitted.to_zarr(store, NEW_STEP)
    assert _whole(store, fitted) == NEW_STEP
    assert json.loads((store / ".zattrs").read_text())["sphkern_store"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["results", "empty", "data.zarr", "foreign.zarr", "fit.zarr"])


@pytest.mark.parametrize("stop, exchange, found", [
    ("new-begun", True, OLD_STEP),      # the new store half written beside the old
    ("new-written", True, OLD_STEP),    # complete, not yet swapped in
    ("swapped", True, NEW_STEP),        # swapped, the old one not yet deleted
    ("old-removing", True, NEW_STEP),   # the old one partly deleted
    ("old-moved", False, None),         # no exchange: between the two renames
])
def test_kill_at_any_step_leaves_the_old_or_the_new_store_whole(fitted, tmp_path, stop,
                                                                exchange, found):
    store = tmp_path / "fit.zarr"
    fitted.to_zarr(store, OLD_STEP)
    run = _child(store, stop, exchange)
    assert run.returncode == -signal.SIGKILL, run.stderr
    leftovers = [p for p in tmp_path.iterdir() if p.name != "fit.zarr"]
    assert leftovers and all(p.name.startswith(".fit.zarr.sphkern-") for p in leftovers)
    if found is None:
        # The one instant without a store at the path: the old one is whole
        # under its -old- name, the new one whole under its -new- name.
        assert not store.exists()
        steps = sorted(_whole(p, fitted) for p in leftovers)
        assert steps == [NEW_STEP, OLD_STEP]
    else:
        assert _whole(store, fitted) == found
    # The next write cleans up what the dead process left, and only that.
    (tmp_path / "mine.txt").write_text("keep")
    fitted.to_zarr(store, NEW_STEP)
    assert _whole(store, fitted) == NEW_STEP
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fit.zarr", "mine.txt"]
