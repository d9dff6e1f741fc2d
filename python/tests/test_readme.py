"""The README's Python snippets run exactly as written and print what the
README says they print."""

import os
import re
import subprocess
import sys
from pathlib import Path


README = Path(__file__).resolve().parents[2] / "README.md"
PYTHON_DIR = README.parent / "python"


def python_blocks(section):
    text = README.read_text()
    start = text.index(section)
    end = text.find("\n## ", start)
    return re.findall(r"```python\n(.*?)```", text[start:end if end > 0 else None], re.S)


def test_the_from_python_snippet_runs_and_prints_its_results(tmp_path):
    blocks = python_blocks("### From Python")
    assert blocks, "no python block in the README's From Python section"
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    for k, block in enumerate(blocks):
        script = tmp_path / f"snippet{k}.py"
        script.write_text(block)
        run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        if k == 0:
            lines = run.stdout.splitlines()
            error = float(re.match(r"map \(180, 360\), RMS error (\S+)$", lines[0]).group(1))
            assert error < 1e-3
            assert lines[1:] == ["marks [1 1 0] taken by the nodes [0 1]", "cleared [0 0 0]"]
