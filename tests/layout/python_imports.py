"""Which way the Python package's imports run, and a check that they still do.

    front ends    __init__  __main__ (the command line)  _cluster  dask
        |
    model         _model (fit, FittedModel)  estimator
        |
    outputs       _io  _plot  _labelled  model_selection
        |         (they take a model as an argument, never import one)
    pipeline      _inputs  pipeline (and its old name _pipeline)  _resolution
        |
    numpy layer   _api
        |
    library       _checks  _loader  raw  _lapack  _parallel

A module may import the modules of the layers below its own, and those of
its own layer listed before it in LAYERS; never one above, nor a later one
of its layer, so the imports form no cycle.  Every import of the package's
own modules stands at the top of its module: an import inside a function
is how a cycle hides, and is refused (the one exception is the loader's
``_installed``, a file the install writes, which a source tree lacks).
No module but ``__init__`` imports the package itself.  Every module of
the package must be in LAYERS: a new one is placed there, and in the
layers of ``docs/python-layers.md``.

Run as ``python3 python_imports.py <the package's folder>``; fails naming
the file and line of each import against the order.
"""

import ast
import sys
from pathlib import Path

LAYERS = [
    ("library", ["_checks", "_loader", "raw", "_lapack", "_parallel"]),
    ("numpy layer", ["_api"]),
    ("pipeline", ["_inputs", "pipeline", "_pipeline", "_resolution"]),
    ("outputs", ["_io", "_plot", "_labelled", "model_selection"]),
    ("model", ["_model", "estimator"]),
    ("front ends", ["__main__", "_cluster", "dask", "__init__"]),
]

#: Written by the install rule of python/CMakeLists.txt; imported by the
#: loader where it exists (an optional file, not a module of the tree).
GENERATED = {"_installed"}

RANK = {m: k for k, m in enumerate(m for _, modules in LAYERS for m in modules)}
LAYER = {m: name for name, modules in LAYERS for m in modules}


def imported(node: ast.AST, package: str, modules) -> list:
    """The package's own modules an import statement names ("" for the
    package itself: a name of it that is not a module, as in
    ``from . import fit``)."""
    def of(names):
        return [n if n in modules or n in GENERATED else "" for n in names]

    if isinstance(node, ast.ImportFrom):
        if node.level == 1 and node.module is None:      # from . import x, y
            return of(a.name for a in node.names)
        if node.level == 1:                              # from .x import y
            return [node.module.split(".")[0]]
        if node.level == 0 and node.module and node.module.split(".")[0] == package:
            parts = node.module.split(".")
            return [parts[1]] if len(parts) > 1 else of(a.name for a in node.names)
        return []
    if isinstance(node, ast.Import):
        return [a.name.split(".")[1] if "." in a.name else ""
                for a in node.names if a.name.split(".")[0] == package]
    return []


def top_level(tree: ast.Module):
    """The statements at module level, through the ``if``/``try`` blocks
    that run at import."""
    stack = list(tree.body)
    while stack:
        node = stack.pop(0)
        yield node
        if isinstance(node, (ast.If, ast.Try)):
            for field in ("body", "orelse", "finalbody"):
                stack.extend(getattr(node, field, []))
            for handler in getattr(node, "handlers", []):
                stack.extend(handler.body)


def check(folder: Path):
    package = folder.name
    faults = []
    modules = sorted(p.stem for p in folder.glob("*.py"))
    for name in modules:
        if name not in RANK:
            faults.append(f"{folder / (name + '.py')}: the module {name} has no layer: place it "
                          "in LAYERS of tests/layout/python_imports.py and in "
                          "docs/python-layers.md")
    for name in modules:
        if name not in RANK:
            continue
        path = folder / f"{name}.py"
        tree = ast.parse(path.read_text(), str(path))
        at_top = set(map(id, top_level(tree)))
        for node in ast.walk(tree):
            for target in imported(node, package, modules):
                where = f"{path}:{node.lineno}"
                if target in GENERATED:
                    continue
                if target == "":
                    if name != "__init__":
                        faults.append(f"{where}: {name} imports the package itself; import the "
                                      "module that owns the name")
                    continue
                if target not in RANK:
                    faults.append(f"{where}: {name} imports {target}, which has no layer")
                    continue
                if id(node) not in at_top:
                    faults.append(f"{where}: {name} imports {target} inside a function or "
                                  "class: move it to the top of the module (an import hidden "
                                  "there is how a cycle hides)")
                if RANK[target] >= RANK[name]:
                    faults.append(f"{where}: {name} ({LAYER[name]}) imports {target} "
                                  f"({LAYER[target]}), which is above it or after it in its "
                                  "layer")
    return faults


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: python3 python_imports.py <the package's folder>", file=sys.stderr)
        return 2
    faults = check(Path(argv[1]))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} import(s) against the package's layers", file=sys.stderr)
        return 1
    print(f"the imports of {Path(argv[1]).name} follow its {len(LAYERS)} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
