"""The exact solve of a grid without holes under the face-crossing stencil, by the DCT-II."""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._layout import one_of, signed_steps, solve_dtype
from ._checks import _count
from ._layout.arrays import check_steps

__all__ = ["TransformPlan", "transform_solve"]

FloatArray = npt.NDArray[np.floating[Any]]

# Cells of a pass over the field below which one more thread no longer pays:
# the pass is memory-bound, and each thread's share then takes about as long
# as handing it over.
_THREAD_CELLS = 1 << 18

_pool: ThreadPoolExecutor | None = None
_pool_lock = threading.Lock()


def _fft() -> Any:
    """scipy.fft, imported on first use: its import (SciPy's own, and its BLAS,
    which starts threads) costs more than a solve of a small grid, and only
    the transform needs it; `import zelkor` leaves SciPy out."""
    import scipy.fft  # type: ignore[import-untyped]

    return scipy.fft


def _shared_pool() -> ThreadPoolExecutor:
    """The threads that run the ranges of the passes, started on first use and shared by every solve."""
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(max_workers=max(1, _core.available_cores() - 1),
                                       thread_name_prefix="zelkor-transform")
        return _pool


def _forget_pool() -> None:
    """In a forked child: none of the pool's threads survive a fork, nor a lock held then."""
    global _pool, _pool_lock
    _pool, _pool_lock = None, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)


