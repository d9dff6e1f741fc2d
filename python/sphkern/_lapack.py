"""The few LAPACK routines the fit needs that numpy and scipy do not wrap
(or wrap holding the interpreter lock), called by ctypes.

They come from the LAPACK that numpy itself loaded (``liblapack.so.3``, on
Debian the alternative OpenBLAS provides), so the BLAS thread limits of
:func:`sphkern.pipeline.blas_single_thread` apply to them.  A ctypes call
lets go of the interpreter lock, so several threads can factorise at once.

- :func:`tpqrt`  the triangle of the QR factorisation of a triangle stacked
  on a block (``dtpqrt``): the reduction's one step
- :func:`fold_into`  the same step in place, in column panels whose updates
  of the columns to their right are independent tasks (``dtpqrt`` on the
  panel, ``dtpmqrt`` on fixed column chunks), so several threads can share
  one large factorisation with bits that do not depend on how many
- :func:`singular_values_projected`  the singular values of ``R`` and
  ``U'z`` without forming ``U`` or ``V`` (``dgebrd``, ``dormbr``,
  ``dbdsqr``; for a large ``R`` a band form in fixed chunks that threads
  share, then ``dgbbrd``): everything generalised cross-validation needs
- :func:`upper_invert`  the inverse of a triangle in the leading square of
  a larger array, in place (``dtrtri``), and :func:`upper_inverse_chunks`,
  the inverse in fixed column chunks that threads can share (``dtrsm``)
"""

from __future__ import annotations

import ctypes
import ctypes.util
from typing import Dict, Optional, Tuple

import numpy as np
from scipy.linalg import lapack as _scipy_lapack

__all__ = ["tpqrt", "fold_into", "singular_values_projected", "upper_invert",
           "upper_inverse_chunks", "FOLD_PANEL", "FOLD_INNER", "FOLD_CHUNK", "INVERSE_CHUNK",
           "TWO_STAGE_FROM", "BAND_PANEL", "BAND_CHUNK"]

_dp = ctypes.POINTER(ctypes.c_double)
_ROUTINES: Dict[str, Optional[ctypes._CFuncPtr]] = {}
_LIBRARY: list = []


def _lapack_library():
    if not _LIBRARY:
        found = None
        for name in ("liblapack.so.3", ctypes.util.find_library("lapack")):
            if not name:
                continue
            try:
                found = ctypes.CDLL(name)
                break
            except OSError:
                continue
        _LIBRARY.append(found)
    return _LIBRARY[0]


def _routine(name: str):
    """The Fortran routine ``name`` (``dtpqrt_`` ...), or None."""
    if name not in _ROUTINES:
        lib = _lapack_library()
        _ROUTINES[name] = getattr(lib, name, None) if lib is not None else None
    return _ROUTINES[name]


def _int(v: int):
    return ctypes.byref(ctypes.c_int(int(v)))


def _char(c: str):
    return ctypes.c_char_p(c.encode("ascii"))


# Fortran character arguments carry a hidden length after all the others
# (gfortran passes it as a size_t); every character argument here is 1 long.
_ONE = ctypes.c_size_t(1)


def _ptr(a: np.ndarray):
    return a.ctypes.data_as(_dp)


def _check(info: ctypes.c_int, name: str) -> None:
    if info.value != 0:
        raise RuntimeError(f"LAPACK {name} failed, info = {info.value}")


