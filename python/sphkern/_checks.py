"""Argument checks and conversions shared by the raw and the numpy layers.

The C routines check nothing, so every check happens here, before any
array is allocated or written.  Messages name the argument and its value.

Conversions never copy an array that already has the dtype and memory
order the routine needs, and never write into a caller's array.
"""

from __future__ import annotations

import math
import numbers
import operator
import os
from typing import Callable, Mapping, Optional, Sequence, Union

try:  # at import, not during a fit: a first import loads a shared object
    import resource
except ImportError:  # pragma: no cover - not on every platform
    resource = None

import numpy as np
import numpy.typing as npt

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

#: Degrees to radians: the double nearest pi / 180, the one multiplication
#: every layer and host uses (C++ ``PI / 180.0``, R ``pi / 180``; numpy's
#: ``deg2rad`` multiplies by the same double).
RADIANS_PER_DEGREE = math.pi / 180.0

#: Latitudes in radians lie in [-LATITUDE_BOUND, LATITUDE_BOUND] (pi/2 as a double).
LATITUDE_BOUND = math.pi / 2
#: Longitudes in radians lie in [-LONGITUDE_BOUND, LONGITUDE_BOUND] (2 pi): wide
#: enough for both the [-pi, pi] and the [0, 2 pi] conventions and one turn
#: beyond, narrow enough to catch degrees passed as radians.
LONGITUDE_BOUND = 2 * math.pi


def _describe(value: object) -> str:
    if isinstance(value, np.ndarray):
        return f"array of shape {value.shape} and dtype {value.dtype}"
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


# -- scalars ---------------------------------------------------------------

def integer(name: str, value: object) -> int:
    """A Python int from an integral value (numpy integers too, not bool)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {_describe(value)}")
    return operator.index(value)


def int32(name: str, value: object) -> int:
    """An integer that fits the routines' 32-bit signed integer."""
    v = integer(name, value)
    if not INT32_MIN <= v <= INT32_MAX:
        raise ValueError(f"{name}={v} does not fit a 32-bit signed integer")
    return v


def count(name: str, value: int) -> int:
    """A count taken from an array length: it must fit the routine's int32."""
    if value > INT32_MAX:
        raise ValueError(f"{name}={value} exceeds the largest 32-bit count {INT32_MAX}")
    return value


def real(name: str, value: object) -> float:
    """A Python float from a real number (bool refused).

    An integer too large for a double (beyond about 1.8e308) is refused
    here by name rather than left to ``float()``'s anonymous OverflowError.
    """
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, got {_describe(value)}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name}={_describe(value)} is too large for a double "
                         "(largest about 1.8e308)") from None


def finite_real(name: str, value: object) -> float:
    """A finite Python float."""
    v = real(name, value)
    if not math.isfinite(v):
        raise ValueError(f"{name}={v} must be finite")
    return v


# -- sizes -------------------------------------------------------------------

def physical_memory() -> Optional[int]:
    """This machine's memory in bytes, or None where the platform does not say."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def _meminfo_available() -> Optional[int]:
    """MemAvailable of /proc/meminfo: what the kernel can hand out without
    swapping (free memory plus the caches it can drop)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


#: Address space a worker thread maps beyond the arrays it computes on: its
#: malloc arena (glibc reserves 64 MiB for each new one), its stack and the
#: BLAS library's per-thread buffer (about 100 MiB a thread measured with
#: this system's glibc and OpenBLAS).  Mapped, mostly never touched, so it
#: counts only under an address-space limit: there, a fit whose arrays fit
#: but whose threads' reservations do not would stall in the BLAS library's
#: allocation retries instead of being refused.
THREAD_ADDRESS_SPACE = 128 * 2**20


def _address_space_left() -> Optional[int]:
    """Bytes of address space this process may still map under its soft
    RLIMIT_AS (``ulimit -v``), or None when there is no such limit: the
    limit less what is mapped and less ``THREAD_ADDRESS_SPACE`` for each
    core, for the threads a fit may start."""
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    except (AttributeError, ValueError, OSError):
        return None
    if soft == resource.RLIM_INFINITY or soft < 0:
        return None
    mapped = 0
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    mapped = int(line.split()[1]) * 1024
                    break
    except (OSError, ValueError, IndexError):
        pass
    # The cores as _parallel.default_threads counts them (this module sits
    # below it in the package's layers).
    try:
        cores = max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        cores = max(1, os.cpu_count() or 1)
    return max(0, soft - mapped - THREAD_ADDRESS_SPACE * cores)


def available_memory() -> Optional[int]:
    """Bytes this process can allocate now, or None where nothing says.

    The smaller of the memory the system has available (``MemAvailable``
    of /proc/meminfo; psutil's figure, or else the physical memory, where
    there is no /proc) and the address space left under ``RLIMIT_AS``.
    Other processes use the machine too: what is available, not what is
    installed, decides whether an allocation can succeed.
    """
    memory = _meminfo_available()
    if memory is None:
        try:
            import psutil
            memory = int(psutil.virtual_memory().available)
        except Exception:  # psutil absent, or it cannot tell
            memory = physical_memory()
    left = _address_space_left()
    if left is not None:
        memory = left if memory is None else min(memory, left)
    return memory


