"""Argument checks and conversions shared by the raw and the numpy layers.

The C routines check nothing, so every check happens here, before any
array is allocated or written.  Messages name the argument and its value.

Conversions never copy an array that already has the dtype and memory
order the routine needs, and never write into a caller's array.
"""

from __future__ import annotations

import numbers
import operator
from typing import Any, Optional, Tuple

import numpy as np

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


def fail(message: str) -> None:
    raise ValueError(message)


def _describe(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return f"array of shape {value.shape} and dtype {value.dtype}"
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


# -- scalars ---------------------------------------------------------------

def integer(name: str, value: Any) -> int:
    """A Python int from an integral value (numpy integers too, not bool)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        fail(f"{name} must be an integer, got {_describe(value)}")
    return operator.index(value)


def int32(name: str, value: Any) -> int:
    v = integer(name, value)
    if not INT32_MIN <= v <= INT32_MAX:
        fail(f"{name}={v} does not fit a 32-bit signed integer")
    return v


def count(name: str, value: int) -> int:
    """A count taken from an array length: it must fit the routine's int32."""
    if value > INT32_MAX:
        fail(f"{name}={value} exceeds the largest 32-bit count {INT32_MAX}")
    return value


def real(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        fail(f"{name} must be a real number, got {_describe(value)}")
    return float(value)


def finite_real(name: str, value: Any) -> float:
    v = real(name, value)
    if not np.isfinite(v):
        fail(f"{name}={v} must be finite")
    return v


# -- arrays of the numpy layer (converted as needed) ------------------------

def _as_array(name: str, value: Any) -> np.ndarray:
    try:
        array = np.asarray(value)
    except Exception as failure:  # ragged lists and the like
        fail(f"{name} cannot be read as an array: {failure}")
    if array.dtype.kind not in "iuf":
        fail(f"{name} must hold real numbers, got dtype {array.dtype}")
    return array


def shaped(name: str, value: Any, ndim: int) -> np.ndarray:
    """The value as an array of the given ndim, not yet converted."""
    array = _as_array(name, value)
    if array.ndim != ndim:
        fail(f"{name} must be {ndim}-dimensional, got shape {array.shape}")
    return array


def same_length(names: Tuple[str, ...], arrays: Tuple[np.ndarray, ...]) -> int:
    lengths = [a.shape[0] for a in arrays]
    if len(set(lengths)) > 1:
        listing = ", ".join(f"{n} has {k}" for n, k in zip(names, lengths))
        joined = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]
        fail(f"{joined} must have the same length: {listing}")
    return lengths[0]


def point_list(name: str, value: Any) -> np.ndarray:
    array = shaped(name, value, 2)
    if array.shape[1] != 2:
        fail(f"{name} must have shape (n, 2) [latitude, longitude in degrees], "
             f"got shape {array.shape}")
    return array


def float_vector(name: str, array: np.ndarray, finite: bool = True) -> np.ndarray:
    """float64, contiguous; the same object when it already is."""
    out = np.ascontiguousarray(array, dtype=np.float64)
    if finite and not np.isfinite(out).all():
        k = int(np.flatnonzero(~np.isfinite(out))[0])
        fail(f"{name} must be finite, got {out[k]} at index {k}")
    return out


def float_fortran(name: str, array: np.ndarray, finite: bool = True) -> np.ndarray:
    """float64 in Fortran order; the same object when it already is."""
    out = np.asfortranarray(array, dtype=np.float64)
    if finite and not np.isfinite(out).all():
        where = tuple(int(k) for k in np.argwhere(~np.isfinite(out))[0])
        fail(f"{name} must be finite, got {out[where]} at index {where}")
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
            fail(f"{name} must hold integers, got {array[k]} at index {k}")
    if array.size and array.dtype != np.int32:
        low, high = array.min(), array.max()
        if low < INT32_MIN or high > INT32_MAX:
            v = low if low < INT32_MIN else high
            k = int(np.flatnonzero(array == v)[0])
            shown = f"{float(v):g}" if array.dtype.kind == "f" else str(int(v))
            fail(f"{name}[{k}]={shown} does not fit a 32-bit signed integer")
    return np.ascontiguousarray(array, dtype=np.int32)


def levels_in_table(name: str, levels: np.ndarray, m: int) -> None:
    if levels.size == 0:
        return
    bad = (levels < 1) | (levels > m)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        fail(f"{name}[{k}]={int(levels[k])} lies outside the level table 1..{m} "
             f"(len(h)={m})")


# -- arrays of the raw layer (checked, never converted) ---------------------

def raw_array(name: str, value: Any, dtype: np.dtype, need: int, written: bool,
              rows: Optional[int] = None) -> np.ndarray:
    """A caller's array passed to the routine as it is.

    It must already have the routine's dtype, be contiguous (a 2-D matrix in
    Fortran order, its first dimension the leading dimension `rows`) and hold
    at least `need` elements.
    """
    if not isinstance(value, np.ndarray):
        fail(f"{name} must be a numpy array of dtype {np.dtype(dtype)}, got {_describe(value)}")
    if value.dtype != dtype:
        fail(f"{name} must have dtype {np.dtype(dtype)}, got {value.dtype}")
    if value.ndim >= 2 and rows is not None:
        if value.ndim != 2 or not value.flags.f_contiguous:
            fail(f"{name} must be a Fortran-ordered 2-D array (or a flat one), "
                 f"got shape {value.shape}, f_contiguous={value.flags.f_contiguous}")
        if value.size and value.shape[0] != max(rows, 0):
            fail(f"{name} has {value.shape[0]} rows but the routine's leading dimension "
                 f"is {max(rows, 0)}")
    elif not (value.flags.c_contiguous or value.flags.f_contiguous):
        fail(f"{name} must be contiguous, got strides {value.strides}")
    if value.size < need:
        fail(f"{name} holds {value.size} elements but the counts need {need}")
    if written and not value.flags.writeable:
        fail(f"{name} is written by the routine but is read-only")
    return value