def tpqrt(top: np.ndarray, below: np.ndarray, trapezoid_rows: int) -> np.ndarray:
    """The upper triangle of the QR factorisation of ``[top; below]``, top
    an ``(n, n)`` upper triangle (LAPACK ``dtpqrt``, which never touches
    the zeros below ``top``'s diagonal, nor those of ``below`` beneath its
    first ``trapezoid_rows`` rows when it is upper trapezoidal)."""
    n = top.shape[1]
    m = below.shape[0]
    nb = max(1, min(64, n))
    routine = _routine("dtpqrt_")
    if routine is None:  # pragma: no cover - every LAPACK since 3.4 has it
        a, _, _, info = _scipy_lapack.dtpqrt(trapezoid_rows, nb, top, below)
        if info != 0:
            raise RuntimeError(f"LAPACK dtpqrt failed, info = {info}")
        return np.asfortranarray(np.triu(a))
    a = np.array(top, dtype=np.float64, order="F", copy=True)
    b = np.array(below, dtype=np.float64, order="F", copy=True)
    t = np.zeros((nb, n), order="F")
    work = np.zeros(max(1, nb * n))
    info = ctypes.c_int(0)
    routine(_int(m), _int(n), _int(trapezoid_rows), _int(nb), _ptr(a), _int(max(1, n)), _ptr(b),
            _int(max(1, m)), _ptr(t), _int(nb), _ptr(work), ctypes.byref(info))
    _check(info, "dtpqrt")
    return np.asfortranarray(np.triu(a))


#: Columns factorised per panel of :func:`fold_into` (its serial part: a
#: panel costs about ``2 m FOLD_PANEL^2`` of the fold's ``2 m n^2``).
FOLD_PANEL = 128
#: The block size of the reflectors inside a panel (LAPACK's ``nb``).
FOLD_INNER = 64
#: Columns of one update task: the panel's reflectors applied to this many
#: columns to its right.  Fixed, so the tasks, and the bits, are the same
#: for any number of threads.
FOLD_CHUNK = 128


def _at(a: np.ndarray, i: int, j: int):
    # Address of a[i, j] in a Fortran-ordered float64 array.
    return ctypes.cast(a.ctypes.data + 8 * (i + j * a.shape[0]), _dp)


def fold_into(A: np.ndarray, B: np.ndarray, l: int, pool=None) -> None:
    """Overwrite ``A`` with the upper triangle of the QR factorisation of
    ``[A; B]``; ``B`` is overwritten with reflectors (scratch).

    ``A`` is an ``(n, n)`` Fortran-ordered upper triangle, ``B`` an
    ``(m, n)`` Fortran-ordered block whose last ``l`` rows are upper
    trapezoidal (``l = 0``: dense, a block of observations;
    ``l = m = n``: another triangle, a merge).  The columns are taken in
    panels of :data:`FOLD_PANEL`: each panel is factorised (``dtpqrt``,
    only the rows of ``B`` its columns can reach) and its reflectors are
    applied to the columns to its right in chunks of :data:`FOLD_CHUNK`
    (``dtpmqrt``), one task per chunk.  With a ``pool`` (an executor) the
    chunks run on its threads, and the next panel's own columns are
    updated first and the panel factorised here while the other chunks
    are still being updated (look-ahead): the serial panels overlap the
    parallel updates.  Every column receives the same operations in the
    same order either way, and the tasks write disjoint columns, so the
    result is the same bit for bit with or without a pool, of any size.
    About ``2 m n^2`` flops for a dense ``B``, ``(2/3) n^3`` for a triangle.
    """
    n = A.shape[1]
    m = B.shape[0]
    if n == 0 or m == 0:
        return
    assert A.flags.f_contiguous and B.flags.f_contiguous and A.shape[0] == n and B.shape[1] == n
    assert FOLD_CHUNK >= FOLD_PANEL  # a panel's first chunk holds the next panel's columns
    tpqrt_, tpmqrt = _routine("dtpqrt_"), _routine("dtpmqrt_")
    lda, ldb = _int(n), _int(m)
    nb = max(1, min(FOLD_INNER, n))
    factors = [np.zeros((nb, FOLD_PANEL), order="F") for _ in range(2)]  # this panel's, the next's
    work = np.zeros(nb * FOLD_PANEL)

    def factor(j0, t):
        # Panel j0 .. j0+jb-1.  LAPACK's rows of B its columns reach (1-based
        # i = j0+1): every dense row, and the trapezoid's rows down to its diagonal.
        jb = min(FOLD_PANEL, n - j0)
        mb = min(m - l + j0 + jb, m)
        lb = 0 if j0 + 1 >= l else mb - m + l - j0
        ib = min(nb, jb)
        info = ctypes.c_int(0)
        tpqrt_(_int(mb), _int(jb), _int(lb), _int(ib), _at(A, j0, j0), lda, _at(B, 0, j0), ldb,
               _ptr(t), _int(nb), _ptr(work), ctypes.byref(info))
        _check(info, "dtpqrt")
        return jb, mb, lb, ib

    def update(j0, shape, t, c0, c1):
        # Panel j0's reflectors applied to columns c0 .. c1-1.
        jb, mb, lb, ib = shape
        w = np.empty(ib * (c1 - c0))
        status = ctypes.c_int(0)
        tpmqrt(_char("L"), _char("T"), _int(mb), _int(c1 - c0), _int(jb), _int(lb), _int(ib),
               _at(B, 0, j0), ldb, _ptr(t), _int(nb), _at(A, j0, c0), lda, _at(B, 0, c0), ldb,
               _ptr(w), ctypes.byref(status), _ONE, _ONE)
        _check(status, "dtpmqrt")

    shape = factor(0, factors[0])
    for k, j0 in enumerate(range(0, n, FOLD_PANEL)):
        t = factors[k % 2]
        j1 = j0 + shape[0]
        chunks = [(c, min(c + FOLD_CHUNK, n)) for c in range(j1, n, FOLD_CHUNK)]
        if not chunks:
            break
        if pool is None or len(chunks) == 1:
            for c0, c1 in chunks:
                update(j0, shape, t, c0, c1)
            shape = factor(j1, factors[(k + 1) % 2])
            continue
        pending = [pool.submit(update, j0, shape, t, c0, c1) for c0, c1 in chunks[1:]]
        try:
            update(j0, shape, t, *chunks[0])
            following = factor(j1, factors[(k + 1) % 2])
        finally:
            for f in pending:  # every task done before the next panel's updates (or a raise)
                f.exception()
        for f in pending:
            f.result()
        shape = following