def gib(nbytes: float) -> str:
    """Bytes for a person: ``1288490188 bytes (1.2 GiB)``."""
    return f"{int(nbytes)} bytes ({nbytes / 2**30:.1f} GiB)"


def room_for(what: str, products: Mapping[str, int], elements: int,
             memory: Optional[int] = None, fits: Union[str, Callable[[], str]] = "") -> None:
    """Refuse a call whose arrays could not exist now, before allocating any.

    The one memory check of the package: every path that allocates in
    proportion to a caller's numbers estimates its whole allocation (its
    outputs and its work arrays, on every thread) and passes it here first.

    Parameters
    ----------
    what : str
        What the call builds, for the message.
    products : mapping of str to int
        The counts (or products of counts) that size the arrays
        (``"p*q": p * q``), for the message.
    elements : int
        float64 elements the call allocates in all (outputs and work).
    memory : int, optional
        Bytes available; default: :func:`available_memory`.
    fits : str or callable, optional
        A setting that would fit (``"step >= 0.5 fits"``), for the message;
        a callable is asked only when the call is refused.

    Raises
    ------
    ValueError
        When the call needs more bytes than are available.  The routines
        use 64-bit offsets, so products of counts beyond 2^31 are fine as
        long as the memory exists.
    """
    need = 8 * int(elements)
    memory = available_memory() if memory is None else memory
    if memory is not None and need > memory:
        sizes = ", ".join(f"{k}={v}" for k, v in products.items())
        if callable(fits):
            fits = fits()
        raise ValueError(f"{what} needs {gib(need)} for {sizes}, more than the "
                         f"{gib(memory)} available" + (f"; {fits}" if fits else ""))


def fitting_count(per_item: float, fixed: float, memory: Optional[int] = None) -> int:
    """How many items of ``per_item`` float64 elements each, beside
    ``fixed`` elements, fit the available memory (0 when none do): the
    setting a refusal proposes."""
    memory = available_memory() if memory is None else memory
    if memory is None or per_item <= 0:
        return 2**62 if memory is None or memory / 8 >= fixed else 0
    return max(0, min(2**62, int((memory / 8 - fixed) // per_item)))


def zeros(what: str, elements: int, dtype: npt.DTypeLike = np.float64) -> np.ndarray:
    """``numpy.zeros(elements)``, a failed allocation named and sized."""
    try:
        return np.zeros(elements, dtype=dtype)
    except MemoryError:
        need = elements * np.dtype(dtype).itemsize
        raise ValueError(f"{what}: cannot allocate {need} bytes "
                         f"({need / 2**30:.1f} GiB)") from None


# -- arrays of the numpy layer (converted as needed) ------------------------

def _as_array(name: str, value: npt.ArrayLike) -> np.ndarray:
    try:
        array = np.asarray(value)
    except Exception as failure:  # ragged lists and the like
        raise ValueError(f"{name} cannot be read as an array: {failure}") from None
    if array.dtype.kind not in "iuf":
        raise ValueError(f"{name} must hold real numbers, got dtype {array.dtype}")
    return array


def shaped(name: str, value: npt.ArrayLike, ndim: int) -> np.ndarray:
    """The value as an array of the given ndim, not yet converted."""
    array = _as_array(name, value)
    if array.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, got shape {array.shape}")
    return array


def same_length(names: Sequence[str], arrays: Sequence[np.ndarray]) -> int:
    """The common length of the arrays; refused when they differ."""
    lengths = [a.shape[0] for a in arrays]
    if len(set(lengths)) > 1:
        listing = ", ".join(f"{n} has {k}" for n, k in zip(names, lengths))
        joined = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]
        raise ValueError(f"{joined} must have the same length: {listing}")
    return lengths[0]


def point_list(name: str, value: npt.ArrayLike) -> np.ndarray:
    """An (n, 2) array [latitude, longitude], not yet converted."""
    array = shaped(name, value, 2)
    if array.shape[1] != 2:
        raise ValueError(f"{name} must have shape (n, 2) [latitude, longitude in degrees], "
                         f"got shape {array.shape}")
    return array


def float_vector(name: str, array: np.ndarray, finite: bool = True) -> np.ndarray:
    """float64, contiguous; the same object when it already is."""
    out = np.ascontiguousarray(array, dtype=np.float64)
    if finite and not np.isfinite(out).all():
        k = int(np.flatnonzero(~np.isfinite(out))[0])
        raise ValueError(f"{name} must be finite, got {out[k]} at index {k}")
    return out


def float_fortran(name: str, array: np.ndarray, finite: bool = True) -> np.ndarray:
    """float64 in Fortran order; the same object when it already is."""
    out = np.asfortranarray(array, dtype=np.float64)
    if finite and not np.isfinite(out).all():
        where = tuple(int(k) for k in np.argwhere(~np.isfinite(out))[0])
        raise ValueError(f"{name} must be finite, got {out[where]} at index {where}")
    return out


def int32_vector(name: str, array: np.ndarray) -> np.ndarray:
    """int32, contiguous; the same object when it already is.

    Integers outside int32 and non-integral floats are refused instead of
    being wrapped or truncated.
    """
    if array.dtype.kind == "f":
        bad = ~np.isfinite(array) | (array != np.trunc(array))
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{name} must hold integers, got {array[k]} at index {k}")
    if array.size and array.dtype != np.int32:
        low, high = array.min(), array.max()
        if low < INT32_MIN or high > INT32_MAX:
            v = low if low < INT32_MIN else high
            k = int(np.flatnonzero(array == v)[0])
            shown = f"{float(v):g}" if array.dtype.kind == "f" else str(int(v))
            raise ValueError(f"{name}[{k}]={shown} does not fit a 32-bit signed integer")
    return np.ascontiguousarray(array, dtype=np.int32)


def within(name: str, values: np.ndarray, low: float, high: float, unit: str,
           hint: str = "") -> None:
    """Refuse the first entry of a vector outside [low, high], naming it and the range."""
    if values.size == 0:
        return
    bad = (values < low) | (values > high)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name}[{k}]={values[k]!r} lies outside [{low:.17g}, "
                         f"{high:.17g}] {unit}{hint}")


def latitudes(name: str, values: np.ndarray, degrees: bool) -> None:
    """Latitudes in [-90, 90] degrees, or [-pi/2, pi/2] radians."""
    if degrees:
        within(name, values, -90.0, 90.0, "degrees")
    else:
        within(name, values, -LATITUDE_BOUND, LATITUDE_BOUND, "radians",
               " (latitudes in degrees? pass degrees=True)")


def longitudes(name: str, values: np.ndarray, degrees: bool) -> None:
    """Longitudes in [-360, 360] degrees, or [-2 pi, 2 pi] radians.

    The routines use longitudes only through their sine and cosine, so any
    value in these ranges is meaningful as it stands; they are passed on
    unwrapped (wrapping would move the last bits of the results).
    """
    if degrees:
        within(name, values, -360.0, 360.0, "degrees")
    else:
        within(name, values, -LONGITUDE_BOUND, LONGITUDE_BOUND, "radians",
               " (longitudes in degrees? pass degrees=True)")


def point_list_ranges(name: str, points: np.ndarray) -> None:
    """A point list's latitudes (column 0) in [-90, 90] and longitudes
    (column 1) in [-360, 360], degrees."""
    for column, (what, bound) in enumerate((("latitude", 90.0), ("longitude", 360.0))):
        values = points[:, column]
        bad = (values < -bound) | (values > bound)
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{name}[{k}, {column}]={values[k]!r} lies outside "
                             f"[-{bound:g}, {bound:g}]: a {what} in degrees")


