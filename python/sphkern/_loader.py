"""Finding and loading libsphkern with ctypes.

The shared library is looked for, in this order:

1. the package's own copy: ``libsphkern.so.0`` in the package folder, where
   ``pip install`` puts the library it builds, or the library that
   ``cmake --install`` installed together with this package (its location
   relative to the package is recorded at install time in ``_installed.py``);
2. the path in the environment setting ``SPHKERN_LIBRARY``, for a package
   without a copy of its own (the checkout's python/sphkern); when it is set,
   nothing after it is tried: a setting that points at nothing is an error,
   not a reason to pick up some other copy;
3. the system's dynamic loader, by the SONAME ``libsphkern.so.0``
   (``LD_LIBRARY_PATH``, the ldconfig cache);
4. when the package is the checkout's python/sphkern, the checkout's build
   folders: ``build/default`` (the tests' build), ``build/demo`` (the demo's)
   and ``build/native``.

When none loads, :class:`LibraryNotFoundError` lists the places tried, why
each failed, and the command that builds the library.
"""

from __future__ import annotations

import ctypes
import os
import threading
import warnings
from pathlib import Path
from typing import Callable, Iterable, List, Mapping, Optional, Tuple

import numpy as np

ENVIRONMENT_SETTING = "SPHKERN_LIBRARY"
SONAME = "libsphkern.so.0"
BUILD_TREES = ("build/default", "build/demo", "build/native")

_PACKAGE_DIR = Path(__file__).resolve().parent



def _array_argument(dtype: type, element: type) -> type:
    """The ctypes argument type of an array of ``dtype``: numpy's ndpointer,
    so that ctypes itself refuses an array of another element type (sizes,
    order and writability are checked by sphkern.raw before the call).  A
    ctypes pointer to ``element`` is let through as it is, for callers that
    hand the routine an address they computed."""
    array = np.ctypeslib.ndpointer(dtype=dtype)
    pointer = ctypes.POINTER(element)

    class ArrayArgument(array):  # type: ignore[misc, valid-type]
        @classmethod
        def from_param(cls, value: object) -> object:
            if isinstance(value, pointer):
                return value
            return array.from_param(value)

    ArrayArgument.__name__ = f"{np.dtype(dtype).name}_array"
    return ArrayArgument


# Argument types of the seven routines, in the order of the C header.  Every
# argument is an address: arrays are numpy arrays (or ctypes pointers of the
# element type), scalars are passed by reference to a ctypes double or int32.
F64_ARRAY = _array_argument(np.float64, ctypes.c_double)
I32_ARRAY = _array_argument(np.int32, ctypes.c_int32)
F64_REF = ctypes.POINTER(ctypes.c_double)
I32_REF = ctypes.POINTER(ctypes.c_int32)

_A, _L, _D, _I = F64_ARRAY, I32_ARRAY, F64_REF, I32_REF
ARGUMENT_TYPES = {
    # x kern clat clon olat olon cosw lev h p q m
    "ls_": (_A, _A, _A, _A, _A, _A, _A, _L, _A, _I, _I, _I),
    # as ls_, then lambda
    "ridge_": (_A, _A, _A, _A, _A, _A, _A, _L, _A, _I, _I, _I, _D),
    # cv cvu cosw dfac kern lat lon h hrow hscan lev n m
    "cov_": (_A, _A, _A, _D, _A, _A, _A, _A, _D, _D, _L, _I, _I),
    # fld wsum fldlast cphi wsumlast phi wphi glat glon clat clon cosw coef clast
    # lev wt h nlon nlat nc lhi llo
    "sbf_": (_A, _A, _D, _A, _D, _A, _A, _A, _A, _A, _A, _A, _A, _D,
             _L, _L, _A, _I, _I, _I, _I, _I),
    # pts bnd cosw dist dmin mark bcolat blon radius inear n nb code
    "disboun_": (_A, _A, _A, _A, _D, _L, _D, _D, _D, _I, _I, _I, _I),
    "sedisboun_": (_A, _A, _A, _A, _D, _L, _D, _D, _D, _I, _I, _I, _I),
    # pts bnd cosw dist mark bcolat bnlon radius n nb code
    "seselc_": (_A, _A, _A, _A, _L, _D, _D, _D, _I, _I, _I),
}