#: From this order on :func:`singular_values_projected` takes the
#: two-stage route (band form on the pool's threads, then the band to
#: bidiagonal); below it, one ``dgebrd``.  The choice depends on the order
#: only, never on the threads, so neither do the bits.
TWO_STAGE_FROM = 1200
#: Columns of a panel of the band form, and so its bandwidth: the second
#: stage's cost grows with it (``~ 8 n^2 BAND_PANEL`` flops of plane
#: rotations), the first stage's serial panels too, while a narrow panel
#: makes the first stage's updates more matrix-vector-like.
BAND_PANEL = 32
#: Columns (left updates) or rows (right updates) of one task of the band
#: form.  Fixed, so the tasks, and the bits, are the same for any number
#: of threads.
BAND_CHUNK = 128

_TWO_STAGE = ("dgeqrt_", "dgemqrt_", "dgelqt_", "dgemlqt_", "dgbbrd_", "dbdsqr_")


def singular_values_projected(R: np.ndarray, z: np.ndarray, pool=None
                              ) -> Tuple[np.ndarray, np.ndarray]:
    """``s`` and ``U'z`` for the SVD ``R = U diag(s) V'`` of a square ``R``.

    Below :data:`TWO_STAGE_FROM`, ``R`` is reduced to an upper bidiagonal
    ``B = Q' R P`` by Householder reflections (``dgebrd``) and ``Q'`` is
    applied to ``z`` (``dormbr``); from it on, by two stages
    (:func:`_two_stage_bidiagonal`) whose first runs on ``pool``'s threads
    (an executor, or None).  Then the bidiagonal QR iteration (``dbdsqr``)
    finds ``B = U_B diag(s) V_B'`` while applying its left rotations to
    ``Q'z``: that gives ``U'z = U_B' Q' z`` with ``U = Q U_B``, and neither
    ``U`` nor ``V`` is ever formed.  About a third of the work of a full
    SVD with vectors.  The result does not depend on ``pool``, nor on its
    size, bit for bit.

    Returns
    -------
    s : (n,) float64
        Singular values, largest first.
    uz : (n,) float64
        ``U'z`` in the order of ``s``.
    """
    n = R.shape[0]
    if n == 0:
        return np.zeros(0), np.zeros(0)
    if n >= TWO_STAGE_FROM:
        d, e, c = _two_stage_bidiagonal(R, z, pool)
        return _bidiagonal_values(d, e, c)
    gebrd, ormbr, bdsqr = _routine("dgebrd_"), _routine("dormbr_"), _routine("dbdsqr_")
    if gebrd is None or ormbr is None or bdsqr is None:  # pragma: no cover
        U, s, _ = np.linalg.svd(R)
        return s, U.T @ z
    a = np.array(R, dtype=np.float64, order="F", copy=True)
    d, e = np.zeros(n), np.zeros(max(1, n - 1))
    tauq, taup = np.zeros(n), np.zeros(n)
    info = ctypes.c_int(0)
    query = np.zeros(1)
    gebrd(_int(n), _int(n), _ptr(a), _int(n), _ptr(d), _ptr(e), _ptr(tauq), _ptr(taup),
          _ptr(query), _int(-1), ctypes.byref(info))
    _check(info, "dgebrd (workspace query)")
    work = np.zeros(max(1, int(query[0])))
    gebrd(_int(n), _int(n), _ptr(a), _int(n), _ptr(d), _ptr(e), _ptr(tauq), _ptr(taup),
          _ptr(work), _int(work.size), ctypes.byref(info))
    _check(info, "dgebrd")

    c = np.array(z, dtype=np.float64, order="F", copy=True).reshape(n, 1, order="F")
    ormbr(_char("Q"), _char("L"), _char("T"), _int(n), _int(1), _int(n), _ptr(a), _int(n),
          _ptr(tauq), _ptr(c), _int(n), _ptr(query), _int(-1), ctypes.byref(info), _ONE, _ONE,
          _ONE)
    _check(info, "dormbr (workspace query)")
    work = np.zeros(max(1, int(query[0])))
    ormbr(_char("Q"), _char("L"), _char("T"), _int(n), _int(1), _int(n), _ptr(a), _int(n),
          _ptr(tauq), _ptr(c), _int(n), _ptr(work), _int(work.size), ctypes.byref(info), _ONE,
          _ONE, _ONE)
    _check(info, "dormbr")
    del a
    return _bidiagonal_values(d, e, c)


