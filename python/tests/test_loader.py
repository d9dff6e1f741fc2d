"""Finding the library: the package's own copy, the setting, the system
loader, the checkout's build folders, and the message when none loads."""

import ctypes
import ctypes.util
import os
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sphkern
from sphkern import _loader

ROUTINES = ("ls_", "ridge_", "cov_", "sbf_", "disboun_", "sedisboun_", "seselc_")
REPO = Path(__file__).resolve().parents[2]


def test_the_loaded_library_exports_the_seven_routines():
    lib = sphkern.library()
    for name in ROUTINES:
        assert getattr(lib, name).restype is None
    if os.environ.get("SPHKERN_LIBRARY"):
        assert sphkern.library_path() == os.environ["SPHKERN_LIBRARY"]


def _refuse(path):
    raise OSError("refused")


def _layouts(root):
    """A package folder in a checkout (python/sphkern beside CMakeLists.txt
    and src/) and one installed in a venv, under ``root``."""
    checkout = root / "checkout"
    (checkout / "src").mkdir(parents=True)
    (checkout / "CMakeLists.txt").write_text("project(sphkern)\n")
    in_checkout = checkout / "python" / "sphkern"
    installed = root / "venv" / "lib" / "python3.11" / "site-packages" / "sphkern"
    for package in (in_checkout, installed):
        package.mkdir(parents=True)
    return checkout, in_checkout, installed


def test_the_places_in_order_and_the_error_lists_only_those(tmp_path):
    checkout, in_checkout, installed = _layouts(tmp_path)
    own, system = "the package's own copy", "system dynamic loader, name libsphkern.so.0"
    cases = [
        # (package folder, environment, expected descriptions in order)
        (in_checkout, {}, [f"{own} {in_checkout / 'libsphkern.so.0'}", system]
         + [f"build folder {checkout / tree / 'libsphkern.so.0'}"
            for tree in ("build/default", "build/demo", "build/native")]),
        # An installed package has no build folders beside it.
        (installed, {}, [f"{own} {installed / 'libsphkern.so.0'}", system]),
        # A setting comes after the package's own copy and ends the list.
        (installed, {"SPHKERN_LIBRARY": str(tmp_path / "nope.so")},
         [f"{own} {installed / 'libsphkern.so.0'}", f"SPHKERN_LIBRARY={tmp_path / 'nope.so'}"]),
    ]
    for package, environ, expected in cases:
        places = _loader.candidates(environ, package_dir=package)
        assert [where for where, _ in places] == expected
        hint = _loader.build_hint(_loader.checkout_of(package))
        with pytest.raises(sphkern.LibraryNotFoundError) as failure:
            _loader._try_load(places, _refuse, hint)
        lines = str(failure.value).splitlines()
        reasons = ["cannot be loaded (refused)" if where == system else "no such file"
                   for where in expected]
        assert lines[1:-1] == [f"  - {where}: {why}" for where, why in zip(expected, reasons)]
        if package == in_checkout:
            assert lines[-1].startswith(
                f"Build it with `cmake --workflow --preset demo` in {checkout}")
        else:
            assert lines[-1].startswith("Install sphkern with its library: "
                                        "`pip install --no-build-isolation DIR`")
        # The error crosses process boundaries (a Dask worker's, to its
        # client) whole: the same message and attempts after pickling.
        again = pickle.loads(pickle.dumps(failure.value))
        assert type(again) is sphkern.LibraryNotFoundError
        assert str(again) == str(failure.value) and again.attempts == failure.value.attempts


def test_the_packages_own_copy_comes_before_the_setting(tmp_path):
    _, _, installed = _layouts(tmp_path)
    source = sphkern.library_path()
    if os.sep not in source:
        pytest.skip("the library came from the system loader, not from a file")
    shutil.copyfile(source, installed / "libsphkern.so.0")
    places = _loader.candidates({"SPHKERN_LIBRARY": str(tmp_path / "nope.so")},
                                package_dir=installed)
    assert _loader._try_load(places, ctypes.CDLL)[1] == str(installed / "libsphkern.so.0")


