"""The Python blocks of the README and of the pages in docs/ whose output
the text states run exactly as written and print what the text says.
(tests/readme/run_snippets.py runs every block of every page; here the
printed results are checked.)"""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest


ROOT = Path(__file__).resolve().parents[2]
PYTHON_DIR = ROOT / "python"


def python_blocks(page, section):
    """The python blocks of one section (a heading and what follows it, up
    to the next heading of the same or a higher level) of a page."""
    lines = (ROOT / page).read_text().splitlines()
    level = len(section) - len(section.lstrip("#"))
    start = lines.index(section)
    end, fenced = len(lines), False
    for k in range(start + 1, len(lines)):
        if lines[k].startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,%d} " % level, lines[k]):
            end = k
            break
    return re.findall(r"```python\n(.*?)```", "\n".join(lines[start:end]) + "\n", re.S)


def quick_start(out):
    # The model's one-line summary, then the values and standard errors at
    # two places, which must be the field's there to about its noise.
    lines = out.splitlines()
    # (the level count is the default level choice's: 3 on this field)
    assert re.match(r"<sphkern\.FittedModel 'value': 5000 observations, \d+ centers in 3 levels"
                    r" .*\(GCV\)", lines[0]), lines[0]
    value, se = np.array([float(v) for v in re.findall(r"-?\d+\.\d+(?:e[-+]?\d+)?", lines[1])]).reshape(2, 2)
    lat, lon = np.radians([48.1, -33.9]), np.radians([11.6, 18.4])
    truth = np.sin(lat) + np.cos(lat) * np.cos(2 * lon)
    assert np.all(np.abs(value - truth) < 0.05), (value, truth)
    assert np.all((0 < se) & (se < 0.05)), se


def numpy_layer(out):
    lines = out.splitlines()
    error = float(re.match(r"map \(180, 360\), RMS error (\S+)$", lines[0]).group(1))
    assert error < 1e-3
    assert lines[1:] == ["marks [1 1 0] taken by the nodes [0 1]", "cleared [0 0 0]"]


@pytest.mark.parametrize("page, section, check", [
    ("README.md", "## Quick start", quick_start),
    ("docs/python.md", "## The routines with a numpy face", numpy_layer),
], ids=["readme-quick-start", "python-numpy-layer"])
def test_a_page_s_python_block_runs_and_prints_what_the_page_says(tmp_path, page, section, check):
    blocks = python_blocks(page, section)
    assert blocks, f"no python block in the section {section!r} of {page}"
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    script = tmp_path / "snippet.py"
    script.write_text(blocks[0])
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    check(run.stdout)
