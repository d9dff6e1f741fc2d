"""pip install of the package from a clean clone, offline, as a user does it.

usage: pip_install.py CHECKOUT LIBRARY

CHECKOUT is cloned (its committed state) into a temporary folder, and the
clone installed with ``pip install --no-build-isolation --no-index`` into
three fresh virtual environments made with --system-site-packages (Debian's
numpy, scipy, setuptools and wheel): from the top (``.[all]``, every extra
satisfied by Debian's packages), from ``./python``, and from the source
distribution that ``setup.py sdist`` makes at the top.  Then:

- the clone holds no file that was not in it before (tracked or ignored);
- each installed package carries the library, py.typed and every module of
  python/sphkern;
- with the clone removed and no setting, each venv's ``sphkern.fit`` runs on
  the shared fixture, loads the package's own copy of the library, and gives
  the bits the same fit gives with LIBRARY (the CMake build's library) under
  the checkout's own package;
- a SPHKERN_LIBRARY setting does not displace the package's own copy, and
  says so.

Run by CTest (python.pip_install); about 20 seconds.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

PYTHON = sys.executable
GIT = shutil.which("git") or "git"
FIT = """
import json, sys
import numpy as np
import sphkern
data = np.genfromtxt(sys.argv[1], delimiter=",", names=True)
model = sphkern.fit(data["lat_deg"], data["lon_deg"], data["value"], levels=2, threads=2)
print(json.dumps({"file": sphkern.__file__, "library": sphkern.library_path(),
                  "coef": model.coef.tobytes().hex(), "mean": float(model.mean).hex()}))
"""


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"FAILED ({result.returncode}): {' '.join(map(str, command))}\n"
                 f"{result.stdout}\n{result.stderr}")
    return result


def clean_environment():
    # Nothing that points the package or pip elsewhere: no library setting,
    # no loader path, no extra index or wheel folder.
    drop = ("SPHKERN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "PIP_FIND_LINKS",
            "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def install(venv: Path, target: str, clone: Path) -> float:
    start = time.monotonic()
    run([PYTHON, "-m", "venv", "--system-site-packages", str(venv)], env=clean_environment())
    run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", "--no-index",
         target], cwd=str(clone), env=clean_environment())
    return time.monotonic() - start


def main(checkout: Path, library: Path) -> None:
    with tempfile.TemporaryDirectory(prefix="sphkern-pip-test-") as scratch:
        scratch = Path(scratch)
        clone = scratch / "clone"
        run([GIT, "clone", "--quiet", "--no-hardlinks", str(checkout), str(clone)])
        before = run([GIT, "status", "--porcelain", "--ignored"], cwd=str(clone)).stdout
        modules = sorted(p.relative_to(clone / "python").as_posix()
                         for p in (clone / "python" / "sphkern").rglob("*.py"))
        run([PYTHON, "setup.py", "-q", "sdist", "-d", str(scratch / "dist")], cwd=str(clone),
            env=clean_environment())
        sdist = next((scratch / "dist").glob("sphkern-*.tar.gz"))
        routes = {"root": ".[all]", "python": "./python", "sdist": str(sdist)}
        with ThreadPoolExecutor(len(routes)) as pool:
            times = dict(zip(routes, pool.map(
                lambda r: install(scratch / f"venv-{r}", routes[r], clone), routes)))
        for route, seconds in times.items():
            print(f"pip install {routes[route]}: venv and install in {seconds:.1f} s")

        after = run([GIT, "status", "--porcelain", "--ignored"], cwd=str(clone)).stdout
        assert after == before, f"pip left files in the clone:\n{after}"

        fixture = clone / "tests" / "fixtures" / "fit_small.csv"
        data = scratch / "fit_small.csv"
        shutil.copyfile(fixture, data)
        env = clean_environment()
        reference = run([PYTHON, "-c", FIT, str(data)], cwd=str(clone / "python"),
                        env=dict(env, SPHKERN_LIBRARY=str(library))).stdout
        shutil.rmtree(clone)

        expected = json.loads(reference)
        for route in routes:
            venv = scratch / f"venv-{route}"
            site = next(venv.glob("lib/python3*/site-packages"))
            package = site / "sphkern"
            installed = sorted(p.relative_to(site).as_posix() for p in package.rglob("*.py"))
            assert installed == modules, f"{route}: modules {installed} != {modules}"
            for name in ("py.typed", "libsphkern.so.0"):
                assert (package / name).is_file(), f"{route}: no {name} in {package}"
            got = json.loads(run([str(venv / "bin" / "python"), "-c", FIT, str(data)],
                                 cwd=str(scratch), env=env).stdout)
            assert got["file"] == str(package / "__init__.py"), got["file"]
            assert got["library"] == str(package / "libsphkern.so.0"), got["library"]
            assert (got["coef"], got["mean"]) == (expected["coef"], expected["mean"]), \
                f"{route}: the fit's bits differ from the CMake build's library"
            shown = run([str(venv / "bin" / "python"), "-c", FIT, str(data)], cwd=str(scratch),
                        env=dict(env, SPHKERN_LIBRARY=str(library)))
            assert json.loads(shown.stdout)["library"] == got["library"]
            assert f"SPHKERN_LIBRARY={library} is not used" in shown.stderr, shown.stderr
            run([str(venv / "bin" / "sphkern"), "--help"], cwd=str(scratch), env=env)
        print(f"pip install: {', '.join(routes.values())} from a clean clone: the package's own "
              f"library, the CMake build's bits, no file left in the clone")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    main(Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve())