class LibraryNotFoundError(OSError):
    """libsphkern could not be loaded from any of the places looked at."""

    def __init__(self, attempts: List[Tuple[str, str]], hint: Optional[str] = None):
        self.attempts = attempts
        self.hint = hint if hint is not None else build_hint(None)
        lines = ["sphkern: could not load the shared library libsphkern; looked in:"]
        lines += [f"  - {where}: {why}" for where, why in attempts]
        lines.append(self.hint)
        super().__init__("\n".join(lines))

    def __reduce__(self):
        # Rebuilt from the attempts, not from the message: a Dask worker's
        # error has to cross to the client by pickling, and the default
        # (the class called with the message) would take the message for
        # the list of attempts.
        return type(self), (self.attempts, self.hint)


def checkout_of(package_dir: Path) -> Optional[Path]:
    """The source checkout whose python/sphkern ``package_dir`` is, or None
    for an installed package (whose neighbours are no build folders)."""
    root = package_dir.parent.parent
    if (package_dir.parent.name == "python" and (root / "CMakeLists.txt").is_file()
            and (root / "src").is_dir()):
        return root
    return None


def build_hint(checkout: Optional[Path]) -> str:
    """The cheapest way to a library this package finds."""
    if checkout is not None:
        return (f"Build it with `cmake --workflow --preset demo` in {checkout} (a few seconds; "
                f"the library lands in build/demo), or point {ENVIRONMENT_SETTING} at a "
                f"{SONAME}.")
    return ("Install sphkern with its library: `pip install --no-build-isolation DIR`, DIR a "
            f"checkout of sphkern's sources; or point {ENVIRONMENT_SETTING} at a {SONAME}.")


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
    """The places to try, in order (see the module's description).

    Parameters
    ----------
    environ : mapping, optional
        The environment to read ``SPHKERN_LIBRARY`` from.
    package_dir : Path, optional
        The package folder the other places are relative to.

    Returns
    -------
    list of (str, str)
        (description, path or name) pairs.
    """
    own = package_dir / SONAME
    places = [(f"the package's own copy {own}", str(own))]
    installed = _installed_library() if package_dir == _PACKAGE_DIR else None
    if installed is not None:
        places.append((f"the library installed with the package {installed}", str(installed)))
    setting = environ.get(ENVIRONMENT_SETTING)
    if setting:
        return places + [(f"{ENVIRONMENT_SETTING}={setting}", setting)]
    places.append((f"system dynamic loader, name {SONAME}", SONAME))
    checkout = checkout_of(package_dir)
    if checkout is not None:
        for tree in BUILD_TREES:
            path = checkout / tree / SONAME
            places.append((f"build folder {path}", str(path)))
    return places


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, types in ARGUMENT_TYPES.items():
        routine = getattr(lib, name)
        routine.argtypes = list(types)
        routine.restype = None
    return lib


def _try_load(places: Iterable[Tuple[str, str]],
              loader: Callable[[str], ctypes.CDLL],
              hint: Optional[str] = None) -> Tuple[ctypes.CDLL, str]:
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
        missing = [name for name in ARGUMENT_TYPES if not hasattr(lib, name)]
        if missing:
            attempts.append((where, f"loads but lacks {', '.join(missing)}"))
            continue
        return lib, path
    raise LibraryNotFoundError(attempts, hint)


_lock = threading.Lock()
_loaded: Optional[Tuple[ctypes.CDLL, str]] = None


def library() -> ctypes.CDLL:
    """The loaded library, with the routines' argument types declared.

    Returns
    -------
    ctypes.CDLL
        Loaded on first use, from the first place that works (see the
        module's description); calls through it release the interpreter
        lock for their length.

    Raises
    ------
    LibraryNotFoundError
        When no place holds a library with the seven routines.
    """
    return _load()[0]


def library_path() -> str:
    """Where the loaded library came from.

    Returns
    -------
    str
        A path, or the SONAME when the system's loader found it.
    """
    return _load()[1]


def _load() -> Tuple[ctypes.CDLL, str]:
    global _loaded
    with _lock:
        if _loaded is None:
            lib, path = _try_load(candidates(), ctypes.CDLL, build_hint(checkout_of(_PACKAGE_DIR)))
            _loaded = (_declare(lib), path)
            setting = os.environ.get(ENVIRONMENT_SETTING)
            if setting and path != setting:
                warnings.warn(f"sphkern: {ENVIRONMENT_SETTING}={setting} is not used: the package "
                              f"carries its own library, {path}", RuntimeWarning, stacklevel=3)
        return _loaded
