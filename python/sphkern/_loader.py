"""Finding and loading libsphkern with ctypes.

The shared library is looked for, in this order:

1. the path in the environment setting ``SPHKERN_LIBRARY`` (when it is set,
   nothing else is tried: a setting that points at nothing is an error, not
   a reason to pick up some other copy);
2. the package folder itself (``libsphkern.so.0`` or ``libsphkern.so`` next
   to this file), for a package that ships its own copy;
3. the library directory of the install prefix, when ``cmake --install``
   installed this package together with the library (its location relative
   to the package is recorded at install time in ``_installed.py``);
4. the build trees of the source checkout this package sits in
   (``build/default`` and ``build/native`` beside ``python/``);
5. the system's dynamic loader, by the SONAME ``libsphkern.so.0``
   (``LD_LIBRARY_PATH``, the ldconfig cache).

When none loads, :class:`LibraryNotFoundError` lists every place tried and
why each failed.
"""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import Callable, Iterable, List, Mapping, Optional, Tuple

ENVIRONMENT_SETTING = "SPHKERN_LIBRARY"
SONAME = "libsphkern.so.0"
LIBRARY_NAMES = (SONAME, "libsphkern.so")
BUILD_TREES = ("build/default", "build/native")

_PACKAGE_DIR = Path(__file__).resolve().parent

_dp = ctypes.POINTER(ctypes.c_double)
_ip = ctypes.POINTER(ctypes.c_int32)

# Argument types of the seven routines, in the order of the C header.  Every
# argument is an address: 'd' a double array or scalar, 'i' an int32 one.
_SIGNATURES = {
    "ls_": "ddddddd" "idiii",
    "ridge_": "ddddddd" "idiiid",
    "cov_": "ddddddddddiii",
    "sbf_": "dddddddddddddd" "iidiiiii",
    "disboun_": "dddddiddd" "iiii",
    "sedisboun_": "dddddiddd" "iiii",
    "seselc_": "ddddiddd" "iii",
}
_ARGUMENT_COUNTS = {"ls_": 12, "ridge_": 13, "cov_": 13, "sbf_": 22,
                    "disboun_": 13, "sedisboun_": 13, "seselc_": 11}


class LibraryNotFoundError(OSError):
    """libsphkern could not be loaded from any of the places looked at."""

    def __init__(self, attempts: List[Tuple[str, str]]):
        self.attempts = attempts
        lines = ["sphkern: could not load the shared library libsphkern; looked in:"]
        lines += [f"  - {where}: {why}" for where, why in attempts]
        lines.append(
            f"Build it (cmake --workflow --preset default) or set {ENVIRONMENT_SETTING} "
            "to the path of libsphkern.so.")
        super().__init__("\n".join(lines))


def _installed_library() -> Optional[Path]:
    try:
        from . import _installed  # written by the install rule of python/CMakeLists.txt
    except ImportError:
        return None
    location = Path(_installed.LIBRARY)
    if not location.is_absolute():
        location = Path(os.path.normpath(_PACKAGE_DIR / location))
    return location


def candidates(environ: Mapping[str, str] = os.environ,
               package_dir: Path = _PACKAGE_DIR) -> List[Tuple[str, str]]:
    """The places to try, in order, each as (description, path or name)."""
    setting = environ.get(ENVIRONMENT_SETTING)
    if setting:
        return [(f"{ENVIRONMENT_SETTING}={setting}", setting)]
    places = [(f"package folder {package_dir / name}", str(package_dir / name))
              for name in LIBRARY_NAMES]
    installed = _installed_library() if package_dir == _PACKAGE_DIR else None
    if installed is not None:
        places.append((f"install prefix library {installed}", str(installed)))
    checkout = package_dir.parent.parent
    for tree in BUILD_TREES:
        path = checkout / tree / "libsphkern.so"
        places.append((f"build tree {path}", str(path)))
    places.append((f"system dynamic loader, name {SONAME}", SONAME))
    return places


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, kinds in _SIGNATURES.items():
        assert len(kinds) == _ARGUMENT_COUNTS[name], name
        routine = getattr(lib, name)
        routine.argtypes = [_dp if kind == "d" else _ip for kind in kinds]
        routine.restype = None
    return lib


def _try_load(places: Iterable[Tuple[str, str]],
              loader: Callable[[str], ctypes.CDLL]) -> Tuple[ctypes.CDLL, str]:
    attempts: List[Tuple[str, str]] = []
    for where, path in places:
        is_bare_name = os.sep not in path
        if not is_bare_name and not os.path.exists(path):
            attempts.append((where, "no such file"))
            continue
        try:
            lib = loader(path)
        except OSError as failure:
            attempts.append((where, f"cannot be loaded ({failure})"))
            continue
        missing = [name for name in _SIGNATURES if not hasattr(lib, name)]
        if missing:
            attempts.append((where, f"loads but lacks {', '.join(missing)}"))
            continue
        return lib, path
    raise LibraryNotFoundError(attempts)


_lock = threading.Lock()
_loaded: Optional[Tuple[ctypes.CDLL, str]] = None


def library() -> ctypes.CDLL:
    """The loaded library (loaded on first use), with argument types declared."""
    return _load()[0]


def library_path() -> str:
    """Where the loaded library came from (a path, or the SONAME for the system loader)."""
    return _load()[1]


def _load() -> Tuple[ctypes.CDLL, str]:
    global _loaded
    with _lock:
        if _loaded is None:
            lib, path = _try_load(candidates(), ctypes.CDLL)
            _loaded = (_declare(lib), path)
        return _loaded
