"""Finding the library: the setting, the package folder, the install
prefix, the build tree, the system loader, and the message when none loads."""

import ctypes
import ctypes.util
import os
import pickle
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


def test_a_setting_is_the_only_place_tried(tmp_path):
    places = _loader.candidates({"SPHKERN_LIBRARY": str(tmp_path / "nope.so")})
    assert places == [(f"SPHKERN_LIBRARY={tmp_path / 'nope.so'}", str(tmp_path / "nope.so"))]
    with pytest.raises(sphkern.LibraryNotFoundError, match="nope.so: no such file"):
        _loader._try_load(places, ctypes.CDLL)


def test_without_a_setting_every_place_is_listed_in_the_error(tmp_path):
    package = tmp_path / "python" / "sphkern"
    package.mkdir(parents=True)
    places = _loader.candidates({}, package_dir=package)
    with pytest.raises(sphkern.LibraryNotFoundError) as failure:
        _loader._try_load(places, lambda path: (_ for _ in ()).throw(OSError("refused")))
    message = str(failure.value)
    for expected in (f"package folder {package}", str(package / "libsphkern.so.0"),
                     str(tmp_path / "build" / "default" / "libsphkern.so"),
                     str(tmp_path / "build" / "native" / "libsphkern.so"),
                     "system dynamic loader, name libsphkern.so.0", "SPHKERN_LIBRARY"):
        assert expected in message
    assert "refused" in message              # the system loader's own reason
    # The error crosses process boundaries (a Dask worker's, to its client)
    # whole: the same message and attempts after pickling.
    again = pickle.loads(pickle.dumps(failure.value))
    assert type(again) is sphkern.LibraryNotFoundError
    assert str(again) == message and again.attempts == failure.value.attempts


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
    tomllib = pytest.importorskip("tomllib")
    cmake = (REPO / "CMakeLists.txt").read_text()
    assert re.search(r"project\(sphkern VERSION (\S+)", cmake).group(1) == sphkern.__version__
    project = tomllib.loads((REPO / "python" / "pyproject.toml").read_text())
    assert "version" not in project["project"] and project["project"]["dynamic"] == ["version"]
    assert project["tool"]["setuptools"]["dynamic"]["version"] == {"attr": "sphkern.__version__"}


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