def _bidiagonal_values(d: np.ndarray, e: np.ndarray, c: np.ndarray):
    # The singular values of the upper bidiagonal (d, e), largest first, in
    # d, their left rotations applied to the column c (dbdsqr).
    n = d.shape[0]
    info = ctypes.c_int(0)
    dummy = np.zeros(1)
    work = np.zeros(4 * n)
    _routine("dbdsqr_")(_char("U"), _int(n), _int(0), _int(0), _int(1), _ptr(d), _ptr(e),
                        _ptr(dummy), _int(1), _ptr(dummy), _int(1), _ptr(c), _int(n),
                        _ptr(work), ctypes.byref(info), _ONE)
    _check(info, "dbdsqr (the bidiagonal SVD did not converge)" if info.value > 0 else "dbdsqr")
    return d, c[:, 0].copy()


def _run_tasks(pool, task, spans) -> None:
    # task(*span) for every span, on the pool's threads when there is one;
    # every task done before this returns (or raises).
    if pool is None or len(spans) == 1:
        for span in spans:
            task(*span)
        return
    pending = [pool.submit(task, *span) for span in spans]
    for f in pending:
        f.exception()
    for f in pending:
        f.result()


def _two_stage_bidiagonal(R: np.ndarray, z: np.ndarray, pool=None):
    """The upper bidiagonal ``B = Q' R P`` of the square ``R`` and ``Q'z``,
    in two stages, as ``(d, e, Q'z)`` (``Q'z`` an ``(n, 1)`` column).

    Stage one brings a copy of ``R`` to upper band form with
    :data:`BAND_PANEL` (``nb``) superdiagonals, with matrix-matrix work
    only: for ``k = 0, nb, 2 nb, ...`` the column panel ``A[k:, k:k+nb]`` is
    factorised ``Q_k R_k`` (``dgeqrt``) and ``Q_k'`` applied to the columns
    to its right and to ``z[k:]`` (``dgemqrt``), then the row panel
    ``A[k:k+nb, k+nb:]`` is factorised ``L_k P_k`` (``dgelqt``) and
    ``P_k'`` applied from the right to the rows below it (``dgemlqt``).
    The updates are cut into tasks of :data:`BAND_CHUNK` columns (or rows)
    whose bounds depend on ``n`` only; each writes only its own columns
    (rows) with the same operations whichever thread runs it, so the bits
    do not depend on the pool or its size.  About ``(8/3) n^3`` flops, as
    for ``dgebrd``, but as matrix products, which share the cores well.

    Stage two brings the band to bidiagonal form by plane rotations
    (``dgbbrd``, serial, ``~ 8 n^2 nb`` flops), applying its left rotations
    to ``Q_k' ... z``.  Memory: the copy of ``R``, the band (``(nb+1) n``)
    and a chunk's workspace per thread.
    """
    missing = [name.rstrip("_") for name in _TWO_STAGE if _routine(name) is None]
    if missing:
        raise RuntimeError(
            f"this LAPACK lacks {', '.join(missing)} (LAPACK 3.7 or later has them), needed "
            f"for the singular values of a system of {R.shape[0]} centers: install a "
            "current LAPACK (on Debian, liblapack3 or libopenblas0)")
    n = R.shape[0]
    ab, c = _band_form(R, z, pool)
    nb = ab.shape[0] - 1
    d, e = np.zeros(n), np.zeros(max(1, n - 1))
    dummy = np.zeros(1)
    work = np.zeros(2 * n)
    info = ctypes.c_int(0)
    _routine("dgbbrd_")(_char("N"), _int(n), _int(n), _int(1), _int(0), _int(nb), _ptr(ab),
                        _int(nb + 1), _ptr(d), _ptr(e), _ptr(dummy), _int(1), _ptr(dummy),
                        _int(1), _ptr(c), _int(n), _ptr(work), ctypes.byref(info), _ONE)
    _check(info, "dgbbrd")
    return d, e, c