def level_table(name: str, h: np.ndarray) -> None:
    """Kernel parameters in [0, 1): the kernel (1 - g)^3 / (1 - 2 g t + g^2)^(3/2)
    is identically 0 at g = 1 (with a NaN covariance diagonal) and changes
    sign beyond it."""
    if h.size == 0:
        return
    bad = ~((h >= 0.0) & (h < 1.0))
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name}[{k}]={h[k]!r} lies outside [0, 1): a level's kernel "
                         "parameter g must satisfy 0 <= g < 1")


def levels_in_table(name: str, levels: np.ndarray, m: int) -> None:
    """Levels are 1-based indices into a table of m entries."""
    if levels.size == 0:
        return
    bad = (levels < 1) | (levels > m)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name}[{k}]={int(levels[k])} lies outside the level table 1..{m} "
                         f"(len(h)={m})")


# -- arrays of the raw layer (checked, never converted) ---------------------

def raw_array(name: str, value: object, dtype: np.dtype, need: int, written: bool,
              rows: Optional[int] = None) -> np.ndarray:
    """A caller's array passed to the routine as it is.

    It must already have the routine's dtype, be contiguous (a 2-D matrix in
    Fortran order, its first dimension the leading dimension `rows`) and hold
    at least `need` elements.
    """
    if not isinstance(value, np.ndarray):
        raise ValueError(f"{name} must be a numpy array of dtype {np.dtype(dtype)}, "
                         f"got {_describe(value)}")
    if value.dtype != dtype:
        raise ValueError(f"{name} must have dtype {np.dtype(dtype)}, got {value.dtype}")
    if value.ndim >= 2 and rows is not None:
        if value.ndim != 2 or not value.flags.f_contiguous:
            raise ValueError(f"{name} must be a Fortran-ordered 2-D array (or a flat one), "
                             f"got shape {value.shape}, "
                             f"f_contiguous={value.flags.f_contiguous}")
        if value.size and value.shape[0] != max(rows, 0):
            raise ValueError(f"{name} has {value.shape[0]} rows but the routine's leading "
                             f"dimension is {max(rows, 0)}")
    elif not (value.flags.c_contiguous or value.flags.f_contiguous):
        raise ValueError(f"{name} must be contiguous, got strides {value.strides}")
    if value.size < need:
        raise ValueError(f"{name} holds {value.size} elements but the counts need {need}")
    if written and not value.flags.writeable:
        raise ValueError(f"{name} is written by the routine but is read-only")
    return value
