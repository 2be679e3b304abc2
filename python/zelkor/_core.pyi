"""Native solves of the zelkor package (core layout: Fortran order [x, y(, z)])"""

from collections.abc import Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt


def cg_solve(
    Sx: npt.NDArray[np.floating[Any]],
    Sy: npt.NDArray[np.floating[Any]],
    Sz: npt.NDArray[np.floating[Any]] | None,
    spacing: list[float] | tuple[float, ...] | npt.NDArray[np.floating[Any]],
    stencil: str,
    ndim: int,
    rtol: float,
    atol: float,
    threads: int | None = None,
    device: str = "cpu",
    x0: npt.NDArray[np.floating[Any]] | None = None,
) -> tuple[npt.NDArray[np.floating[Any]], npt.NDArray[np.floating[Any]], list[str], str, str]:
    """Host (or device) restarted CG of solver; returns (pressure, history table, log lines, device used, how it ended: 'converged', 'nothing to solve', 'restart limit', 'diverged' or 'not a number')."""

def multigrid_solve(
    Sx: npt.NDArray[np.floating[Any]],
    Sy: npt.NDArray[np.floating[Any]],
    Sz: npt.NDArray[np.floating[Any]] | None,
    spacing: list[float] | tuple[float, ...] | npt.NDArray[np.floating[Any]],
    stencil: str,
    ndim: int,
    rtol: float,
    atol: float,
    maxiter: int = 0,
    x0: npt.NDArray[np.floating[Any]] | None = None,
    threads: int | None = None,
    variance: tuple[npt.NDArray[np.floating[Any]], ...] | None = None,
) -> tuple[npt.NDArray[np.floating[Any]], dict[str, Any]]:
    """Multigrid-preconditioned CG; returns (pressure, dict of the result fields).

    variance: one array per component (core layout, the dtype of Sx) of the
    variance of the gradient at each cell; each edge of the stencil is then
    weighed by the inverse variance of its datum (+inf or NaN: not trusted).
    """

def relative_residual(
    pressure: npt.NDArray[np.floating[Any]],
    Sx: npt.NDArray[np.floating[Any]],
    Sy: npt.NDArray[np.floating[Any]],
    Sz: npt.NDArray[np.floating[Any]] | None,
    spacing: list[float] | tuple[float, ...] | npt.NDArray[np.floating[Any]],
    stencil: str,
    ndim: int,
    threads: int | None = None,
    *,
    holes: bool = True,
) -> float:
    """The residual of pressure in multigrid_solve's system, relative to that of the zero start, as the multigrid measures its own (in float64); holes=False: every cell is inside, read in one pass."""

def transform_rhs(
    Sx: npt.NDArray[np.floating[Any]],
    Sy: npt.NDArray[np.floating[Any]],
    Sz: npt.NDArray[np.floating[Any]] | None,
    spacing: list[float] | tuple[float, ...] | npt.NDArray[np.floating[Any]],
    ndim: int,
    out: npt.NDArray[np.floating[Any]],
    threads: int | None = None,
) -> bool:
    """The right-hand side of the face-crossing system of a grid without holes, f = D b (the symmetric form's, as the multigrid forms it), written to out (core layout, the dtype of Sx) in one pass; returns whether every value of it is finite."""

def transform_eigenvalues(
    shape: Sequence[int],
    spacing: list[float] | tuple[float, ...] | npt.NDArray[np.floating[Any]],
    dtype: npt.DTypeLike,
) -> tuple[npt.NDArray[np.floating[Any]], ...]:
    """The eigenvalues along each axis of the face-crossing operator L of the full grid of shape: 4 w_a sin^2(pi k / (2 n_a)), k < n_a; those of L are their sums, one of each axis."""

def transform_divide(
    coefficients: npt.NDArray[np.floating[Any]],
    eigenvalues: Sequence[npt.NDArray[np.floating[Any]]],
    threads: int | None = None,
) -> bool:
    """Divides the DCT-II coefficients (core layout) by the sums of the eigenvalues of each axis, in place, the first coefficient (the constant's) set to 0; returns whether every coefficient, the first as it was given, is finite."""

