"""The exact solve of a grid without holes under the face-crossing stencil, by the DCT-II."""

from __future__ import annotations

import functools
import math
from collections.abc import Callable, Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._layout import one_of, signed_steps, solve_dtype
from ._checks import _count
from ._layout.arrays import check_steps

__all__ = ["TransformPlan", "transform_solve"]

FloatArray = npt.NDArray[np.floating[Any]]

def _fft() -> Any:
    """scipy.fft, imported on first use: its import (SciPy's own, and its BLAS,
    which starts threads) costs more than a solve of a small grid, and only
    the transform needs it; `import zelkor` leaves SciPy out."""
    import scipy.fft  # type: ignore[import-untyped]

    return scipy.fft


@functools.lru_cache(maxsize=16)
def _eigenvalues(shape: tuple[int, ...], spacing: tuple[float, ...], dtype: np.dtype[Any]) -> tuple[FloatArray, ...]:
    """The eigenvalues of each axis of the grid's operator (read-only), kept for the plans of the last few grids.

    A solve of `zelkor.solve` builds its plan afresh; forming them costs
    about as much as the division by them on a 512 x 512 grid.
    """
    axes = tuple(_core.transform_eigenvalues(list(shape), list(spacing), dtype))
    for e in axes:
        e.flags.writeable = False
    return axes


def _core_layout(a: npt.NDArray[Any], mirrored: bool) -> npt.NDArray[Any]:
    """`a` as the native passes read it: Fortran-ordered and aligned (a view where it is so already).

    `mirrored`: the field of the mirrored grid (axes reversed), whose
    Fortran order is the C order of `a`.
    """
    view = a.T if mirrored else a
    return np.require(view, requirements=["F", "A"])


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

    The right-hand side is formed in one native pass over the gradient, by
    the multigrid's own rules for each cell (the symmetric form's, ``D b``),
    the eigenvalues from the weights of the native core; the division by
    them is one more native pass. Between them, scipy.fft's transforms,
    in place on the plan's threads.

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
        # Of the system's symmetric form L, one array an axis: those of L
        # are their sums, one of each axis.
        self._eigenvalues = _eigenvalues(dims, tuple(steps), kind)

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
        # The native passes read the core layout, x fastest: Fortran-ordered
        # fields where they are, C-ordered ones as the fields of the mirrored
        # grid (axes, components and steps reversed).
        mirrored = out_order == "C"
        order = slice(None, None, -1) if mirrored else slice(None)
        core = [_core_layout(a, mirrored) for a in fields[order]]
        ndim = len(self.shape)
        rhs = np.empty(self.shape, dtype=self.dtype, order=out_order)
        finite = _core.transform_rhs(core[0], core[1], core[2] if ndim == 3 else None, list(self.spacing[order]),
                                     ndim, _core_layout(rhs, mirrored), threads=self.threads)
        if not finite:
            self._refuse_non_finite(fields)
        return self._invert(rhs, mirrored, lambda: self._refuse_non_finite(fields))

    def _invert(self, rhs: FloatArray, mirrored: bool, refuse: Callable[[], None]) -> FloatArray:
        """The zero-mean solution of the plan's system L x = rhs (`rhs` overwritten).

        `mirrored`: `rhs` is C-ordered (the field of the mirrored grid),
        else Fortran-ordered; refuse() raises when the transformed
        right-hand side, or its quotient by the eigenvalues, is not finite.
        """
        fft = _fft()
        coefficients = fft.dctn(rhs, type=2, axes=self._axes, overwrite_x=True, workers=self.threads)
        # In place where the transform left its result in the layout of the
        # pass (it does so where it overwrites its input), else in a copy.
        core = _core_layout(coefficients, mirrored)
        if not _core.transform_divide(core, list(self._eigenvalues[::-1] if mirrored else self._eigenvalues),
                                      threads=self.threads):
            refuse()
        pressure: FloatArray = fft.idctn(core.T if mirrored else core, type=2, axes=self._axes, overwrite_x=True,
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
            f"the right-hand side of this gradient, or its transform, overflows {self.dtype}: scale the gradient "
            f"down"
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
