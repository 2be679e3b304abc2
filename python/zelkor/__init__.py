"""Pressure from a measured pressure-gradient field.

``zelkor`` reconstructs a pressure field from its gradient (PIV or PTV
measurements, simulations) by solving the omnidirectional pressure Poisson
equation on a regular 2D or 3D grid, with a multigrid-preconditioned CG or the
restarted CG of ``zelkor_gpu_bind.solver``.

Main entry points
-----------------
solve
    One gradient field (NumPy arrays) to one pressure field.
Solver
    A solver built once for a fixed domain, for the many fields that share it.
solve_dataset
    The same over an ``xarray.Dataset`` (needs the ``io`` extra).
solve_series
    Many fields (a time series), in parallel with Dask when it is installed.
open
    Read gradient fields from NetCDF, Zarr, HDF5, MATLAB and NumPy files.
    Available as ``zelkor.open`` but left out of ``__all__``, so that
    ``from zelkor import *`` does not shadow the built-in ``open``.
pressure_gradient, pressure_from_velocity
    The pressure gradient of a measured velocity field, and its pressure.
"""

from __future__ import annotations

import importlib
import pkgutil
from typing import TYPE_CHECKING, Any

# A build tree writes the binding, ``_core``, to a ``zelkor`` folder of its
# own (build/emu/zelkor): a folder of that name on sys.path joins this
# package's search path after this one, so that with
# PYTHONPATH=build/emu:python the Python modules come from the source tree and
# the binding from the build. An installed package finds its own ``_core``.
__path__ = pkgutil.extend_path(__path__, __name__)

from ._solve import ConvergenceWarning, DeviceWarning, SolveResult, ZelkorWarning, solve
from ._solver import Solver

if TYPE_CHECKING:
    from .dataset import solve_dataset
    from .io import open
    from .series import solve_series
    from .velocity import pressure_from_velocity, pressure_gradient

__version__ = "0.2.0"

# Shown, and pickled, under the name users know them by.
for _public in (ConvergenceWarning, DeviceWarning, SolveResult, Solver, ZelkorWarning, solve):
    _public.__module__ = __name__
del _public

# ``open`` is an attribute (``zelkor.open``) but not listed: ``import *``
# would shadow the built-in.
__all__ = [
    "ConvergenceWarning",
    "DeviceWarning",
    "SolveResult",
    "Solver",
    "ZelkorWarning",
    "__version__",
    "pressure_from_velocity",
    "pressure_gradient",
    "solve",
    "solve_dataset",
    "solve_series",
]

# Names whose modules import optional packages (xarray, dask, ...): loaded on
# first use, so that ``import zelkor`` needs only NumPy and SciPy.
_LAZY = {
    "solve_dataset": "dataset",
    "solve_series": "series",
    "open": "io",
    "pressure_gradient": "velocity",
    "pressure_from_velocity": "velocity",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'zelkor' has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__) | set(_LAZY))