def test_a_file_that_is_not_a_library_or_lacks_the_routines_is_refused(tmp_path):
    junk = tmp_path / "libsphkern.so"
    junk.write_text("not a library")
    libm = ctypes.util.find_library("m")
    with pytest.raises(sphkern.LibraryNotFoundError) as failure:
        _loader._try_load([("junk", str(junk)), ("libm", libm)], ctypes.CDLL)
    assert "junk: cannot be loaded" in str(failure.value)
    assert "libm: loads but lacks ls_, ridge_" in str(failure.value)


def test_a_bad_setting_fails_at_first_use_with_the_places_tried(tmp_path):
    env = dict(os.environ, SPHKERN_LIBRARY=str(tmp_path / "missing.so"))
    code = ("import sphkern\n"
            "try:\n"
            "    sphkern.covariance([0.0], [0.0], [1], [0.5])\n"
            "except sphkern.LibraryNotFoundError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(REPO / "python"),
                         capture_output=True, text=True, check=True).stdout
    assert f"SPHKERN_LIBRARY={tmp_path / 'missing.so'}: no such file" in out


def _build_dir():
    setting = os.environ.get("SPHKERN_LIBRARY")
    for candidate in ([Path(setting).parent] if setting else []) + [REPO / "build" / "default"]:
        if (candidate / "CMakeCache.txt").exists():
            return candidate
    return None


def test_the_installed_package_finds_the_installed_library(tmp_path):
    build = _build_dir()
    if build is None:
        pytest.skip("no CMake build tree to install from")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    packages = list(prefix.glob("lib/python3*/dist-packages/sphkern/__init__.py"))
    assert len(packages) == 1, "the package is installed once, under lib/python3.X"
    # Every module of the source folder (a new one needs no install rule)
    # and py.typed, beside the file that records where the library is.
    package = packages[0].parent
    source = REPO / "python" / "sphkern"
    modules = [p.relative_to(source) for p in source.rglob("*.py")]
    assert (sorted(p.relative_to(package) for p in package.rglob("*.py"))
            == sorted([Path("_installed.py")] + modules))
    assert (package / "py.typed").is_file()
    env = {k: v for k, v in os.environ.items() if k != "SPHKERN_LIBRARY"}
    env["PYTHONPATH"] = str(packages[0].parent.parent)
    out = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import sphkern; print(sphkern.__file__); print(sphkern.library_path()); "
         "print(sphkern.design_matrix([0.1], [0.2], [0.1], [0.2], [1], [0.0]).matrix[0, 0])"],
        env=env, cwd=str(tmp_path), capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0].startswith(str(prefix))
    library = Path(out[1])
    assert library.name == "libsphkern.so.0" and library.parent.parent == prefix
    assert out[2] == "1.0"


def test_the_version_is_written_once_and_is_the_librarys():
    import re
    cmake = (REPO / "CMakeLists.txt").read_text()
    assert re.search(r"project\(sphkern VERSION (\S+)", cmake).group(1) == sphkern.__version__
    # Both ways into the build (the top's setup.py leads to python/'s) read
    # the package's version from sphkern.__version__.
    for folder in (REPO, REPO / "python"):
        out = subprocess.run([sys.executable, "setup.py", "--version"], cwd=str(folder),
                             capture_output=True, text=True, check=True).stdout
        assert out.split()[-1] == sphkern.__version__


def test_array_arguments_are_checked_for_their_element_type_by_ctypes():
    lib = sphkern.library()
    one = ctypes.c_int32(1)
    cosw, dist, mark = np.zeros(1), np.zeros(1), np.zeros(1, np.int32)
    scalars = [ctypes.c_double(0.0) for _ in range(3)]
    pts = np.zeros((1, 2), order="F")
    args = lambda pts_arg: (pts_arg, pts, cosw, dist, mark, *map(ctypes.byref, scalars),  # noqa: E731
                            ctypes.byref(one), ctypes.byref(one), ctypes.byref(one))
    with pytest.raises(ctypes.ArgumentError, match="argument 1"):
        lib.seselc_(*args(pts.astype(np.float32)))
    lib.seselc_(*args(pts))                                                  # an array
    lib.seselc_(*args(pts.ctypes.data_as(ctypes.POINTER(ctypes.c_double))))  # an address