def _band_form(R: np.ndarray, z: np.ndarray, pool=None):
    # Stage one of _two_stage_bidiagonal: the band of a copy of R in LAPACK's
    # band storage ((nb+1, n)) and Q'z as an (n, 1) column; the copy is
    # freed on return.
    geqrt, gemqrt, gelqt, gemlqt = (_routine(name) for name in _TWO_STAGE[:4])
    n = R.shape[0]
    nb = max(1, min(BAND_PANEL, n - 1))
    a = np.array(R, dtype=np.float64, order="F", copy=True)
    c = np.array(z, dtype=np.float64, order="F", copy=True).reshape(n, 1, order="F")
    lda = _int(n)
    tq = np.zeros((nb, nb), order="F")
    tl = np.zeros((nb, nb), order="F")
    work = np.zeros(nb * max(n, BAND_CHUNK))
    for k in range(0, n, nb):
        jb = min(nb, n - k)
        m = n - k
        info = ctypes.c_int(0)
        geqrt(_int(m), _int(jb), _int(jb), _at(a, k, k), lda, _ptr(tq), _int(nb), _ptr(work),
              ctypes.byref(info))
        _check(info, "dgeqrt")

        def left(c0, c1, target=a, ld=n):
            w = np.empty(jb * (c1 - c0))
            status = ctypes.c_int(0)
            gemqrt(_char("L"), _char("T"), _int(m), _int(c1 - c0), _int(jb), _int(jb),
                   _at(a, k, k), lda, _ptr(tq), _int(nb), _at(target, k, c0), _int(ld), _ptr(w),
                   ctypes.byref(status), _ONE, _ONE)
            _check(status, "dgemqrt")

        left(0, 1, c, n)
        _run_tasks(pool, left, [(c0, min(c0 + BAND_CHUNK, n))
                                for c0 in range(k + jb, n, BAND_CHUNK)])
        cols = n - k - jb
        if cols <= 0:
            break
        kl = min(jb, cols)
        gelqt(_int(jb), _int(cols), _int(kl), _at(a, k, k + jb), lda, _ptr(tl), _int(nb),
              _ptr(work), ctypes.byref(info))
        _check(info, "dgelqt")

        def right(r0, r1):
            w = np.empty(kl * (r1 - r0))
            status = ctypes.c_int(0)
            gemlqt(_char("R"), _char("T"), _int(r1 - r0), _int(cols), _int(kl), _int(kl),
                   _at(a, k, k + jb), lda, _ptr(tl), _int(nb), _at(a, r0, k + jb), lda, _ptr(w),
                   ctypes.byref(status), _ONE, _ONE)
            _check(status, "dgemlqt")

        _run_tasks(pool, right, [(r0, min(r0 + BAND_CHUNK, n))
                                 for r0 in range(k + jb, n, BAND_CHUNK)])

    # The band in LAPACK's band storage: ab[nb + i - j, j] = a[i, j] for
    # j - nb <= i <= j.  The reflectors lie outside it (below the diagonal,
    # and right of the band in the row panels).
    ab = np.zeros((nb + 1, n), order="F")
    for off in range(nb + 1):
        ab[nb - off, off:] = np.diagonal(a, off)
    return ab, c


