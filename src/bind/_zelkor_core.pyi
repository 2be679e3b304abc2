"""Native solves of the zelkor package (core layout: Fortran order [x, y(, z)])"""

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
) -> tuple[npt.NDArray[np.floating[Any]], npt.NDArray[np.floating[Any]], list[str], str]:
    """Host (or device) restarted CG of solver; returns (pressure, history table, log lines, device used)."""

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
) -> tuple[npt.NDArray[np.floating[Any]], dict[str, Any]]:
    """Multigrid-preconditioned CG; returns (pressure, dict of the result fields)."""
