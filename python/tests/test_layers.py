"""The layout check of the package's imports (tests/layout/python_imports.py)
catches what it is there to catch: a tiny package with one import of each
kind it refuses, and the real package, which must pass."""

import importlib.util
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location(
    "python_imports", REPO / "tests" / "layout" / "python_imports.py")
layout = importlib.util.module_from_spec(spec)
spec.loader.exec_module(layout)


def test_each_kind_of_import_against_the_layers_is_named(tmp_path):
    package = tmp_path / "sphkern"
    package.mkdir()
    files = {
        "_checks": "import math\n",
        "raw": "from . import _checks\n",                       # down: fine
        "_api": "from . import _model\n",                       # up
        "pipeline": "def f():\n    from ._api import g\n",      # hidden in a function
        "_model": "from sphkern import fit\nfrom . import pipeline\n",  # the package itself
        "_io": "try:\n    from . import _plot\nexcept ImportError:\n    pass\n",  # later in layer
        "_plot": "",
        "_new": "",                                              # no layer
    }
    for name, text in files.items():
        (package / f"{name}.py").write_text(text)
    faults = layout.check(package)
    expected = [("_new.py", "has no layer"),
                ("_api.py:1", "imports _model (model), which is above it"),
                ("pipeline.py:2", "imports _api inside a function"),
                ("_model.py:1", "imports the package itself"),
                ("_io.py:2", "imports _plot (outputs), which is above it or after it")]
    for where, what in expected:
        assert any(where in f and what in f for f in faults), (where, what, faults)
    assert len(faults) == len(expected), faults
    assert not any("raw.py" in f for f in faults)


def test_the_package_follows_its_layers():
    assert layout.check(REPO / "python" / "sphkern") == []
