"""ZELKOR solver interface (CPU+GPU, float/double, 2D/3D)"""

from typing import Any

import numpy as np
import numpy.typing as npt

def solver(
    Sx: npt.NDArray[Any],
    Sy: npt.NDArray[Any],
    Sz: npt.NDArray[Any],
    delta: npt.NDArray[Any] = ...,
    options: dict[str, Any] = ...,
) -> tuple[npt.NDArray[np.floating[Any]], npt.NDArray[np.floating[Any]]]:
    """Solve the omnidirectional pressure Poisson equation

    Parameters:
      Sx, Sy, Sz: Source term arrays (2D or 3D)
      delta: Grid spacing array)
      options: Dictionary with solver options
        - Verbose: bool
        - SolverToleranceRel: float
        - SolverToleranceAbs: float
        - SolverDevice: 'CPU' or 'GPU' 
        - Kernel: 'face-crossing' or 'cell-centered'
    """