class MultigridPlan:
    """The multigrid set-up of one domain (inside: bool, core layout), kept for any number of solves on it; several threads may solve with one plan at once.

    A solve assumes that Sx is NaN exactly outside the plan's domain (the
    right-hand side takes a neighbour as present where Sx is not NaN): the
    caller checks the outside cells; the inside ones the solve checks itself
    with check=True. Its info gives nan_inside, the cells inside the domain
    where the pressure came back NaN.
    """

    def __init__(
        self,
        inside: npt.NDArray[np.bool_],
        spacing: list[float] | tuple[float, ...] | npt.NDArray[np.floating[Any]],
        stencil: str,
        ndim: int,
        dtype: npt.DTypeLike,
        threads: int | None = None,
        variance: tuple[npt.NDArray[np.floating[Any]], ...] | None = None,
        *,
        kept: bool = False,
    ) -> None: ...
    def solve(
        self,
        Sx: npt.NDArray[np.floating[Any]],
        Sy: npt.NDArray[np.floating[Any]],
        Sz: npt.NDArray[np.floating[Any]] | None,
        rtol: float,
        atol: float,
        maxiter: int = 0,
        x0: npt.NDArray[np.floating[Any]] | None = None,
        threads: int | None = None,
        *,
        check: bool = False,
        out: npt.NDArray[np.floating[Any]] | None = None,
    ) -> tuple[npt.NDArray[np.floating[Any]], dict[str, Any]]:
        """multigrid_solve with the kept set-up, for fields whose Sx is NaN exactly outside the plan's domain; returns (pressure, dict of the result fields), setup_seconds 0. check=True: counts the cells inside the domain where a component is not finite (info['mismatched']) and, if there is one, stops before iterating with reason 'domain mismatch' (the pressure is then not a solution). out: an array (core layout, the dtype of Sx, writeable; x0 itself, or sharing no memory with the fields) that receives the pressure and is returned in its place."""
    @property
    def pieces(self) -> int: ...
    @property
    def piece_sizes(self) -> npt.NDArray[np.int64]: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def dtype(self) -> np.dtype[Any]: ...
    @property
    def stencil(self) -> str: ...
    @property
    def ndim(self) -> int: ...
    @property
    def kept(self) -> bool: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def setup_seconds(self) -> float: ...

def domain_of(
    Sx: npt.NDArray[np.floating[Any]],
    Sy: npt.NDArray[np.floating[Any]],
    Sz: npt.NDArray[np.floating[Any]] | None,
    mask: npt.NDArray[np.bool_] | None = None,
    threads: int | None = None,
) -> tuple[npt.NDArray[np.bool_], int, int, int]:
    """The cells where no component is NaN and the mask is true; returns (inside, its cells, the cells of it where a component is infinite, the cells outside it where Sx is not NaN)."""

def label_pieces(
    inside: npt.NDArray[np.bool_],
    stencil: str,
    strides: Sequence[int],
    min_piece: int = 1,
    threads: int | None = None,
) -> tuple[npt.NDArray[np.int32], int, npt.NDArray[np.int64]]:
    """The pieces of inside under the stencil, numbered in the order of the labels' memory (cell (i, j, k) at
    i * strides[0] + j * strides[1] + k * strides[2]); pieces of fewer than min_piece cells are left out.
    Returns (labels: flat, 0 outside, count, sizes)."""

def weighted_pieces(
    Sx: npt.NDArray[np.floating[Any]],
    Sy: npt.NDArray[np.floating[Any]],
    Sz: npt.NDArray[np.floating[Any]] | None,
    spacing: Sequence[float],
    stencil: str,
    ndim: int,
    variance: tuple[npt.NDArray[np.floating[Any]], ...],
    threads: int | None = None,
) -> tuple[npt.NDArray[np.int32], int, npt.NDArray[np.int64]]:
    """The pieces of the weighted multigrid on the domain of Sx (NaN outside), joined along the edges the
    variances trust; returns (labels: int32, core layout, 0 outside, numbered in the order in which a scan in
    cell order first meets them; count; sizes)."""

def edge_residuals(
    pressure: npt.NDArray[np.floating[Any]],
    Sx: npt.NDArray[np.floating[Any]],
    Sy: npt.NDArray[np.floating[Any]],
    Sz: npt.NDArray[np.floating[Any]] | None,
    inside: npt.NDArray[np.bool_],
    spacing: Sequence[float],
    ndim: int,
    threads: int | None = None,
) -> tuple[npt.NDArray[np.floating[Any]], ...]:
    """Per component a and cell inside: the mean over the cell's face edges along a to a neighbour inside of
    r^2 / (h_a^2 / 2), r the residual of the edge's datum (the trapezoid of S_a) against the pressure
    difference; NaN elsewhere. One Fortran-ordered array per component."""

def mask_outside(
    pressure: npt.NDArray[np.floating[Any]],
    inside: npt.NDArray[np.bool_],
    threads: int | None = None,
) -> int:
    """Sets pressure to NaN where inside is false; returns the cells where inside is true and pressure NaN."""

def available_cores() -> int:
    """Threads of a solve given none: OMP_NUM_THREADS as it was when zelkor was loaded, else the CPUs of this process's affinity, capped by its cgroup CPU quota."""