def _in_parallel(count: int, threads: int, work: Callable[[int, int], None]) -> None:
    """Runs work(lo, hi) over `threads` ranges of range(count) that together cover it, side by side.

    The calling thread runs the first range; every range has finished when
    this returns, whether one of them raised or not.
    """
    parts = max(1, min(threads, count))
    bounds = [count * t // parts for t in range(parts + 1)]
    if parts == 1:
        work(0, count)
        return
    pool = _shared_pool()
    futures: list[Future[None]] = [pool.submit(work, bounds[t], bounds[t + 1]) for t in range(1, parts)]
    try:
        work(bounds[0], bounds[1])
    finally:
        for f in futures:
            f.exception()  # waits
    for f in futures:
        f.result()


def _take(a: npt.NDArray[Any], axis: int, lo: int, hi: int) -> npt.NDArray[Any]:
    """The slab lo:hi of `a` along `axis` (a view)."""
    index = [slice(None)] * a.ndim
    index[axis] = slice(lo, hi)
    return a[tuple(index)]


def _centred_difference(S: npt.NDArray[Any], axis: int, lo: int, out: npt.NDArray[Any]) -> None:
    """out = S[i + 1] - S[i - 1] along `axis` for the rows i = lo, lo + 1, ... that `out` holds.

    Beyond the grid S is odd, S[-1] = -S[0] and S[n] = -S[n - 1]: the face
    value (S[i] + S[i + 1]) / 2 of a face on the grid edge is zero, which
    is the edge row's sum over the neighbours that remain. Needs n >= 2.
    """
    n = S.shape[axis]
    hi = lo + out.shape[axis]
    first, stop = max(lo, 1), min(hi, n - 1)
    kind = out.dtype
    if first < stop:
        np.subtract(_take(S, axis, first + 1, stop + 1), _take(S, axis, first - 1, stop - 1),
                    out=_take(out, axis, first - lo, stop - lo), dtype=kind)
    if lo == 0:
        np.add(_take(S, axis, 0, 1), _take(S, axis, 1, 2), out=_take(out, axis, 0, 1), dtype=kind)
    if hi == n:
        edge = _take(out, axis, n - 1 - lo, n - lo)
        np.add(_take(S, axis, n - 2, n - 1), _take(S, axis, n - 1, n), out=edge, dtype=kind)
        np.negative(edge, out=edge)


class TransformPlan:
    """The exact solve of one grid without holes under the face-crossing stencil.

    On a grid whose every cell is inside the domain, the symmetric form of
    the face-crossing system is the Neumann Laplacian with one weight per
    axis, row c being ``sum over the face neighbours n of w_a (p_c - p_n)``
    (a cell on the grid edge has fewer terms: its row renormalised over the
    neighbours that remain), and its right-hand side
    ``-sum over n of s_n w_a h_a (S_a[c] + S_a[n]) / 2`` (s_n the sign of the
    step to n along its axis a, h_a that axis's spacing). The DCT-II
    diagonalises that Laplacian: its eigenvalues are
    ``sum over a of 4 w_a sin^2(pi k_a / (2 n_a))``. One transform of the
    right-hand side, a division by them, one inverse transform: the pressure,
    exact to rounding, with zero mean (the eigenvalue 0, of the constant, is
    given the coefficient 0), as the multigrid solve leaves it.

    The face-crossing weights are the shares of the faces across each axis
    in the cell's face area, w_a = A_a / (2 sum of A), and the face across
    axis a has the area V / h_a (V the cell's volume): w_a h_a is the same on
    every axis. So the right-hand side is -w_a h_a / 2 times the sum over a
    of S_a[i + 1] - S_a[i - 1] along a (S_a odd beyond the grid edge),
    whatever the spacings; with that factor moved to the eigenvalues,
    they become ``-sum over a of (8 / h_a) sin^2(pi k_a / (2 n_a))``.

    Built once for a grid (shape, spacings, element type), a plan holds what
    does not change between fields: the eigenvalues of each axis. It keeps
    no state between calls: one plan may serve several threads at once.

    Parameters
    ----------
    shape : tuple of int
        The grid [nx, ny(, nz)] in physical axis order, 2D or 3D; a 3D grid
        holds more than one cell along z (a grid of one z-layer is the 2D
        grid [nx, ny]).
    spacing : float or sequence of float
        The positive step of each axis, (dx, dy(, dz)), or one for all.
    dtype : float32 or float64
        The element type the system is solved in, and that of the result.
    stencil : {"face-crossing"}
        Only the face-crossing stencil: under the cell-centered one, the
        edge rows are not those of a Laplacian that a DCT diagonalises.
    threads : int, optional
        Threads of the transforms and of the passes around them; None: those
        of a native solve given none (``OMP_NUM_THREADS`` when it was set as
        zelkor was imported, else the CPUs this process may use).

    Raises
    ------
    ValueError
        The cell-centered stencil, a shape or spacing of the wrong length, a
        step that is not finite and positive or whose weights the element
        type cannot form (as `zelkor.solve` refuses them), a 3D grid of one
        z-layer, threads below 1.
    TypeError
        A dtype other than float32 and float64, threads not an integer.
    """

    def __init__(
        self,
        shape: Sequence[int],
        spacing: float | Sequence[float],
        dtype: npt.DTypeLike,
        *,
        stencil: str = "face-crossing",
        threads: int | None = None,
    ) -> None:
        if one_of("stencil", stencil, ("face-crossing", "cell-centered")) == "cell-centered":
            raise ValueError(
                "the transform solve is exact only under the face-crossing stencil; the cell-centered stencil "
                "needs the multigrid"
            )
        dims = tuple(int(n) for n in shape)
        if len(dims) not in (2, 3) or not all(n >= 1 for n in dims):
            raise ValueError(f"the grid must be 2D or 3D with at least one cell along each axis; got shape {shape}")
        if len(dims) == 3 and dims[2] == 1:
            raise ValueError(f"a 3D grid of one z-layer (shape {dims}) is the 2D grid {dims[:2]}: pass it as such")
        steps = signed_steps(spacing, len(dims))
        if min(steps) < 0:
            raise ValueError(
                f"the steps must be positive; got {spacing!r} (a descending axis is solved as an ascending one "
                f"with its component negated)"
            )
        kind: np.dtype[Any] = np.dtype(dtype)
        if kind not in (np.float32, np.float64):
            raise TypeError(f"dtype must be float32 or float64; got {kind}")
        check_steps(steps, kind, "transform")
        team = _count("threads", threads, optional=True)
        self.shape = dims
        self.spacing = steps
        self.dtype = kind
        self.threads = _core.available_cores() if team is None else team
        # Axes of more than one cell: the others have no neighbour along them,
        # so their component is never read and their transform is the identity.
        self._axes = tuple(a for a, n in enumerate(dims) if n > 1)
        # Of the system divided by -w_a h_a / 2, the same on every axis.
        self._eigenvalues = [
            (-8 / h * np.sin(np.pi * np.arange(n) / (2 * n)) ** 2).astype(kind) for h, n in zip(steps, dims)
        ]

    def __repr__(self) -> str:
        return (f"TransformPlan(shape={self.shape}, spacing={self.spacing}, dtype={self.dtype}, "
                f"threads={self.threads})")

    def solve(self, Sx: npt.ArrayLike, Sy: npt.ArrayLike, Sz: npt.ArrayLike | None = None) -> FloatArray:
        """The pressure of the gradient (Sx, Sy(, Sz)) on the plan's grid, with zero mean.

        Parameters
        ----------
        Sx, Sy, Sz : array_like
            The gradient components, of the plan's shape, indexed [x, y(, z)]
            in physical order (the solve grid's fields that `zelkor.solve`
            hands to the native core: Fortran-ordered, or the C-ordered
            fields of the mirrored grid with its steps reversed, both
            read where they are). Any memory order; any real dtype, taken in
            the plan's element type. Sz for a 3D grid only. A component
            along an axis of one cell is not read.

        Returns
        -------
        ndarray
            The pressure, of the plan's shape and element type, in the memory
            order of `Sx` (Fortran when `Sx` is Fortran-ordered, else C).

        Raises
        ------
        ValueError
            A component of another shape, Sz missing for a 3D grid or given
            for a 2D one, a masked array with masked cells, a NaN or
            infinite value where the system reads the gradient (a grid with
            holes is no case for the transform solve), or a gradient so
            large that the right-hand side overflows the element type.
        TypeError
            A component that does not hold real numbers.
        """
        fields = self._fields(Sx, Sy, Sz)
        out_order: Literal["C", "F"] = "F" if fields[0].flags.f_contiguous and not fields[0].flags.c_contiguous else "C"
        if not self._axes:  # a single cell: nothing to integrate, its pressure is the zero mean
            return np.zeros(self.shape, dtype=self.dtype, order=out_order)
        rhs = np.empty(self.shape, dtype=self.dtype, order=out_order)
        # The passes over the field that NumPy makes (the right-hand side and
        # the division by the eigenvalues) run side by side on slabs along
        # the axis whose slabs are contiguous in memory, one range of slabs a
        # thread: few and large operations, each of which lets go of the GIL.
        slow = max(self._axes, key=lambda a: rhs.strides[a])
        parts = max(1, min(self.threads, rhs.size // _THREAD_CELLS))

        def form_rhs(lo: int, hi: int) -> None:
            out = _take(rhs, slow, lo, hi)
            work: FloatArray | None = None
            for a in self._axes:
                # Along the slow axis the range reads a slab beyond each of
                # its ends; along the others, its own slabs.
                S = fields[a] if a == slow else _take(fields[a], slow, lo, hi)
                row = lo if a == slow else 0
                if a == self._axes[0]:
                    _centred_difference(S, a, row, out)
                    continue
                if work is None:
                    work = np.empty_like(out)
                _centred_difference(S, a, row, work)
                np.add(out, work, out=out)

        _in_parallel(self.shape[slow], parts, form_rhs)
        return self._invert(rhs, slow, parts, lambda: self._refuse_non_finite(fields))

    def _invert(self, rhs: FloatArray, slow: int, parts: int, refuse: Callable[[], None]) -> FloatArray:
        """The zero-mean solution of the plan's system, divided by -w_a h_a / 2, for `rhs` (overwritten).

        `slow` is the axis whose slabs are contiguous in `rhs`, `parts` the
        ranges of slabs of the division; refuse() raises when the transformed
        right-hand side is not finite.
        """
        fft = _fft()
        coefficients = fft.dctn(rhs, type=2, axes=self._axes, overwrite_x=True, workers=self.threads)
        if not np.isfinite(coefficients[(0,) * coefficients.ndim]):  # the sum of the right-hand side
            refuse()
        # The eigenvalues of the other axes summed once, for every range.
        across = sum(self._along(a) for a in range(len(self.shape)) if a != slow)
        along = self._along(slow)

        def divide(lo: int, hi: int) -> None:
            out = _take(coefficients, slow, lo, hi)
            work = np.empty_like(out)
            np.add(across, _take(along, slow, lo, hi), out=work)
            if lo == 0:
                work[(0,) * work.ndim] = np.inf  # the constant's coefficient: 0, for zero mean
            np.divide(out, work, out=out)

        _in_parallel(self.shape[slow], parts, divide)
        pressure: FloatArray = fft.idctn(coefficients, type=2, axes=self._axes, overwrite_x=True,
                                         workers=self.threads)
        return pressure

    def residual(
        self, pressure: npt.ArrayLike, Sx: npt.ArrayLike, Sy: npt.ArrayLike, Sz: npt.ArrayLike | None = None
    ) -> float:
        """The relative residual of `pressure` in the system of the gradient, as the multigrid measures its own.

        With ``A p = b`` the system that `zelkor.solve` gives the native
        core (rows renormalised over the neighbours that remain at the grid
        edge) and ``L = D A`` its symmetric form (D the renormalised
        diagonal), this is ``|D^-1 (f - L p)| / |D^-1 f|`` with ``f = D b``:
        the residual norm the multigrid stops on, relative to that of the
        zero start (the means over the domain that it removes are 0 here:
        on a grid without holes the right-hand side and ``L p`` are sums of
        fluxes through the inner faces, each counted once with either sign).

        Computed in float64 whatever the element type, so that it is that of
        the given pressure and not of the rounding of its own passes; a
        float32 pressure's residual stays near that pressure's rounding
        (about 1e-4 relative on a 512 x 512 grid).

        Parameters
        ----------
        pressure : array_like
            A pressure of the plan's shape, indexed as the gradient; any
            memory order and real dtype. Its mean does not matter.
        Sx, Sy, Sz : array_like
            The gradient, as for `solve`.

        Returns
        -------
        float
            The relative residual: 0 for a single cell, or when the gradient
            and ``L p`` both vanish; inf when only the gradient does; NaN (or
            inf) when the pressure holds NaN or infinite values.

        Raises
        ------
        ValueError, TypeError
            As `solve` raises them for the gradient; a pressure of another
            shape, or that does not hold real numbers.
        """
        fields = self._fields(Sx, Sy, Sz)
        p = self._field("pressure", pressure, dtype=None)
        if not self._axes:
            return 0.0
        # The native pass reads the core layout, x fastest: Fortran-ordered
        # fields where they are, C-ordered ones as the fields of the mirrored
        # grid (axes, components and steps reversed). A pressure of another
        # type takes the fields to float64 with it, exactly: the pass is in
        # float64 whatever the type.
        kind = self.dtype if p.dtype == self.dtype else np.dtype(np.float64)
        arrays, spacing = [p, *fields], list(self.spacing)
        if fields[0].flags.c_contiguous and not fields[0].flags.f_contiguous:
            arrays, spacing = [p.T, *(a.T for a in reversed(fields))], spacing[::-1]
        core = [np.asfortranarray(a, dtype=kind) for a in arrays]
        ndim = len(self.shape)
        residual = _core.relative_residual(core[0], core[1], core[2], core[3] if ndim == 3 else None, spacing,
                                           "face-crossing", ndim, threads=self.threads, holes=False)
        # NaN or inf: from the gradient (refused), from the pressure, from a
        # gradient that vanishes (inf), or from a scale that overflows (NaN
        # with all else finite: refused).
        if not math.isfinite(residual) and (
            not all(np.isfinite(fields[a]).all() for a in self._axes)
            or (math.isnan(residual) and np.isfinite(p).all())
        ):
            self._refuse_non_finite(fields)
        return residual

    def _along(self, axis: int) -> FloatArray:
        """The eigenvalues of one axis, shaped to broadcast along it."""
        return self._eigenvalues[axis].reshape([-1 if b == axis else 1 for b in range(len(self.shape))])

    def _fields(
        self, Sx: npt.ArrayLike, Sy: npt.ArrayLike, Sz: npt.ArrayLike | None
    ) -> list[npt.NDArray[Any]]:
        """The components as arrays of the plan's element type (views where they are of it already)."""
        given = [("Sx", Sx), ("Sy", Sy)]
        if len(self.shape) == 3:
            if Sz is None:
                raise ValueError("a 3D grid needs Sz")
            given.append(("Sz", Sz))
        elif Sz is not None:
            raise ValueError("Sz is only for a 3D grid")
        return [self._field(name, value, self.dtype) for name, value in given]

    def _field(self, name: str, value: npt.ArrayLike, dtype: np.dtype[Any] | None) -> npt.NDArray[Any]:
        """One field of the plan's shape as an array (of `dtype` when given: a view where it is of it already)."""
        if isinstance(value, np.ma.MaskedArray):
            if np.ma.getmaskarray(value).any():
                raise ValueError(f"{name} has masked cells: the transform solve needs a grid without holes")
            value = np.ma.getdata(value)
        array = np.asarray(value)
        if array.dtype.kind not in "fiu":
            raise TypeError(f"{name} must hold real numbers; got dtype {array.dtype}")
        if array.shape != self.shape:
            raise ValueError(f"{name} has shape {array.shape}, the grid is {self.shape}: they must be equal")
        return array if dtype is None else np.asarray(array, dtype=dtype)

    def _refuse_non_finite(self, fields: Sequence[npt.NDArray[Any]]) -> None:
        """Raises the error that says why the transformed right-hand side is not finite."""
        for a in self._axes:
            name = "Sx Sy Sz".split()[a]
            holes = int(np.count_nonzero(np.isnan(fields[a])))
            if holes:
                raise ValueError(
                    f"{name} holds NaN at {holes} cell(s): the transform solve needs a grid without holes "
                    f"(the multigrid solves one with them)"
                )
            infinite = int(np.count_nonzero(np.isinf(fields[a])))
            if infinite:
                raise ValueError(f"{name} is infinite at {infinite} cell(s)")
        raise ValueError(
            f"the right-hand side of this gradient overflows {self.dtype}: scale the gradient down"
            + (" or pass float64 arrays" if self.dtype == np.float32 else "")
        )


def transform_solve(
    Sx: npt.ArrayLike,
    Sy: npt.ArrayLike,
    Sz: npt.ArrayLike | None = None,
    *,
    spacing: float | Sequence[float],
    stencil: str = "face-crossing",
    threads: int | None = None,
) -> FloatArray:
    """The exact face-crossing pressure of a gradient on a grid without holes, by the DCT-II.

    Solves the system that ``zelkor.solve(..., stencil="face-crossing")``
    solves, with every cell inside the domain, in one pass: see
    `TransformPlan`, which this builds for the one call.

    Parameters
    ----------
    Sx, Sy, Sz : array_like
        The gradient components, indexed [x, y(, z)] in physical order (the
        solve grid's fields that `zelkor.solve` hands to the native core),
        of equal shape; Sz for a 3D grid only. All-float32 input is solved
        in float32, any other real dtype in float64, as `zelkor.solve` does.
    spacing : float or sequence of float
        The positive step of each axis, (dx, dy(, dz)), or one for all.
    stencil : {"face-crossing"}
        The cell-centered stencil is refused (ValueError).
    threads : int, optional
        As for `TransformPlan`.

    Returns
    -------
    ndarray
        The pressure, zero mean, of the shape of `Sx` and the element type
        of the solve.

    Raises
    ------
    ValueError, TypeError
        As `TransformPlan` and `TransformPlan.solve` raise them: a NaN (a
        hole) or an infinite value, the cell-centered stencil, a bad shape or
        spacing.
    """
    arrays = [np.asarray(a) for a in (Sx, Sy, Sz) if a is not None]
    dtype = solve_dtype(arrays)
    plan = TransformPlan(arrays[0].shape, spacing, dtype, stencil=stencil, threads=threads)
    return plan.solve(Sx, Sy, Sz)