def upper_invert(T: np.ndarray, n: int) -> None:
    """Overwrite the upper triangle in the leading ``n x n`` square of the
    Fortran-ordered ``T`` with its inverse (``dtrtri``); the entries below
    its diagonal are not touched."""
    if n == 0:
        return
    assert T.flags.f_contiguous and T.shape[0] >= n
    info = ctypes.c_int(0)
    _routine("dtrtri_")(_char("U"), _char("N"), _int(n), _ptr(T), _int(T.shape[0]),
                        ctypes.byref(info), _ONE, _ONE)
    if info.value > 0:
        raise RuntimeError(f"the triangle is singular (diagonal entry {info.value} is zero)")
    _check(info, "dtrtri")


#: Columns of one task of :func:`upper_inverse_chunks`.  Fixed, so the
#: tasks, and the bits, are the same for any number of threads.
INVERSE_CHUNK = 128


def upper_inverse_chunks(T: np.ndarray, n: int, pool=None) -> np.ndarray:
    """The inverse of the upper triangle in the leading ``n x n`` square of
    the Fortran-ordered ``T``, as a new ``(n, n)`` upper triangle.

    Columns ``j0 .. j1-1`` of the inverse solve ``T[:j1, :j1] X = I[:j1,
    j0:j1]`` (the inverse is upper triangular, so they are zero below row
    ``j1``): one ``dtrsm`` per chunk of :data:`INVERSE_CHUNK` columns, each
    writing its own columns, about ``n^3 / 3`` flops in all as for
    ``dtrtri``.  With a ``pool`` (an executor) the chunks run on its
    threads, largest first; each chunk's operations do not depend on which
    thread runs it, so the result is the same bit for bit with or without
    a pool, of any size."""
    X = np.zeros((n, n), order="F")
    if n == 0:
        return X
    assert T.flags.f_contiguous and T.shape[0] >= n
    trsm = _routine("dtrsm_")
    one = ctypes.byref(ctypes.c_double(1.0))
    lda = _int(T.shape[0])

    def chunk(j0):
        j1 = min(j0 + INVERSE_CHUNK, n)
        X[np.arange(j0, j1), np.arange(j0, j1)] = 1.0
        trsm(_char("L"), _char("U"), _char("N"), _char("N"), _int(j1), _int(j1 - j0), one,
             _ptr(T), lda, _at(X, 0, j0), _int(n), _ONE, _ONE, _ONE, _ONE)

    _run_tasks(pool, chunk, [(j0,) for j0 in range(0, n, INVERSE_CHUNK)][::-1])
    return X
