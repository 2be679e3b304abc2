"""The arguments of a solve checked one by one: counts, tolerances, gradient arrays, and the memory the solve needs."""

from __future__ import annotations

import math
import os
from typing import Any

import numpy as np
import numpy.typing as npt


_STENCILS = ("face-crossing", "cell-centered")
_METHODS = ("auto", "multigrid", "dct", "cg")
_DEVICES = ("cpu", "gpu")

# Fields of the solve's element type that the solves hold at once
# (pressure, right-hand side and work vectors; the multigrid solve also its
# coarse levels and per-cell coefficients; the transform solve its
# coefficients). "auto" is counted as the larger of the two it may choose.
_SOLVE_FIELDS = {"cg": 6, "multigrid": 14, "auto": 14, "dct": 4}
# Solves needing less than this are not checked against the free memory,
# which other processes make vary from moment to moment. A kept solve is
# checked each time too: what is free changes between two solves of one
# set-up (other processes, the results a caller keeps), and the read of
# /proc/meminfo (about 15 us) is under 0.3% of the fastest solve this large.
_CHECKED_BYTES = 64 * 2**20


def _count(name: str, value: object, *, optional: bool) -> int | None:
    if value is None and optional:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be {'None or ' if optional else ''}an integer; got {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1; got {value!r}")
    return int(value)


def _tolerance(name: str, value: object) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number; got {value!r}")
    tol = float(value)
    if not (math.isfinite(tol) and tol >= 0):
        raise ValueError(f"{name} must be finite and at least 0; got {value!r}")
    return tol


def _gradient(name: str, value: object) -> npt.NDArray[Any]:
    array = np.asarray(value)
    if array.dtype.kind == "c":
        raise TypeError(f"{name} is complex ({array.dtype}); the gradient must be real")
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers; got dtype {array.dtype}")
    return array


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def _check_memory(cells: int, dtype: np.dtype[Any], method: str, copies: int) -> None:
    """Refuses, before anything is allocated, a grid the machine cannot hold."""
    # Per cell: the native solve's fields and the input copies in the solve's
    # element type, the domain masks (bool), the piece labels (int32) and the
    # float64 sums of the reference shift.
    need = cells * ((_SOLVE_FIELDS[method] + copies) * dtype.itemsize + 3 + 4 + 8)
    if need < _CHECKED_BYTES:
        return  # small enough to let the allocations speak for themselves
    available = _available_memory()
    if available is not None and need > available:
        raise MemoryError(
            f"a solve of {cells} cells needs about {need} bytes ({need / 2**30:.1f} GiB), "
            f"more than the {available} bytes ({available / 2**30:.1f} GiB) available"
        )
